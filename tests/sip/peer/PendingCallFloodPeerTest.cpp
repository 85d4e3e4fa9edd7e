// The engine daemon as a user runs it, against a local process that floods it with INVITEs
// nobody answers: each would hold a media port pair for as long as its INVITE waits, and the
// softphone's own call must still be taken while the flood lasts.

#include "net/peer/PeerUtil.h"
#include "sip/peer/TwoEngineRoad.h"
#include "support/LoopbackSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <poll.h>
#include <set>
#include <string>
#include <thread>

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

// alice's INVITE to bob with an audio offer, as the endpoint sends it.
std::string inviteFrom(const UdpEndpoint& endpoint, const std::string& callId)
{
    const std::string host = endpoint.hostPort().substr(0, endpoint.hostPort().find(':'));
    const std::string sdp = "v=0\r\no=alice 1 1 IN IP4 " + host + "\r\ns=-\r\nc=IN IP4 " + host +
                            "\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n";
    return "INVITE sip:bob@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + endpoint.hostPort() + ";branch=z9hG4bK-" +
           callId + ";rport\r\nFrom: <sip:alice@127.0.0.1>;tag=" + callId +
           "\r\nTo: <sip:bob@127.0.0.1>\r\nCall-ID: " + callId +
           "\r\nCSeq: 1 INVITE\r\nMax-Forwards: 70\r\nContact: <sip:alice@" + endpoint.hostPort() +
           ">\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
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

} // namespace pendingflood
