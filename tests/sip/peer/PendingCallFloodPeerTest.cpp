// The engine daemon as a user runs it, against a local process that floods it with INVITEs
// nobody answers: each would hold a media port pair for as long as its INVITE waits, and the
// softphone's own call must still be taken while the flood lasts.

#include "net/peer/PeerUtil.h"
#include "sip/peer/TwoEngineRoad.h"
#include "support/LoopbackSocket.h"
#include "support/PortBlock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pendingflood {

// A SIP endpoint's UDP socket on one loopback address, writing SIP by hand.
class UdpEndpoint {
public:
    explicit UdpEndpoint(const std::string& address) : address_(address), fd_(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = ::inet_addr(address.c_str());
        socklen_t length = sizeof local;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) == 0)
            port_ = ntohs(local.sin_port);
    }
    ~UdpEndpoint() { ::close(fd_); }
    UdpEndpoint(const UdpEndpoint&) = delete;
    UdpEndpoint& operator=(const UdpEndpoint&) = delete;

    int port() const { return port_; }
    std::string hostPort() const { return address_ + ":" + std::to_string(port_); }
    void send(const std::string& text, int toPort) const
    {
        testsupport::sendToLoopback(fd_, text, toPort);
    }
    // The next datagram within the time; empty when none.
    std::string receive(int timeoutMs) const
    {
        pollfd wait{fd_, POLLIN, 0};
        if (::poll(&wait, 1, timeoutMs) <= 0)
            return {};
        char buffer[8192];
        const ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
        return std::string(buffer, size > 0 ? static_cast<std::size_t>(size) : 0);
    }

private:
    std::string address_;
    int fd_;
    int port_ = 0;
};

std::string headerValue(const std::string& message, const std::string& name)
{
    const std::size_t at = message.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return {};
    const std::size_t start = at + name.size() + 4;
    return message.substr(start, message.find("\r\n", start) - start);
}

// alice's INVITE to the user with an offer of that many streams, as the endpoint sends it; a
// Subject of `padding` bytes makes it that much larger.
std::string inviteFrom(const UdpEndpoint& endpoint, const std::string& callId, const std::string& to = "bob",
                       int streams = 1, std::size_t padding = 0)
{
    const std::string host = endpoint.hostPort().substr(0, endpoint.hostPort().find(':'));
    std::string sdp = "v=0\r\no=alice 1 1 IN IP4 " + host + "\r\ns=-\r\nc=IN IP4 " + host + "\r\nt=0 0\r\n";
    for (int i = 0; i < streams; ++i)
        sdp += std::string(i % 2 == 0 ? "m=audio " : "m=video ") + std::to_string(40000 + 2 * i) + " RTP/AVP 0\r\n";
    const std::string subject = padding > 0 ? "Subject: " + std::string(padding, 's') + "\r\n" : "";
    return "INVITE sip:" + to + "@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + endpoint.hostPort() + ";branch=z9hG4bK-" +
           callId + ";rport\r\nFrom: <sip:alice@127.0.0.1>;tag=" + callId + "\r\nTo: <sip:" + to +
           "@127.0.0.1>\r\nCall-ID: " + callId + "\r\nCSeq: 1 INVITE\r\nMax-Forwards: 70\r\nContact: <sip:alice@" +
           endpoint.hostPort() + ">\r\n" + subject + "Content-Type: application/sdp\r\nContent-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

std::string loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// What the engines made of the INVITEs: the final answers each sender got, and the calls that
// reached bob's phone.
struct Outcome {
    std::map<std::string, std::string> finalStatus; // by Call-ID: "503", "500", ...
    std::set<std::string> retryAfterMissing;
    std::set<std::string> atBob;

    void take(const std::string& message)
    {
        const std::string callId = headerValue(message, "Call-ID");
        if (message.rfind("INVITE ", 0) == 0) {
            atBob.insert(callId);
        } else if (message.rfind("SIP/2.0 ", 0) == 0 && message.size() > 11 && message[8] != '1') {
            const std::string status = message.substr(8, 3);
            finalStatus[callId] = status;
            if (status == "503" && headerValue(message, "Retry-After").empty())
                retryAfterMissing.insert(callId);
        }
    }
    int count(const std::string& status) const
    {
        int found = 0;
        for (const auto& entry : finalStatus)
            found += entry.second == status ? 1 : 0;
        return found;
    }
};

void drain(const UdpEndpoint& endpoint, Outcome& outcome, int timeoutMs)
{
    for (std::string message = endpoint.receive(timeoutMs); !message.empty(); message = endpoint.receive(timeoutMs))
        outcome.take(message);
}

// The engine's range of 64 ports holds 32 pairs: one address may have four calls waiting for a
// first answer. A flood of 40 unanswered INVITEs from 127.0.0.5 (100 a second) is refused past
// those, 503 with a Retry-After, and the softphone's call from 127.0.0.1 goes on to bob. No INVITE
// is answered 500.
TEST(PendingCallFlood, ASoftphonesCallIsTakenWhileOneAddressFloodsUnansweredInvites)
{
    twoengine::TwoEngineRoad road;
    ASSERT_TRUE(road.serviceReady) << road.service.log();
    ASSERT_TRUE(road.enginesStarted()) << road.report();
    UdpEndpoint alice("127.0.0.1");
    UdpEndpoint bob("127.0.0.1"); // never answers
    UdpEndpoint flooder("127.0.0.5");
    ASSERT_NE(flooder.port(), 0) << "no socket on 127.0.0.5";
    ASSERT_EQ(road.registrar.registerUser("alice", "127.0.0.1", alice.port(), road.one->sipPort()), 200)
        << road.report();
    ASSERT_EQ(road.registrar.registerUser("bob", "127.0.0.1", bob.port(), road.two->sipPort()), 200) << road.report();

    constexpr int floodSize = 40;
    Outcome flood;
    for (int i = 0; i < floodSize; ++i) {
        flooder.send(inviteFrom(flooder, "flood-" + std::to_string(i)), road.one->sipPort());
        drain(flooder, flood, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    drain(flooder, flood, 2000);

    alice.send(inviteFrom(alice, "softphone-1"), road.one->sipPort());
    Outcome softphone;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         softphone.atBob.count("softphone-1") == 0 && softphone.finalStatus.empty() &&
         std::chrono::steady_clock::now() < deadline;) {
        drain(alice, softphone, 100);
        for (std::string message = bob.receive(100); !message.empty(); message = bob.receive(100)) {
            const std::string callId = headerValue(message, "Call-ID");
            (callId.rfind("flood-", 0) == 0 ? flood : softphone).take(message);
        }
    }
    drain(flooder, flood, 0);

    const int refused = flood.count("503");
    std::cout << "[ figures  ] flood of " << floodSize << " INVITEs from 127.0.0.5: " << flood.atBob.size()
              << " reached bob, " << refused << " refused 503, " << flood.count("500")
              << " answered 500; the softphone's call " << (softphone.atBob.count("softphone-1") ? "was" : "was not")
              << " taken; load average " << loadAverage() << std::endl;
    EXPECT_EQ(softphone.atBob.count("softphone-1"), 1u) << road.report();
    EXPECT_TRUE(softphone.finalStatus.empty()) << softphone.finalStatus.begin()->second;
    EXPECT_EQ(flood.count("500"), 0);
    EXPECT_LE(floodSize - refused, 4) << "more calls of one address waiting than its share";
    EXPECT_LE(flood.atBob.size(), 4u);
    EXPECT_TRUE(flood.retryAfterMissing.empty()) << *flood.retryAfterMissing.begin();
}

// A softphone's REGISTER from the socket it calls from, so that its calls come on its
// registration's flow; the final status, 0 when none came.
int registerFrom(const UdpEndpoint& phone, const std::string& user, int enginePort)
{
    const std::string aor = "sip:" + user + "@127.0.0.1";
    for (int attempt = 1; attempt <= 20; ++attempt) {
        phone.send("REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + phone.hostPort() + ";branch=z9hG4bK-reg-" +
                       user + std::to_string(attempt) + ";rport\r\nFrom: <" + aor + ">;tag=" + user + "\r\nTo: <" +
                       aor + ">\r\nCall-ID: reg-" + user + "\r\nCSeq: " + std::to_string(attempt) +
                       " REGISTER\r\nContact: <sip:" + user + "@" + phone.hostPort() +
                       ">\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n",
                   enginePort);
        for (std::string message = phone.receive(1000); !message.empty(); message = phone.receive(1000)) {
            if (message.rfind("SIP/2.0 ", 0) == 0 && message.size() > 11 && message[8] != '1' &&
                headerValue(message, "Call-ID") == "reg-" + user)
                return std::stoi(message.substr(8, 3));
        }
    }
    return 0;
}

// UDP sockets bound to ports of the range, on any address, as the kernel lists them.
int portsInUse(int first, int size)
{
    std::ifstream file("/proc/net/udp");
    std::string line;
    std::getline(file, line);
    int used = 0;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        fields >> slot >> local;
        const int port = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
        used += port >= first && port < first + size ? 1 : 0;
    }
    return used;
}

// Two engines with 32 media ports each (16 pairs: 2 for a stranger address, 8 for all strangers
// together), alice registered through engine one and bob through engine two from the sockets
// they call from; bob never answers.
class StrangerFloodRoad {
public:
    static constexpr int RANGE = 32;

    StrangerFloodRoad() : road({}, twoengine::DaemonTuning{"DEBUG", 0, ports.first(), RANGE}) {}

    [[nodiscard]] bool ready()
    {
        return ports.first() != 0 && road.serviceReady && road.enginesStarted() &&
               registerFrom(alice, "alice", road.one->sipPort()) == 200 &&
               registerFrom(bob, "bob", road.two->sipPort()) == 200;
    }
    // alice's call to bob: true when it reached bob, false when refused or lost.
    [[nodiscard]] bool softphoneCallTaken(const std::string& callId)
    {
        alice.send(inviteFrom(alice, callId), road.one->sipPort());
        return arrives(bob, callId, alice);
    }
    // A call from bob through the service to alice: true when it reached her phone.
    [[nodiscard]] bool serviceCallReachesAlice(const std::string& callId)
    {
        std::string invite = inviteFrom(bob, callId, "alice");
        invite.replace(invite.find("From: <sip:alice@"), 17, "From: <sip:bob@");
        invite.replace(invite.find("Contact: <sip:alice@"), 20, "Contact: <sip:bob@");
        bob.send(invite, road.two->sipPort());
        return arrives(alice, callId, bob);
    }
    // Of engine one, the one flooded.
    int mediaPortsInUse() const { return portsInUse(ports.first(), RANGE); }

    const testsupport::PortBlock ports{testsupport::PortBlock::MAX_SIZE};
    twoengine::TwoEngineRoad road;
    UdpEndpoint alice{"127.0.0.1"};
    UdpEndpoint bob{"127.0.0.1"};
    Outcome atBob;
    Outcome callerAnswers;

private:
    // Whether the INVITE reaches `callee` before the caller hears a final answer to it.
    bool arrives(const UdpEndpoint& callee, const std::string& callId, const UdpEndpoint& caller)
    {
        Outcome seen;
        Outcome answers;
        for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
             std::chrono::steady_clock::now() < deadline;) {
            drain(callee, seen, 50);
            drain(caller, answers, 0);
            if (seen.atBob.count(callId) != 0)
                return true;
            if (answers.finalStatus.count(callId) != 0) {
                std::cout << callId << " answered " << answers.finalStatus[callId] << std::endl;
                return false;
            }
        }
        return false;
    }
};

std::vector<std::unique_ptr<UdpEndpoint>> strangersOn(int firstHost, int count)
{
    std::vector<std::unique_ptr<UdpEndpoint>> strangers;
    for (int i = 0; i < count; ++i)
        strangers.push_back(std::make_unique<UdpEndpoint>("127.0.0." + std::to_string(firstHost + i)));
    return strangers;
}

// 100 addresses send one unanswered INVITE a second each, writing alice into From, for five
// seconds: together they hold no more than the strangers' part, so alice's calls from her
// registered phone reach bob throughout and a call from bob through the service finds ports.
TEST(PendingCallFlood, AFloodSpreadOverManyAddressesLeavesTheSoftphoneItsPorts)
{
    StrangerFloodRoad r;
    ASSERT_TRUE(r.ready()) << r.road.report();
    std::vector<std::unique_ptr<UdpEndpoint>> strangers = strangersOn(10, 100);
    ASSERT_NE(strangers.back()->port(), 0) << "no socket on 127.0.0.109";
    Outcome flood;
    int mostPortsInUse = 0;
    for (int round = 0; round < 5; ++round) {
        for (std::size_t i = 0; i < strangers.size(); ++i) {
            const UdpEndpoint& stranger = *strangers[i];
            stranger.send(inviteFrom(stranger, "spread-" + std::to_string(round) + "-" + std::to_string(i)),
                          r.road.one->sipPort());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        mostPortsInUse = std::max(mostPortsInUse, r.mediaPortsInUse());
        EXPECT_TRUE(r.softphoneCallTaken("softphone-" + std::to_string(round))) << "round " << round;
    }
    for (const auto& stranger : strangers)
        drain(*stranger, flood, 0);
    const bool serviceCall = r.serviceCallReachesAlice("from-bob");
    std::cout << "[ figures  ] 500 unanswered INVITEs from 100 addresses over 5 s: at most " << mostPortsInUse
              << " of the flooded engine's 32 media ports in use, " << flood.count("503")
              << " refused 503 seen; load average " << loadAverage() << std::endl;
    EXPECT_TRUE(serviceCall) << r.road.report();
    EXPECT_TRUE(flood.retryAfterMissing.empty()) << *flood.retryAfterMissing.begin();
}

// Strangers on 20 addresses and one beside alice's phone send INVITEs the service answers 404,
// every fourth with six media lines, at 80 a second, and acknowledge no answer: each call keeps
// its pairs until its ACK would have come, and alice's calls still reach bob.
TEST(PendingCallFlood, CallsAnsweredButNeverAcknowledgedLeaveTheSoftphoneItsPorts)
{
    StrangerFloodRoad r;
    ASSERT_TRUE(r.ready()) << r.road.report();
    std::vector<std::unique_ptr<UdpEndpoint>> strangers = strangersOn(10, 20);
    strangers.push_back(std::make_unique<UdpEndpoint>("127.0.0.1"));
    Outcome flood;
    for (int i = 0; i < 320; ++i) {
        const UdpEndpoint& stranger = *strangers[static_cast<std::size_t>(i) % strangers.size()];
        stranger.send(inviteFrom(stranger, "unacked-" + std::to_string(i), "nobody", i % 4 == 0 ? 6 : 1),
                      r.road.one->sipPort());
        std::this_thread::sleep_for(std::chrono::milliseconds(12));
        if (i % 80 == 79) {
            EXPECT_TRUE(r.softphoneCallTaken("softphone-" + std::to_string(i))) << "after " << i + 1 << " INVITEs";
        }
    }
    for (const auto& stranger : strangers)
        drain(*stranger, flood, 0);
    std::cout << "[ figures  ] 320 INVITEs answered 404 and never acknowledged from 21 addresses: " << flood.count("404")
              << " answered 404, " << flood.count("503") << " refused 503 seen, " << r.mediaPortsInUse()
              << " media ports in use at the end; load average " << loadAverage() << std::endl;
    EXPECT_TRUE(r.serviceCallReachesAlice("from-bob")) << r.road.report();
}

// An INVITE too large for a tunnel frame is refused 513 before anything of its call reaches the
// service: no CONNECT_USERS, no leg reserved, whoever sent it.
TEST(PendingCallFlood, AnOversizedInviteReachesNothingAtTheService)
{
    constexpr int CONNECT_USERS = 16;
    constexpr int RESERVE_LEG = 20;
    StrangerFloodRoad r;
    ASSERT_TRUE(r.ready()) << r.road.report();
    UdpEndpoint stranger("127.0.0.7");
    Outcome answers;
    for (int i = 0; i < 20; ++i) {
        const UdpEndpoint& sender = i % 2 == 0 ? stranger : r.alice;
        sender.send(inviteFrom(sender, "oversized-" + std::to_string(i), "bob", 1, 64500), r.road.one->sipPort());
    }
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         answers.finalStatus.size() < 20 && std::chrono::steady_clock::now() < deadline;) {
        drain(stranger, answers, 50);
        drain(r.alice, answers, 50);
    }
    EXPECT_EQ(answers.count("513"), 20) << r.road.report();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(r.road.service.controlFrames(CONNECT_USERS).empty()) << r.road.service.log();
    EXPECT_TRUE(r.road.service.controlFrames(RESERVE_LEG).empty()) << r.road.service.log();
    EXPECT_TRUE(r.road.service.events("LEG-RESERVED").empty());
}

} // namespace pendingflood
