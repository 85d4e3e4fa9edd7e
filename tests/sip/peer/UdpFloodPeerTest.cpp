// The engine daemon as a user runs it, on the UDP road, against a flood of requests over UDP
// that its server never answers: past the open-transaction cap every request is refused, and
// neither the refusals nor the flood's length may grow its memory; once the flood stops, a
// softphone registers again.

#include "net/peer/ChildProcess.h"
#include "net/peer/PeerUtil.h"
#include "sip/ProxyEngine.h"
#include "stun/peer/StunResponder.h"
#include "sip/peer/SipHeaderLines.h"
#include "support/LoopbackSocket.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace floodpeer {

using sippeer::headerLines;

using Clock = std::chrono::steady_clock;

void sendText(int fd, const std::string& text, int toPort)
{
    testsupport::sendToLoopback(fd, text, toPort);
}

// A 200 within the wait for a request sent from this socket; provisional answers read past.
// The To tag of a 503 that comes within the wait for a request sent from this socket; empty
// when none came.
std::string refusalTag(int fd, int waitMs)
{
    const auto giveUp = Clock::now() + std::chrono::milliseconds(waitMs);
    for (auto now = Clock::now(); now < giveUp; now = Clock::now()) {
        pollfd wait{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - now).count();
        if (::poll(&wait, 1, static_cast<int>(left) + 1) != 1)
            return {};
        char buffer[4096];
        const ssize_t length = ::recv(fd, buffer, sizeof buffer, 0);
        const std::string answer(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
        const std::string to = headerLines(answer, "To");
        if (answer.rfind("SIP/2.0 503 ", 0) == 0 && to.find(";tag=") != std::string::npos)
            return to.substr(to.find(";tag=") + 5, to.size() - to.find(";tag=") - 7);
    }
    return {};
}

bool answered200(int fd, int waitMs)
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
        dir_.write("vdclient.cfg", "[Logger]\nlogDir=" + dir_.file("log") +
                                       "\n[Net]\nlocalAddress=127.0.0.1\n[Sip]\nlocalSipPort=" +
                                       std::to_string(sipPort_) + "\nproxyServerSipAddress=127.0.0.1:" +
                                       std::to_string(serverPort) + "\n[Stun]\nstunServers=" + stun_.primary() +
                                       "\n[Cli]\ncliPort=" + std::to_string(cliPort_) + "\n");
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
        std::string all;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.file("log"), ignored))
            all += netpeer::readFile(entry.path().string());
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

// Distinct requests from one socket: each its own transaction, the counter written into the
// branch and Call-ID of one text in place so that the sender outpaces the daemon.
class Flooder {
public:
    explicit Flooder(int toPort) : toPort_(toPort)
    {
        fd_ = testsupport::bindLoopback(SOCK_DGRAM, ownPort_);
        text_ = UdpRoadDaemon::request("OPTIONS", ownPort_, "flood-" + std::string(digits, '0'));
    }
    ~Flooder() { ::close(fd_); }
    Flooder(const Flooder&) = delete;
    Flooder& operator=(const Flooder&) = delete;

    void send(long count)
    {
        for (long i = 0; i < count; ++i, ++sent_) {
            std::string number = std::to_string(sent_);
            number.insert(0, digits - number.size(), '0');
            for (std::size_t at = text_.find("flood-"); at != std::string::npos; at = text_.find("flood-", at + 1))
                text_.replace(at + 6, digits, number);
            sendText(fd_, text_, toPort_);
        }
    }
    // Sends for the time given; how many went.
    long sendFor(std::chrono::seconds length)
    {
        const long before = sent_;
        for (const auto end = Clock::now() + length; Clock::now() < end;)
            send(100);
        return sent_ - before;
    }
    // Whether the proxy answers the socket's requests 503 (the cap is met) within the wait; the
    // stack's own 503 of a full queue names no Server.
    bool refused(int waitMs)
    {
        const auto giveUp = Clock::now() + std::chrono::milliseconds(waitMs);
        char buffer[4096];
        for (auto now = Clock::now(); now < giveUp; now = Clock::now()) {
            pollfd wait{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - now).count();
            if (::poll(&wait, 1, static_cast<int>(left) + 1) != 1)
                return false;
            const ssize_t length = ::recv(fd_, buffer, sizeof buffer, 0);
            const std::string answer(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
            if (answer.rfind("SIP/2.0 503 ", 0) == 0 && answer.find("\r\nServer:") != std::string::npos)
                return true;
        }
        return false;
    }

private:
    static constexpr std::size_t digits = 10;
    int toPort_;
    int fd_ = -1;
    int ownPort_ = 0;
    long sent_ = 0;
    std::string text_;
};

// Once the daemon's resident set holds still: two readings a second apart within 4 MB, or the
// last after 10 s (the open transactions end 32 s after the cap was met).
long settledKb(const UdpRoadDaemon& daemon)
{
    long last = daemon.statusKb("VmRSS");
    for (int second = 0; second < 10; ++second) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long now = daemon.statusKb("VmRSS");
        if (std::labs(now - last) < 4 * 1024)
            return now;
        last = now;
    }
    return last;
}

// Past the open-transaction cap every request is refused without state: what the daemon keeps
// must not grow with the flood's length. Its memory with the cap met (the open transactions it
// allows, each until its timer) is the base; through an 8 s flood past the cap it stays within
// 100 MB of that, and a REGISTER 2 s after the flood is granted.
TEST(UdpFloodPeer, RefusalsPastTheCapKeepNothingAndARegisterIsGrantedTwoSecondsAfter)
{
    netpeer::ignoreSigpipe();
    RegistrarOnly registrar;
    UdpRoadDaemon daemon(registrar.port());
    ASSERT_TRUE(daemon.started()) << daemon.error();
    ASSERT_TRUE(daemon.forwards()) << daemon.error();

    // The server leaves them unanswered: the cap (4,000) fills, in paced batches the kernel keeps.
    // Bounded by time, not by batches: on a busy machine the stack sheds most of a batch itself
    // while the proxy falls behind, and the proxy meets its cap only once it has taken 4,000
    // (their transactions last 32 s, so it does as long as it takes some 125 a second).
    Flooder flooder(daemon.sipPort());
    bool capMet = false;
    for (const auto giveUp = Clock::now() + std::chrono::seconds(60); !capMet && Clock::now() < giveUp;) {
        flooder.send(200);
        capMet = flooder.refused(50);
    }
    ASSERT_TRUE(capMet) << daemon.error();
    // A refusal is kept nowhere: a retransmission of a refused request is refused anew (an
    // answer kept for it would come again with the same To tag).
    {
        int phonePort = 0;
        const int phone = testsupport::bindLoopback(SOCK_DGRAM, phonePort);
        const std::string refused = UdpRoadDaemon::request("OPTIONS", phonePort, "refused-twice");
        // Sent again until refused: the kernel may drop it while the daemon is behind.
        std::string first;
        for (int attempt = 0; attempt < 20 && first.empty(); ++attempt) {
            sendText(phone, refused, daemon.sipPort());
            first = refusalTag(phone, 1000);
        }
        sendText(phone, refused, daemon.sipPort());
        const std::string second = refusalTag(phone, 5000);
        ::close(phone);
        ASSERT_FALSE(first.empty());
        ASSERT_FALSE(second.empty());
        EXPECT_NE(first, second);
    }
    const long baseKb = settledKb(daemon);

    const long flooded = flooder.sendFor(std::chrono::seconds(8));
    const auto stopped = Clock::now();
    const long peakKb = daemon.statusKb("VmHWM");
    EXPECT_LT(peakKb - baseKb, 100 * 1024) << "base " << baseKb << " kB, peak " << peakKb << " kB after " << flooded
                                           << " flooding requests; " << daemon.refusals();

    std::this_thread::sleep_until(stopped + std::chrono::seconds(2));
    int phonePort = 0;
    const int phone = testsupport::bindLoopback(SOCK_DGRAM, phonePort);
    // Retransmitted as a softphone does over UDP (every 0.5, 1, 2 and 4 s): the kernel may still
    // drop a datagram while the daemon drains what the flood left queued.
    const std::string late = UdpRoadDaemon::request("REGISTER", phonePort, "late-register");
    bool granted = false;
    for (int waitMs : {500, 1000, 2000, 4000, 4000}) {
        sendText(phone, late, daemon.sipPort());
        if ((granted = answered200(phone, waitMs)))
            break;
    }
    EXPECT_TRUE(granted) << daemon.refusals();
    ::close(phone);

}

} // namespace floodpeer
