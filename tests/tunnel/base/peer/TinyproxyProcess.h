#pragma once

#include "tunnel/base/peer/LoopbackProgram.h"

#include <string>
#include <vector>

namespace tunnelpeer {

// tinyproxy on 127.0.0.1 and a free port, from a configuration the test writes: CONNECT only to
// the ports given, with Basic authentication when a user is given.
class TinyproxyProcess {
public:
    struct Options {
        std::vector<int> connectPorts;
        std::string user; // empty: no authentication
        std::string password;
    };

    explicit TinyproxyProcess(const Options& options);

    const std::string& error() const { return program_.error(); }
    int port() const { return program_.port(); }
    std::string log() const;

private:
    std::string config(const Options& options, int port) const;

    LoopbackProgram program_;
};

} // namespace tunnelpeer
