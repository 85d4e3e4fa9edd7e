#pragma once

#include "net/peer/ChildProcess.h"
#include "support/PortBlock.h"
#include "support/TempDir.h"

#include <string>

namespace stunpeer {

// A real classic STUN server: Debian's stund on 127.0.0.1 with 127.0.0.2 as its second address.
class StundServer {
public:
    StundServer();

    // Empty when it answers; otherwise why not (names the Debian package when missing).
    const std::string& error() const { return error_; }
    // "127.0.0.1:port"
    std::string primary() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    bool startOn(const std::string& program, int port);

    testsupport::TempDir dir_;
    // It binds a port and the next one, on both addresses.
    const testsupport::PortBlock ports_{2};
    netpeer::ChildProcess process_;
    int port_ = -1;
    std::string error_;
};

} // namespace stunpeer
