#pragma once

#include "support/TempDir.h"
#include "tunnel/base/peer/PythonPeer.h"

#include <memory>
#include <string>

namespace tunnelpeer {

// The recording relay of tests/peers/tcp_tap.py: connections to port() go on to the target
// port on 127.0.0.1, and what the clients sent can be read back.
class TcpTap {
public:
    explicit TcpTap(int targetPort);

    const std::string& error() const { return peer_->error(); }
    int port() const { return peer_->readyValue("port"); }
    // Every byte the clients sent, all connections in turn.
    std::string clientBytes() const { return dir_.read("client.bin"); }

private:
    testsupport::TempDir dir_;
    std::unique_ptr<PythonPeer> peer_;
};

} // namespace tunnelpeer
