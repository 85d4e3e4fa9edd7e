/*
 * Runs a dnsmasq child process for as long as the object lives. The constructor tries up to five
 * ports; startOn() launches the program and sends it DNS queries until one is answered, so port_
 * is set only for a server that has replied. A failure is kept in error_, so callers look at
 * error() before they use port().
 */
#include "net/peer/DnsmasqServer.h"

#include "net/peer/DnsWire.h"
#include "net/peer/PeerUtil.h"

namespace netpeer {

DnsmasqServer::DnsmasqServer(const std::string& localDomain, const std::vector<std::string>& records)
{
    if (ChildProcess::findProgram("dnsmasq").empty()) {
        error_ = "the dnsmasq program is missing: install the Debian package dnsmasq";
        return;
    }
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (startOn(freeLoopbackPort(true), localDomain, records))
            return;
    }
    error_ = "dnsmasq did not start: " + readFile(dir_.file("dnsmasq.log"));
}

DnsmasqServer::~DnsmasqServer()
{
    process_.stop();
}

bool DnsmasqServer::startOn(int port, const std::string& localDomain, const std::vector<std::string>& records)
{
    std::vector<std::string> argv{ChildProcess::findProgram("dnsmasq"),
                                  "--keep-in-foreground",
                                  "--no-daemon",
                                  "--conf-file=/dev/null",
                                  "--no-resolv",
                                  "--no-hosts",
                                  "--pid-file=",
                                  "--listen-address=127.0.0.1",
                                  "--bind-interfaces",
                                  "--port=" + std::to_string(port),
                                  "--local=/" + localDomain + "/"};
    argv.insert(argv.end(), records.begin(), records.end());
    if (!process_.start(argv, dir_.file("dnsmasq.log")))
        return false;
    // The name lies in the domain given to --local, so dnsmasq answers it itself, if only with "no
    // such name". Any reply proves that it serves this port.
    const Bytes probe = dnswire::query(0x4242, "probe." + localDomain, 1);
    bool answers = waitUntil([&] { return !process_.running() || !dnswire::ask(port, probe, 100).empty(); }, 5000);
    // The wait also ends when the process exits, to save the rest of the 5 seconds; running()
    // tells the two outcomes apart.
    if (answers && process_.running()) {
        port_ = port;
        return true;
    }
    process_.stop();
    return false;
}

} // namespace netpeer
