#pragma once

#include "support/TempDir.h"

#include <string>
#include <vector>

namespace netpeer {

// A throw-away certificate authority and a server certificate it signed (names "localhost" and
// 127.0.0.1), plus a second authority that signed nothing the server shows. Made with the
// openssl command in a temporary folder.
class TestPki {
public:
    TestPki();

    // Empty when everything was made; otherwise what failed (names the Debian package when the
    // openssl program is missing).
    const std::string& error() const { return error_; }

    std::string caFile() const { return dir_.file("ca.pem"); }
    std::string otherCaFile() const { return dir_.file("other-ca.pem"); }
    std::string serverCertFile() const { return dir_.file("server.pem"); }
    std::string serverKeyFile() const { return dir_.file("server.key"); }
    std::string dir() const { return dir_.str(); }

private:
    bool makeAuthority(const std::string& name, const std::string& commonName);
    bool makeServerCertificate();
    bool run(const std::vector<std::string>& args, const std::string& step);

    testsupport::TempDir dir_;
    std::string openssl_;
    std::string error_;
};

} // namespace netpeer
