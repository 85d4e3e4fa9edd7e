#pragma once

// The engine daemon as a user runs it on the UDP road, and the service's SIP server there: a
// registrar that answers REGISTERs and leaves every other request unanswered.

#include "net/peer/ChildProcess.h"
#include "net/peer/PeerUtil.h"
#include "sip/ProxyEngine.h"
#include "sip/peer/SipHeaderLines.h"
#include "stun/peer/StunResponder.h"
#include "support/LoopbackSocket.h"
#include "support/TempDir.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace udproad {

using sippeer::headerLines;

using Clock = std::chrono::steady_clock;

inline void sendText(int fd, const std::string& text, int toPort)
{
    testsupport::sendToLoopback(fd, text, toPort);
}

// A 200 within the wait for a request sent from this socket; provisional answers read past.
inline bool answered200(int fd, int waitMs)
{
    const auto giveUp = Clock::now() + std::chrono::milliseconds(waitMs);
    for (auto now = Clock::now(); now < giveUp; now = Clock::now()) {
        pollfd wait{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - now).count();
        if (::poll(&wait, 1, static_cast<int>(left) + 1) != 1)
            return false;
        char buffer[4096];
        const ssize_t length = ::recv(fd, buffer, sizeof buffer, 0);
        if (length > 12 && std::string(buffer, 12) == "SIP/2.0 200 ")
            return true;
    }
    return false;
}

// The service's SIP server: a registrar that grants every REGISTER and answers the daemon's
// readiness pings; every other request it leaves unanswered, so the daemon's transactions for
// them stay open until their timers end.
class RegistrarOnly {
public:
    RegistrarOnly()
    {
        fd_ = testsupport::bindLoopback(SOCK_DGRAM, port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~RegistrarOnly()
    {
        stopping_ = true;
        thread_.join();
        ::close(fd_);
    }
    RegistrarOnly(const RegistrarOnly&) = delete;
    RegistrarOnly& operator=(const RegistrarOnly&) = delete;

    int port() const { return port_; }

private:
    void serve()
    {
        char buffer[8192];
        while (!stopping_) {
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, 50) != 1)
                continue;
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t size = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            const std::string request(buffer, size > 0 ? static_cast<std::size_t>(size) : 0);
            if (request.rfind("REGISTER ", 0) != 0 && request.find("\r\nCall-ID: ready-") == std::string::npos)
                continue;
            std::string to = headerLines(request, "To");
            to.insert(to.size() - 2, ";tag=registrar");
            const std::string answer = "SIP/2.0 200 OK\r\n" + headerLines(request, "Via") +
                                       headerLines(request, "From") + to + headerLines(request, "Call-ID") +
                                       headerLines(request, "CSeq") + headerLines(request, "Contact") +
                                       "Content-Length: 0\r\n\r\n";
            (void)::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from), length);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The `vdclient` daemon at the default log level on the UDP road: a STUN server that answers,
// the registrar above as its SIP server. Under ASan its freed memory waits in a small quarantine
// only, so that the resident set shows what the daemon keeps.
class UdpRoadDaemon {
public:
    explicit UdpRoadDaemon(int serverPort)
        : sipPort_(siptest::ProxyEngine::freePort()),
          cliPort_(siptest::ProxyEngine::freePort())
    {
        std::filesystem::create_directories(dir_.file("log"));
        dir_.write("vdclient.cfg",
                   "[Logger]\nlogDir=" + dir_.file("log") + "\n[Net]\nlocalAddress=127.0.0.1\n[Sip]\nlocalSipPort=" +
                       std::to_string(sipPort_) + "\nproxyServerSipAddress=127.0.0.1:" + std::to_string(serverPort) +
                       "\n[Stun]\nstunServers=" + stun_.primary() + "\n[Cli]\ncliPort=" + std::to_string(cliPort_) +
                       "\n");
        const char* inherited = std::getenv("ASAN_OPTIONS");
        const std::string previous = inherited != nullptr ? inherited : "";
        ::setenv("ASAN_OPTIONS", (previous + (previous.empty() ? "" : ":") + "quarantine_size_mb=4").c_str(), 1);
        started_ =
            stun_.error().empty() &&
            process_.start({std::string(VDC_BINARY_DIR) + "/vdclient", "-c", dir_.str()}, dir_.file("daemon.out"));
        if (inherited != nullptr)
            ::setenv("ASAN_OPTIONS", previous.c_str(), 1);
        else
            ::unsetenv("ASAN_OPTIONS");
    }
    ~UdpRoadDaemon() { process_.stop(); }
    UdpRoadDaemon(const UdpRoadDaemon&) = delete;
    UdpRoadDaemon& operator=(const UdpRoadDaemon&) = delete;

    bool started() const { return started_; }
    int sipPort() const { return sipPort_; }
    int cliPort() const { return cliPort_; }
    pid_t pid() const { return process_.pid(); }
    // What the daemon logged so far.
    std::string log() const
    {
        std::string all;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.file("log"), ignored))
            all += netpeer::readFile(entry.path().string());
        return all;
    }
    std::string error() const { return stun_.error() + netpeer::readFile(dir_.file("daemon.out")); }

    // Ready once a request crosses it (after STUN's verdict): a ping the server answers.
    bool forwards()
    {
        int ownPort = 0;
        const int fd = testsupport::bindLoopback(SOCK_DGRAM, ownPort);
        bool answered = false;
        for (int attempt = 0; attempt < 150 && !answered && process_.running(); ++attempt) {
            sendText(fd, request("OPTIONS", ownPort, "ready-" + std::to_string(attempt)), sipPort_);
            answered = answered200(fd, 200);
        }
        ::close(fd);
        return answered;
    }

    // The kB of a line of the daemon's /proc status: VmRSS now, VmHWM its peak so far.
    long statusKb(const std::string& field) const
    {
        std::ifstream status("/proc/" + std::to_string(process_.pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind(field + ":", 0) == 0)
                return std::atol(line.c_str() + field.size() + 1);
        }
        return -1;
    }

    // The daemon's last count of requests refused past the cap, as its log gives it.
    std::string refusals() const
    {
        const std::string all = log();
        const std::size_t at = all.rfind("rejecting with 503 Service Unavailable (");
        return at == std::string::npos ? "none refused" : all.substr(at, all.find(')', at) - at + 1);
    }

    // A request from a softphone at 127.0.0.1:port, its Call-ID also its branch's end.
    static std::string request(const std::string& method, int fromPort, const std::string& callId)
    {
        const std::string self = "127.0.0.1:" + std::to_string(fromPort);
        return method + " sip:user@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + self + ";branch=z9hG4bK-" + callId +
               ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:user@127.0.0.1>;tag=f\r\nTo: <sip:user@127.0.0.1>\r\n"
               "Call-ID: " +
               callId + "\r\nCSeq: 1 " + method + "\r\nContact: <sip:user@" + self +
               ">\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n";
    }

private:
    stunpeer::StunResponder stun_;
    testsupport::TempDir dir_;
    int sipPort_;
    int cliPort_;
    netpeer::ChildProcess process_;
    bool started_ = false;
};

} // namespace udproad
