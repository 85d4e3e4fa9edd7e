// Two engine daemons on the tunnel road, as a user runs them, while local processes flood one of
// them over UDP with requests for nobody: every request the engine takes goes into its control
// tunnel, faster than the service reads it. The call between the engines' softphones and the
// tunnel must outlive the flood, and a softphone registers right after it.

#include "net/peer/PeerUtil.h"
#include "sip/peer/HandPhone.h"
#include "sip/peer/TwoEngineRoad.h"
#include "sipstack/Helper.h"
#include "sipstack/SipMessage.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tunnelflood {

using sippeer::HandPhone;
using twoengine::TwoEngineRoad;
using Clock = std::chrono::steady_clock;

std::string loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

long residentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

// Sockets on one loopback address, each sending distinct OPTIONS for users nobody registered to
// the engine as fast as it can, from a thread of its own, until stopped. What comes back is read
// and dropped.
class FloodSource {
public:
    FloodSource(const std::string& address, int sockets, int toPort) : address_(address), toPort_(toPort)
    {
        for (int i = 0; i < sockets; ++i) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = ::inet_addr(address.c_str());
            if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0)
                fds_.push_back(fd);
            else if (fd >= 0)
                ::close(fd);
        }
    }
    ~FloodSource()
    {
        stop();
        for (const int fd : fds_)
            ::close(fd);
    }
    FloodSource(const FloodSource&) = delete;
    FloodSource& operator=(const FloodSource&) = delete;

    bool ready(int sockets) const { return static_cast<int>(fds_.size()) == sockets; }
    void start()
    {
        for (const int fd : fds_)
            threads_.emplace_back([this, fd] { flood(fd); });
    }
    void stop()
    {
        stopping_ = true;
        for (std::thread& thread : threads_)
            thread.join();
        threads_.clear();
    }
    long sent() const { return sent_; }

private:
    void flood(int fd)
    {
        sockaddr_in own{};
        socklen_t length = sizeof own;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length);
        const std::string self = address_ + ":" + std::to_string(ntohs(own.sin_port));
        char drained[4096];
        // Paced, so that the flood outruns the service and not the machine: the engine must still
        // get the processor to take it on two busy cores.
        auto next = Clock::now();
        for (long n = 0; !stopping_; ++n) {
            const std::string id = "flood-" + self + "-" + std::to_string(n);
            testsupport::sendToLoopback(fd, request(self, id), toPort_);
            ++sent_;
            while (::recv(fd, drained, sizeof drained, MSG_DONTWAIT) > 0) {
            }
            next += std::chrono::microseconds(1000000 / PER_SOCKET_PER_SECOND);
            std::this_thread::sleep_until(next);
        }
    }
    static std::string request(const std::string& self, const std::string& id)
    {
        return "OPTIONS sip:nobody-" + id + "@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + self + ";branch=z9hG4bK-" + id +
               ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:stranger@127.0.0.1>;tag=" + id +
               "\r\nTo: <sip:nobody@127.0.0.1>\r\nCall-ID: " + id + "\r\nCSeq: 1 OPTIONS\r\nContact: <sip:stranger@" +
               self + ">\r\nContent-Length: 0\r\n\r\n";
    }

    static constexpr long PER_SOCKET_PER_SECOND = 40;
    std::string address_;
    int toPort_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stopping_{false};
    std::atomic<long> sent_{0};
};

const char* const OFFER = "v=0\r\no=dave 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                          "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
const char* const ANSWER = "v=0\r\no=carol 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                           "m=audio 40002 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

// SIP texts a second the service takes from each engine: fewer than the flood's 240.
const int SERVICE_PACE = 40;

// The daemons started meanwhile keep only a small quarantine of freed memory under ASan, so that
// their resident set shows what they hold.
class SmallQuarantine {
public:
    SmallQuarantine()
    {
        const char* inherited = std::getenv("ASAN_OPTIONS");
        had_ = inherited != nullptr;
        previous_ = had_ ? inherited : "";
        ::setenv("ASAN_OPTIONS", (previous_ + (previous_.empty() ? "" : ":") + "quarantine_size_mb=4").c_str(), 1);
    }
    ~SmallQuarantine()
    {
        if (had_)
            ::setenv("ASAN_OPTIONS", previous_.c_str(), 1);
        else
            ::unsetenv("ASAN_OPTIONS");
    }
    SmallQuarantine(const SmallQuarantine&) = delete;
    SmallQuarantine& operator=(const SmallQuarantine&) = delete;

private:
    bool had_ = false;
    std::string previous_;
};

// dave's side of an established call with carol: what his in-dialog requests carry.
struct Dialog {
    std::string remoteTarget;
    std::string routes;
    std::string to;
    int cseq = 1;
};

// dave (engine one) calls carol (engine two) by hand; the call is up once dave acknowledged the
// 200. Null when it did not come up.
std::unique_ptr<Dialog> establishCall(TwoEngineRoad& road, const HandPhone& dave, const HandPhone& carol)
{
    const std::string own = "127.0.0.1:" + std::to_string(dave.port());
    const std::string invite =
        "INVITE sip:carol@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + own +
        ";branch=z9hG4bK-call;rport\r\nMax-Forwards: 70\r\nFrom: <sip:dave@127.0.0.1>;tag=dave"
        "\r\nTo: <sip:carol@127.0.0.1>\r\nCall-ID: kept-call\r\nCSeq: 1 INVITE\r\n"
        "Contact: <sip:dave@" +
        own + ">\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(std::string(OFFER).size()) +
        "\r\n\r\n" + OFFER;
    dave.sendTo(road.one->sipPort(), invite);
    const std::unique_ptr<sipstack::SipMessage> atCarol = carol.receive();
    if (atCarol == nullptr || atCarol->methodName() != "INVITE")
        return nullptr;
    std::string ok = sipstack::Helper::makeResponse(*atCarol, 200)->encode();
    ok = ok.substr(0, ok.find("Content-Length:")) + "Contact: <sip:carol@127.0.0.1:" + std::to_string(carol.port()) +
         ">\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(std::string(ANSWER).size()) +
         "\r\n\r\n" + ANSWER;
    carol.sendTo(road.two->sipPort(), ok);
    const std::unique_ptr<sipstack::SipMessage> atDave = dave.receive();
    if (atDave == nullptr || atDave->statusCode() != 200)
        return nullptr;
    auto dialog = std::make_unique<Dialog>();
    dialog->remoteTarget = atDave->contacts().front().uri().toString();
    const std::vector<sipstack::NameAddr> recordRoutes = atDave->recordRoutes();
    for (auto route = recordRoutes.rbegin(); route != recordRoutes.rend(); ++route)
        dialog->routes += "Route: " + route->toString() + "\r\n";
    dialog->to = atDave->to().toString();
    return dialog;
}

std::string inDialog(const Dialog& dialog, const HandPhone& dave, const std::string& method, int cseq,
                     const std::string& branch)
{
    const std::string own = "127.0.0.1:" + std::to_string(dave.port());
    return method + " " + dialog.remoteTarget + " SIP/2.0\r\nVia: SIP/2.0/UDP " + own + ";branch=z9hG4bK-" + branch +
           ";rport\r\n" + dialog.routes +
           "Max-Forwards: 70\r\nFrom: <sip:dave@127.0.0.1>;tag=dave\r\nTo: " + dialog.to +
           "\r\nCall-ID: kept-call\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\nContent-Length: 0\r\n\r\n";
}

// dave's in-dialog INFO, sent again every half second as a softphone does, while carol answers
// every INFO she gets with 200: whether dave's 200 came within the time.
bool infoAnswered(TwoEngineRoad& road, const HandPhone& dave, const HandPhone& carol, Dialog& dialog, double seconds)
{
    const int cseq = ++dialog.cseq;
    const std::string info = inDialog(dialog, dave, "INFO", cseq, "info-" + std::to_string(cseq));
    const auto giveUp = Clock::now() + std::chrono::duration<double>(seconds);
    for (auto resend = Clock::now(); Clock::now() < giveUp;) {
        if (Clock::now() >= resend) {
            dave.sendTo(road.one->sipPort(), info);
            resend = Clock::now() + std::chrono::milliseconds(500);
        }
        if (const auto atCarol = carol.receive(0.05); atCarol != nullptr && atCarol->methodName() == "INFO")
            carol.sendTo(road.two->sipPort(), sipstack::Helper::makeResponse(*atCarol, 200)->encode());
        if (const auto atDave = dave.receive(0.05); atDave != nullptr && atDave->statusCode() == 200 &&
                                                    atDave->cseqSequence() == static_cast<unsigned long>(cseq))
            return true;
    }
    return false;
}

// Two softphones have a call up across both engines' tunnels; the service then takes 40 SIP texts
// a second from each engine. Strangers on 127.0.0.2 and 127.0.0.3 and a process on the
// softphone's own address, from ports of its own, flood engine one with 240 OPTIONS a second for
// nobody, for 6 s. Meanwhile and after, dave's in-dialog INFO is answered 200; no tunnel goes
// down; and a REGISTER 2 s after the flood is granted. Without admission the flood's requests
// fill the tunnel's backlog until the tunnel is dropped, and the call with it.
TEST(TunnelFloodPeer, AFloodIntoTheTunnelKeepsTheCallTheTunnelAndRegistrations)
{
    twoengine::DaemonTuning tuning;
    tuning.logLevel = ""; // as a user runs it: every forwarded request logged would slow it down
    const SmallQuarantine quarantine;
    TwoEngineRoad road(twoengine::MediaChoice{}, tuning);
    ASSERT_TRUE(road.serviceReady) << road.service.log();
    ASSERT_TRUE(road.enginesStarted()) << road.report();
    HandPhone dave;
    HandPhone carol;
    ASSERT_TRUE(road.registersDaveAndCarol(dave.port(), carol.port())) << road.report();
    std::unique_ptr<Dialog> dialog = establishCall(road, dave, carol);
    ASSERT_NE(dialog, nullptr) << road.report();
    dave.sendTo(road.one->sipPort(), inDialog(*dialog, dave, "ACK", 1, "ack"));
    ASSERT_TRUE(infoAnswered(road, dave, carol, *dialog, 10.0)) << road.report();

    // The service reads each connection slower than the flood comes: what engine one forwards of
    // it waits in the tunnel, ahead of the softphones' requests.
    ASSERT_TRUE(road.service.command("sip pace " + std::to_string(SERVICE_PACE)));
    const long beforeKb = residentKb(road.one->pid());
    const std::string loadBefore = loadAverage();
    FloodSource strangersTwo("127.0.0.2", 2, road.one->sipPort());
    FloodSource strangersThree("127.0.0.3", 2, road.one->sipPort());
    FloodSource besidePhone("127.0.0.1", 2, road.one->sipPort());
    ASSERT_TRUE(strangersTwo.ready(2) && strangersThree.ready(2) && besidePhone.ready(2));
    strangersTwo.start();
    strangersThree.start();
    besidePhone.start();
    const auto floodEnd = Clock::now() + std::chrono::seconds(6);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const bool answeredDuring = infoAnswered(road, dave, carol, *dialog, 8.0);
    std::this_thread::sleep_until(floodEnd);
    const long duringKb = residentKb(road.one->pid());
    const std::string loadDuring = loadAverage();
    strangersTwo.stop();
    strangersThree.stop();
    besidePhone.stop();
    const auto stopped = Clock::now();
    const long flooded = strangersTwo.sent() + strangersThree.sent() + besidePhone.sent();

    std::this_thread::sleep_until(stopped + std::chrono::seconds(2));
    HandPhone erin;
    const int late = road.registrar.registerUser("erin", "127.0.0.1", erin.port(), road.one->sipPort(), 4.0);
    const double recovery = std::chrono::duration<double>(Clock::now() - stopped).count();
    EXPECT_EQ(late, 200) << road.report();
    EXPECT_TRUE(answeredDuring) << road.report();
    EXPECT_TRUE(infoAnswered(road, dave, carol, *dialog, 10.0)) << road.report();
    const long afterKb = residentKb(road.one->pid());

    const std::size_t wholeLog = 1 << 26;
    const std::string log = road.one->logTail(wholeLog);
    for (const auto* engine : {road.one.get(), road.two.get()}) {
        const std::string all = engine->logTail(wholeLog);
        EXPECT_EQ(all.find("tunnel's down"), std::string::npos) << engine->logTail();
        EXPECT_EQ(all.find("Broken stream"), std::string::npos) << engine->logTail();
    }
    const bool markMet = log.find("Admission: ") != std::string::npos;
    std::cout << "[ figures  ] tunnel-road flood of " << flooded << " OPTIONS in 6 s from 6 sockets: call kept "
              << (answeredDuring ? "yes" : "no") << ", mark met " << (markMet ? "yes" : "no") << ", REGISTER " << late
              << " at " << recovery << " s after the flood; RSS " << beforeKb << " / " << duringKb << " / " << afterKb
              << " kB before/during/after; load " << loadBefore << " / " << loadDuring << " / " << loadAverage()
              << std::endl;
}

} // namespace tunnelflood
