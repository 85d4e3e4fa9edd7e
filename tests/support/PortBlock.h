#pragma once

// Header-only, plain sockets and files: the benchmarks use it through the tests' fixtures without
// the test support library.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

namespace portblock {

// Below the usual ephemeral range (32768 and up) and the engine's own default ranges.
constexpr int REGION_START = 20000;
constexpr int REGION_BLOCKS = 187;
constexpr const char* LOCK_DIR = "/tmp/vdc-test-ports";

inline bool bindsOnLoopback(int type, int port)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

} // namespace portblock

inline PortBlock::PortBlock(int size)
{
    if (size < 1 || size > MAX_SIZE)
        return;
    ::mkdir(portblock::LOCK_DIR, 0777);
    // Programs started together begin their search at different blocks.
    const int offset = static_cast<int>(::getpid()) % portblock::REGION_BLOCKS;
    for (int i = 0; i < portblock::REGION_BLOCKS; ++i) {
        if (tryBlock(portblock::REGION_START + ((offset + i) % portblock::REGION_BLOCKS) * MAX_SIZE, size))
            return;
    }
}

inline PortBlock::~PortBlock()
{
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

inline bool PortBlock::tryBlock(int start, int size)
{
    const std::string lock = std::string(portblock::LOCK_DIR) + "/" + std::to_string(start);
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    for (int port = start; port < start + size; ++port) {
        if (!portblock::bindsOnLoopback(SOCK_DGRAM, port) || !portblock::bindsOnLoopback(SOCK_STREAM, port)) {
            ::close(fd);
            return false;
        }
    }
    lockFd_ = fd;
    first_ = start;
    size_ = size;
    return true;
}

inline int reservedPort()
{
    static std::mutex guard;
    static std::vector<std::unique_ptr<PortBlock>> blocks;
    static int used = 0;
    const std::lock_guard<std::mutex> lock(guard);
    if (blocks.empty() || used == PortBlock::MAX_SIZE) {
        auto block = std::make_unique<PortBlock>(PortBlock::MAX_SIZE);
        if (block->first() == 0)
            return 0;
        blocks.push_back(std::move(block));
        used = 0;
    }
    return (*blocks.back())[used++];
}

} // namespace testsupport
