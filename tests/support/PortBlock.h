#pragma once

// Plain sockets and files only: every source file in tests/support is built into every test
// program.

namespace testsupport {

// Consecutive loopback ports, free for UDP and TCP when reserved, that no other test program on
// the machine takes while this object lives: they lie below the system's ephemeral range (no
// bind to port 0 hands them out), and a lock file per block keeps other tests, which reserve
// the same way, off them. So a test can name them to a peer or an engine to bind, which a port
// the system picked and the test then freed cannot promise.
class PortBlock {
public:
    static constexpr int MAX_SIZE = 64;

    // Up to MAX_SIZE ports; first() is 0 when no block could be reserved.
    explicit PortBlock(int size);
    ~PortBlock();
    PortBlock(const PortBlock&) = delete;
    PortBlock& operator=(const PortBlock&) = delete;

    int first() const { return first_; }
    int size() const { return size_; }
    int operator[](int index) const { return first_ + index; }

private:
    bool tryBlock(int start, int size);

    int lockFd_ = -1;
    int first_ = 0;
    int size_ = 0;
};

// One port of a block reserved for the rest of the test program's life.
int reservedPort();

} // namespace testsupport
