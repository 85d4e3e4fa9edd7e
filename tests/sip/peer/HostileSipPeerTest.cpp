// The engine daemon as a user runs it, against single datagrams a hostile or unlucky peer sends:
// a response that would loop through the engine, and an ACK that reaches a pending INVITE.

#include "net/peer/PeerUtil.h"
#include "sip/peer/TwoEngineRoad.h"
#include "sip/peer/SipHeaderLines.h"
#include "support/LoopbackSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <string>
#include <thread>

namespace hostilepeer {

using sippeer::headerLines;

// A softphone's socket on loopback that writes SIP by hand.
class ScriptedPhone {
public:
    ScriptedPhone() { fd_ = testsupport::bindLoopback(SOCK_DGRAM, port_); }
    ~ScriptedPhone() { ::close(fd_); }
    ScriptedPhone(const ScriptedPhone&) = delete;
    ScriptedPhone& operator=(const ScriptedPhone&) = delete;

    int port() const { return port_; }
    void send(const std::string& text, int toPort) const
    {
        testsupport::sendToLoopback(fd_, text, toPort);
    }
    // The first datagram whose text starts with the prefix within the time; empty when none.
    std::string receiveStarting(const std::string& prefix, int timeoutMs = 20000) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
            pollfd wait{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            if (::poll(&wait, 1, static_cast<int>(left) + 1) <= 0)
                return {};
            char buffer[8192];
            const ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
            const std::string text(buffer, size > 0 ? static_cast<std::size_t>(size) : 0);
            if (text.rfind(prefix, 0) == 0)
                return text;
        }
        return {};
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// The answer a softphone gives to the request, with its own To tag.
std::string answerTo(const std::string& request, const std::string& status)
{
    std::string to = headerLines(request, "To");
    to.insert(to.size() - 2, ";tag=callee-1");
    return "SIP/2.0 " + status + "\r\n" + headerLines(request, "Via") + headerLines(request, "From") + to +
           headerLines(request, "Call-ID") + headerLines(request, "CSeq") + "Content-Length: 0\r\n\r\n";
}

int occurrences(const std::string& text, const std::string& part)
{
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Before the tunnel is up the proxy answers responses without transaction through the stack, by
// their Via. One whose received and rport name the engine's own port would come back for ever.
TEST(HostileSipPeer, AResponseViaTheEnginesOwnPortIsSeenOnce)
{
    const int deadService = siptest::ProxyEngine::freePort(); // the tunnel never comes up
    twoengine::EngineDaemon engine(deadService, twoengine::MediaChoice{});
    ASSERT_TRUE(engine.started());
    ASSERT_TRUE(netpeer::waitUntil(
        [&] { return engine.logTail(1 << 22).find("SIP stack up&running") != std::string::npos; }, 20000))
        << engine.logTail();

    ScriptedPhone stranger;
    stranger.send("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.1:5999;branch=z9hG4bK-loop;received=127.0.0.1;rport=" +
                      std::to_string(engine.sipPort()) +
                      "\r\nFrom: <sip:a@192.0.2.1>;tag=1\r\nTo: <sip:b@192.0.2.2>;tag=2\r\n"
                      "Call-ID: hostile-loop-1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
                  engine.sipPort());
    ASSERT_TRUE(netpeer::waitUntil(
        [&] { return engine.logTail(1 << 22).find("hostile-loop-1") != std::string::npos; }, 20000));
    // A loop would have gone round thousands of times by now.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string log = engine.logTail(1 << 24);
    EXPECT_LE(occurrences(log, "Call-ID: hostile-loop-1"), 4) << engine.logTail(6000);
    EXPECT_EQ(occurrences(log, "own address 127.0.0.1:" + std::to_string(engine.sipPort())), 1)
        << engine.logTail(6000);
}

// The caller's ACK reaches the caller's engine before any final answer to its INVITE (as when
// the caller's side gave up first): the INVITE must still hear its answer, and the call end.
TEST(HostileSipPeer, AnAckBeforeTheFinalAnswerLeavesTheCallToEnd)
{
    twoengine::TwoEngineRoad road;
    ASSERT_TRUE(road.serviceReady) << road.service.log();
    ASSERT_TRUE(road.enginesStarted()) << road.report();
    ScriptedPhone alice;
    ScriptedPhone bob;
    ASSERT_EQ(road.registrar.registerUser("alice", "127.0.0.1", alice.port(), road.one->sipPort()), 200)
        << road.report();
    ASSERT_EQ(road.registrar.registerUser("bob", "127.0.0.1", bob.port(), road.two->sipPort()), 200) << road.report();

    const std::string from = "From: <sip:alice@127.0.0.1>;tag=caller-1\r\n";
    const std::string common = from + "To: <sip:bob@127.0.0.1>\r\nCall-ID: stray-ack-1\r\nMax-Forwards: 70\r\n";
    const std::string inviteVia =
        "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(alice.port()) + ";branch=z9hG4bK-inv-1;rport\r\n";
    alice.send("INVITE sip:bob@127.0.0.1 SIP/2.0\r\n" + inviteVia + common + "CSeq: 1 INVITE\r\nContact: <sip:alice@127.0.0.1:" +
                   std::to_string(alice.port()) + ">\r\nContent-Length: 0\r\n\r\n",
               road.one->sipPort());
    const std::string atBob = bob.receiveStarting("INVITE ");
    ASSERT_FALSE(atBob.empty()) << road.report();

    alice.send("ACK sip:bob@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(alice.port()) +
                   ";branch=z9hG4bK-stray-1;rport\r\n" + common + "CSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n",
               road.one->sipPort());
    std::this_thread::sleep_for(std::chrono::seconds(1));

    bob.send(answerTo(atBob, "486 Busy Here"), road.two->sipPort());
    const std::string busy = alice.receiveStarting("SIP/2.0 486");
    ASSERT_FALSE(busy.empty()) << road.report();
    alice.send("ACK sip:bob@127.0.0.1 SIP/2.0\r\n" + inviteVia + from + headerLines(busy, "To") +
                   "Call-ID: stray-ack-1\r\nMax-Forwards: 70\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n",
               road.one->sipPort());
    EXPECT_TRUE(netpeer::waitUntil(
        [&] { return road.one->logTail(1 << 24).find("Call ended(") != std::string::npos; }, 20000))
        << road.report();
}

} // namespace hostilepeer
