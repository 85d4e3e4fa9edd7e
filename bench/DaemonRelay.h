#pragma once

#include "net/peer/ChildProcess.h"
#include "net/peer/PeerUtil.h"
#include "sip/ProxyEngine.h"
#include "stun/peer/StunResponder.h"
#include "support/LoopbackSocket.h"
#include "support/TempDir.h"

#include "OtherProcessMeasures.h"
#include "Relay.h"
#include "SystemMeasures.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace benchrelays {

// The engine as a user runs it: the `vdclient` daemon with a configuration folder of its own, the
// default log level and its log file, on the UDP road (a STUN server that answers, the service's
// SIP server the sipp server). Its cost is the whole process's CPU time, logger included, as the
// reference's is all of its processes'.
//
// Calls exist only for users registered with the proxy: each user given is registered through it
// (a REGISTER the server grants) under the loopback port it calls from before the relay is ready.
class DaemonRelay : public Relay {
public:
    // A user's name and the port on 127.0.0.1 it sends from.
    using Users = std::vector<std::pair<std::string, int>>;

    explicit DaemonRelay(int serverPort, const Users& users = {})
        : port_(siptest::ProxyEngine::freePort()),
          cliPort_(siptest::ProxyEngine::freePort())
    {
        if (!stun_.error().empty()) {
            error_ = stun_.error();
            return;
        }
        std::filesystem::create_directories(dir_.file("log"));
        dir_.write("vdclient.cfg", configText(serverPort));
        if (!process_.start({std::string(VDC_BINARY_DIR) + "/vdclient", "-c", dir_.str()}, dir_.file("daemon.out"))) {
            error_ = "the engine daemon did not start";
            return;
        }
        if (!forwards()) {
            error_ = "the engine daemon did not forward a request: " + netpeer::readFile(dir_.file("daemon.out"));
            return;
        }
        for (const auto& [user, userPort] : users) {
            if (!registers(user, userPort)) {
                error_ = "the engine daemon did not register " + user;
                return;
            }
        }
    }
    ~DaemonRelay() override { process_.stop(); }

    int port() const override { return port_; }
    double cpuSeconds() const override { return benchmeasures::cpuSecondsOfProcessTree(process_.pid()); }
    double stackCpuSeconds() const override
    {
        const pid_t stack = benchmeasures::threadNamed(process_.pid(), "sipstack");
        return stack > 0 ? benchmeasures::cpuSecondsOfThreadIn(process_.pid(), stack) : 0;
    }
    const std::string& error() const { return error_; }
    pid_t pid() const { return process_.pid(); }
    // The thread that runs the engine's reactor: the daemon's first.
    double engineThreadCpuSeconds() const { return benchmeasures::cpuSecondsOfThreadIn(process_.pid(), process_.pid()); }
    // Resident memory now, and its peak so far, in kB.
    long residentKb() const { return benchmeasures::statusKb(process_.pid(), "VmRSS"); }
    long residentPeakKb() const { return benchmeasures::statusKb(process_.pid(), "VmHWM"); }

    // The daemon's reply to a command on its command line (TCP, a line each way); empty when
    // none came within half a second.
    std::string cliReply(const std::string& command) const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(cliPort_));
        std::string reply;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            const std::string line = command + "\n";
            (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
            char buffer[4096];
            pollfd wait{fd, POLLIN, 0};
            while (reply.find('\n') == std::string::npos && ::poll(&wait, 1, 500) == 1) {
                const ssize_t length = ::recv(fd, buffer, sizeof buffer, 0);
                if (length <= 0) {
                    break;
                }
                reply.append(buffer, static_cast<std::size_t>(length));
            }
        }
        ::close(fd);
        return reply;
    }

    // A REGISTER of user@127.0.0.1 with a contact on that port, answered 200 through the daemon
    // within the wait.
    bool registers(const std::string& user, int contactPort, int waitMs = 2000) const
    {
        return registerAnsweredWithin(port_, user, contactPort, waitMs) >= 0;
    }

    // Sends one REGISTER to a relay at that port; the milliseconds its 200 took, or -1 when none
    // came within the wait.
    static double registerAnsweredWithin(int relayPort, const std::string& user, int contactPort, int waitMs)
    {
        int ownPort = 0;
        const int fd = testsupport::bindLoopback(SOCK_DGRAM, ownPort);
        const std::string self = "127.0.0.1:" + std::to_string(ownPort);
        const std::string aor = "sip:" + user + "@127.0.0.1";
        const std::string callId = "register-" + user + "-" + std::to_string(ownPort);
        const std::string text = "REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + self +
                                 ";branch=z9hG4bK-" + callId + "\r\nMax-Forwards: 70\r\nFrom: <" + aor +
                                 ">;tag=r\r\nTo: <" + aor + ">\r\nCall-ID: " + callId +
                                 "\r\nCSeq: 1 REGISTER\r\nContact: <sip:" + user + "@127.0.0.1:" +
                                 std::to_string(contactPort) + ">\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n";
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(relayPort));
        const auto sent = std::chrono::steady_clock::now();
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        const bool answered = answeredOk(fd, waitMs);
        ::close(fd);
        return answered ? std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count()
                        : -1;
    }

private:
    std::string configText(int serverPort) const
    {
        return "[Logger]\nlogDir=" + dir_.file("log") + "\n[Net]\nlocalAddress=127.0.0.1\n[Sip]\nlocalSipPort=" +
               std::to_string(port_) + "\nproxyServerSipAddress=127.0.0.1:" + std::to_string(serverPort) +
               "\n[Stun]\nstunServers=" + stun_.primary() + "\n[Cli]\ncliPort=" + std::to_string(cliPort_) + "\n";
    }

    // Ready once a request crosses it: an OPTIONS answered by the server through the daemon. It
    // waits for STUN's verdict first, so this may take a few seconds.
    bool forwards()
    {
        int ownPort = 0;
        const int fd = testsupport::bindLoopback(SOCK_DGRAM, ownPort);
        const std::string self = "127.0.0.1:" + std::to_string(ownPort);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port_));
        bool answered = false;
        for (int attempt = 0; attempt < 150 && !answered && process_.running(); ++attempt) {
            const std::string ping = "OPTIONS sip:ping@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + self +
                                     ";branch=z9hG4bK-ready-" + std::to_string(attempt) +
                                     "\r\nMax-Forwards: 70\r\nFrom: <sip:p@" + self +
                                     ">;tag=p\r\nTo: <sip:p@127.0.0.1>\r\nCall-ID: ready-" + std::to_string(attempt) +
                                     "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
            ::sendto(fd, ping.data(), ping.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            answered = answeredOk(fd);
        }
        ::close(fd);
        return answered;
    }

    // A 200 within the wait; a provisional answer is read past.
    static bool answeredOk(int fd, int waitMs = 100)
    {
        char buffer[4096];
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (auto now = std::chrono::steady_clock::now(); now < giveUp; now = std::chrono::steady_clock::now()) {
            pollfd wait{fd, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - now).count();
            if (::poll(&wait, 1, static_cast<int>(left) + 1) != 1) {
                return false;
            }
            const ssize_t length = ::recv(fd, buffer, sizeof buffer - 1, 0);
            if (length > 12 && std::string(buffer, 12) == "SIP/2.0 200 ")
                return true;
        }
        return false;
    }

    stunpeer::StunResponder stun_;
    testsupport::TempDir dir_;
    int port_;
    int cliPort_;
    netpeer::ChildProcess process_;
    std::string error_;
};

} // namespace benchrelays
