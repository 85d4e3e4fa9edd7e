/*
 * Runs a kamailio process on loopback as a relay to measure against. The constructor reserves a
 * port, writes a configuration into a temporary directory, starts the program and probes it until
 * it answers; each step needs the one before. A failure does not throw but leaves a text in the
 * error string, so a caller checks that before using the port or the CPU figure. The destructor
 * stops the process.
 */
#pragma once

#include "net/peer/ChildProcess.h"
#include "support/LoopbackSocket.h"
#include "support/TempDir.h"

#include "Relay.h"
#include "SystemMeasures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace benchrelays {

using benchmeasures::cpuSecondsOfProcessTree;

// The reference: kamailio with one UDP worker running a routing script, every request relayed
// statefully to the server.
class KamailioRelay : public Relay {
public:
    // The part of the configuration that varies: the route text is pasted inside the braces of
    // request_route, so it holds statements only.
    struct Script {
        // Beside tm, sl and maxfwd.
        std::vector<std::string> modules;
        // What request_route does once the hops are counted; "$server" stands for the server's port.
        std::string route;
    };

    // Every request relayed to the server as it came.
    static Script plainRelay() { return {{}, "  t_relay_to_udp(\"127.0.0.1\", \"$server\");\n"}; }

    KamailioRelay(int serverPort, const Script& script)
    {
        ::close(testsupport::bindLoopback(SOCK_DGRAM, port_));
        const std::string config = dir_.file("kamailio.cfg");
        writeConfig(config, script, serverPort);
        const std::string program = netpeer::ChildProcess::findProgram("kamailio");
        if (program.empty()) {
            error_ = "kamailio is missing (Debian package kamailio)";
            return;
        }
        // -DD keeps the main process in the foreground, so the pid held by process_ stays the root
        // of the tree whose CPU time is summed.
        if (!process_.start(
                {program, "-f", config, "-DD", "-E", "-m", "2048", "-M", "32", "-Y", dir_.str(), "-w", dir_.str()},
                dir_.file("kamailio.log"))) {
            error_ = "kamailio did not start";
            return;
        }
        // Ready once its worker answers: a request with no hops left is answered 483 at once.
        if (!answers()) {
            error_ = "kamailio did not answer: " + netpeer::readFile(dir_.file("kamailio.log"));
        }
    }
    ~KamailioRelay() override { process_.stop(); }

    int port() const override { return port_; }
    double cpuSeconds() const override { return cpuSecondsOfProcessTree(process_.pid()); }
    const std::string& error() const { return error_; }
    pid_t pid() const { return process_.pid(); }

private:
    void writeConfig(const std::string& path, const Script& script, int serverPort) const
    {
        // The stream closes when this method returns, so the file is complete before kamailio is
        // started on it.
        std::ofstream out(path);
        out << "#!KAMAILIO\n"
               "debug=0\nlog_stderror=yes\nfork=yes\nchildren=1\ndisable_tcp=yes\n"
               "listen=udp:127.0.0.1:"
            << port_ << "\n";
        for (const char* module : {"tm.so", "sl.so", "maxfwd.so"}) {
            out << "loadmodule \"" << module << "\"\n";
        }
        // Loaded ahead of request_route, which may call the functions these modules export.
        for (const std::string& module : script.modules) {
            out << "loadmodule \"" << module << "\"\n";
        }
        // The hop check precedes the script's route, so the readiness probe ends at exit and is
        // never relayed to the server.
        out << "request_route {\n"
               "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); "
               "exit; }\n"
            << withServerPort(script.route, serverPort) << "}\n";
    }

    static std::string withServerPort(std::string route, int serverPort)
    {
        const std::string mark = "$server";
        // With port 5070, "$server" becomes "5070"; digits cannot contain the mark, so searching
        // again from the same position ends.
        for (std::size_t at = route.find(mark); at != std::string::npos; at = route.find(mark, at)) {
            route.replace(at, mark.size(), std::to_string(serverPort));
        }
        return route;
    }

    // A request with no hops left, answered 483 by the script at once, from a socket whose port
    // the Via names.
    bool answers() const
    {
        int ownPort = 0;
        const int fd = testsupport::bindLoopback(SOCK_DGRAM, ownPort);
        const std::string self = "127.0.0.1:" + std::to_string(ownPort);
        const std::string ping = "OPTIONS sip:ping@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + self +
                                 ";branch=z9hG4bK-ping;rport\r\nMax-Forwards: 0\r\nFrom: <sip:p@" + self +
                                 ">;tag=p\r\nTo: <sip:p@127.0.0.1>\r\nCall-ID: ping\r\nCSeq: 1 OPTIONS\r\n"
                                 "Content-Length: 0\r\n\r\n";
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port_));
        bool answered = false;
        // A datagram sent before kamailio has bound its port is lost, hence the repeats: 50 waits
        // of up to 100 ms, about 5 s in all. Whatever datagram arrives counts as the answer; its
        // content is not read.
        for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
            ::sendto(fd, ping.data(), ping.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            pollfd wait{fd, POLLIN, 0};
            answered = ::poll(&wait, 1, 100) == 1;
        }
        ::close(fd);
        return answered;
    }

    // Declared before process_, so it is destroyed after it.
    testsupport::TempDir dir_;
    netpeer::ChildProcess process_;
    int port_ = 0;
    std::string error_;
};

} // namespace benchrelays
