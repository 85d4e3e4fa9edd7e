#pragma once

#include "net/peer/ChildProcess.h"
#include "support/TempDir.h"

#include <string>

namespace netpeer {

// openssl s_server on 127.0.0.1 and a free port in its line-reversing mode: every line the
// client sends comes back reversed, and a line "CLOSE" makes it end the connection with a TLS
// close alert.
class OpensslServer {
public:
    OpensslServer(const std::string& certFile, const std::string& keyFile);
    ~OpensslServer();

    const std::string& error() const { return error_; }
    int port() const { return port_; }
    std::string log() const;

private:
    bool startOn(int port, const std::string& certFile, const std::string& keyFile);

    testsupport::TempDir dir_;
    ChildProcess process_;
    int port_ = -1;
    std::string error_;
};

} // namespace netpeer
