#pragma once

#include "net/peer/TestPki.h"
#include "support/TempDir.h"

#include <string>
#include <vector>

namespace tunnelpeer {

// A server certificate signed by a test PKI's trusted authority for other names than the PKI's
// own server certificate, for the host-name checks: the chain is good, only the names differ.
class ServerCertificate {
public:
    // subjectAltName as openssl writes it, for example "DNS:elsewhere.test" or "IP:127.0.0.1".
    ServerCertificate(const netpeer::TestPki& pki, const std::string& subjectAltName);

    // Empty when the files were made; otherwise what failed.
    const std::string& error() const { return error_; }
    std::string certFile() const { return dir_.file("server.pem"); }
    std::string keyFile() const { return dir_.file("server.key"); }

private:
    bool run(const std::vector<std::string>& args, const std::string& step);

    testsupport::TempDir dir_;
    std::string error_;
};

} // namespace tunnelpeer
