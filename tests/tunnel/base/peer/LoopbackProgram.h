#pragma once

#include "net/peer/ChildProcess.h"
#include "support/TempDir.h"

#include <functional>
#include <string>
#include <vector>

namespace tunnelpeer {

// A real server program started on a free loopback TCP port with files in a folder of its own,
// for the proxy peers. It goes with the object.
class LoopbackProgram {
public:
    // Looks the program up; error() names the Debian package when it is missing.
    LoopbackProgram(const std::string& program, const std::string& package);

    // Runs argvFor(program path, port) on free ports until one run listens there (a port taken
    // meanwhile by someone else makes the run fail; the next port is tried). Answers whether it
    // listens; error() says why not, with the log given by logFor().
    using ArgvFor = std::function<std::vector<std::string>(const std::string& path, int port)>;
    bool start(const ArgvFor& argvFor, const std::function<std::string()>& logFor);

    const std::string& error() const { return error_; }
    int port() const { return port_; }
    const testsupport::TempDir& dir() const { return dir_; }

private:
    bool startOn(const ArgvFor& argvFor, int port);

    testsupport::TempDir dir_;
    netpeer::ChildProcess process_;
    std::string path_;
    int port_ = -1;
    std::string error_;
};

} // namespace tunnelpeer
