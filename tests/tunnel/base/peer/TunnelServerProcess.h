#pragma once

#include "tunnel/base/peer/PythonPeer.h"

#include <memory>
#include <string>
#include <vector>

namespace tunnelpeer {

// The test tunnel server of tests/peers/tunnel_server.py on loopback: login on a plain and a
// TLS port, the media hello on a plain and a TLS media port, simple frames echoed afterwards.
// The login constants come from the test, never from the engine's headers.
class TunnelServerProcess {
public:
    struct Options {
        std::string realm;
        std::string method;
        std::string url;
        std::vector<std::string> users; // "name:password"
        std::vector<std::string> legs;  // "legId:challenge", decimal
        std::string certFile;           // both empty: no TLS ports
        std::string keyFile;
        // none, reject, close-after-challenge, stall, malformed or oversized
        std::string misbehave = "none";
        bool echo = true;
    };

    explicit TunnelServerProcess(const Options& options);

    const std::string& error() const { return error_; }
    int tcpPort() const { return peer_->readyValue("tcp"); }
    int tlsPort() const { return peer_->readyValue("tls"); }
    int mediaPort() const { return peer_->readyValue("media"); }
    int mediaTlsPort() const { return peer_->readyValue("mediatls"); }

    // Event lines (ACCEPT, TLS-FAILED, LOGIN-OK, LOGIN-REJECT, HELLO, HELLO-REJECT, FRAME,
    // CLOSED) whose first word is `event`, oldest first.
    std::vector<std::string> events(const std::string& event) const { return peer_->lines(event); }
    bool waitForEvents(const std::string& event, size_t count = 1, int timeoutMs = 5000) const
    {
        return peer_->waitForLines(event, count, timeoutMs);
    }
    // Sends a knob command ("misbehave stall", "echo off") and waits until the server took it.
    bool command(const std::string& text);
    std::string log() const { return peer_->log(); }

private:
    static std::vector<std::string> arguments(const Options& options);

    std::unique_ptr<PythonPeer> peer_;
    std::string error_;
};

} // namespace tunnelpeer
