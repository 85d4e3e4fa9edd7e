#pragma once

#include "net/peer/ChildProcess.h"
#include "support/TempDir.h"

#include <string>
#include <vector>

namespace tunnelpeer {

// A peer script of tests/peers run by Debian's python3. It prints "READY key=value ..." once it
// listens, then one event per line; lines written to its stdin are its commands. It ends with
// the object (stdin closed, then SIGTERM), and by itself after its own lifetime.
class PythonPeer {
public:
    PythonPeer(const std::string& script, const std::vector<std::string>& args);
    ~PythonPeer();
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    // Empty when it is ready; otherwise why not (names the Debian package when missing).
    const std::string& error() const { return error_; }
    // A number from the ready line ("tcp=4242" gives 4242 for "tcp"); 0 when absent.
    int readyValue(const std::string& key) const;
    // The output lines whose first word is `word`, oldest first.
    std::vector<std::string> lines(const std::string& word) const;
    // Waits until at least `count` such lines are out; answers whether they are.
    bool waitForLines(const std::string& word, size_t count, int timeoutMs = 5000) const;
    void writeLine(const std::string& line);
    // Everything it wrote, for failure messages.
    std::string log() const;

private:
    std::string script_;
    testsupport::TempDir dir_;
    netpeer::ChildProcess process_;
    std::vector<std::string> ready_;
    std::string error_;
};

} // namespace tunnelpeer
