// The engine daemon as a user runs it, on the UDP road, against a flood of requests over UDP
// that its server never answers: past the open-transaction cap every request is refused, and
// neither the refusals nor the flood's length may grow its memory; once the flood stops, a
// softphone registers again.

#include "sip/peer/UdpRoad.h"
#include "support/LoopbackSocket.h"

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

using udproad::answered200;
using udproad::Clock;
using udproad::headerLines;
using udproad::RegistrarOnly;
using udproad::sendText;
using udproad::UdpRoadDaemon;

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
