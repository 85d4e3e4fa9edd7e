#pragma once

#include "net/peer/ChildProcess.h"
#include "support/TempDir.h"

#include <string>
#include <vector>

namespace netpeer {

// A real dnsmasq on 127.0.0.1 and a free port, serving only the records it is given and
// answering "no such name" for the rest of its local domain.
class DnsmasqServer {
public:
    // records: dnsmasq options such as "--host-record=a.test,10.1.2.3".
    DnsmasqServer(const std::string& localDomain, const std::vector<std::string>& records);
    ~DnsmasqServer();

    // Empty when the server answers; otherwise why not (names the Debian package when missing).
    const std::string& error() const { return error_; }
    int port() const { return port_; }

private:
    bool startOn(int port, const std::string& localDomain, const std::vector<std::string>& records);

    testsupport::TempDir dir_;
    ChildProcess process_;
    int port_ = -1;
    std::string error_;
};

} // namespace netpeer
