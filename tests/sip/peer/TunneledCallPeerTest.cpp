// A softphone registered through the engine's control tunnel with the test tunnel service calls
// out: what happens when the tunnel server's answers come late.

#include "sip/RegistrationTable.h"
#include "sip/UdpRegistration.h"
#include "sip/peer/ServiceRoad.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>

using siptest::ServiceRoad;

namespace tunnelledcallpeer {

const int CONNECT_USERS = 16;
const int DISCONNECT_USERS = 18;

std::string inviteOf(const ServiceRoad& road, const std::string& method, const std::string& cseq)
{
    return method + " sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP " + road.phone.hostPort() +
           ";branch=z9hG4bK-inv1;rport\r\nFrom: <sip:alice@example.com>;tag=a1\r\n"
           "To: <sip:bob@example.com>\r\nCall-ID: late-1\r\nCSeq: " +
           cseq + "\r\nContact: <sip:alice@" + road.phone.hostPort() + ">\r\nContent-Length: 0\r\n\r\n";
}

} // namespace tunnelledcallpeer

using tunnelledcallpeer::CONNECT_USERS;
using tunnelledcallpeer::DISCONNECT_USERS;
using tunnelledcallpeer::inviteOf;

// The phone gives up while the tunnel server still thinks about connecting the users: the call
// ends, the users are disconnected, and the connect answer that comes afterwards finds nobody.
TEST(TunneledCallPeer, AConnectAnswerAfterTheCallEndedIsDropped)
{
    testsupport::TraceCapture log("TUNNEL", "SEVERE");
    ServiceRoad road;
    ASSERT_TRUE(road.serviceReady) << road.server.log();
    (void)road.engine.config.setAlwaysTunnelMedia(true);
    road.proxy->start();
    road.phoneSends(road.registerOf("alice", "", "z9hG4bK-a1"));
    const auto registered = road.finalAtPhone();
    ASSERT_NE(registered, nullptr) << road.server.log();
    ASSERT_EQ(registered->statusCode(), 200);
    ASSERT_TRUE(road.server.delay(CONNECT_USERS, 800));

    road.phoneSends(inviteOf(road, "INVITE", "1 INVITE"));
    ASSERT_TRUE(testsupport::runUntil(road.engine.reactor,
                                      [&] { return !road.server.controlFrames(CONNECT_USERS).empty(); }, 10.0))
        << road.server.log();
    road.phoneSends(inviteOf(road, "CANCEL", "1 CANCEL"));
    std::vector<int> answers;
    for (int i = 0; i < 2; ++i) {
        const auto answer = road.finalAtPhone();
        ASSERT_NE(answer, nullptr) << road.server.log();
        answers.push_back(answer->statusCode());
    }
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<int>{200, 487}));
    const std::string ack = "ACK sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP " + road.phone.hostPort() +
                            ";branch=z9hG4bK-inv1;rport\r\nFrom: <sip:alice@example.com>;tag=a1\r\n"
                            "To: <sip:bob@example.com>;tag=x\r\nCall-ID: late-1\r\nCSeq: 1 ACK\r\n"
                            "Content-Length: 0\r\n\r\n";
    road.phoneSends(ack);

    // Disconnected, and the call gone, before the connect answer arrives.
    ASSERT_TRUE(testsupport::runUntil(road.engine.reactor,
                                      [&] { return !road.server.controlFrames(DISCONNECT_USERS).empty(); }, 10.0))
        << road.server.log();
    UdpRegistration* alice = road.proxy->getRegistrations().get("alice@example.com");
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(alice->getCall("late-1", false), nullptr);
    // The answer arrives and finds no receiver.
    EXPECT_TRUE(testsupport::runUntil(
        road.engine.reactor, [&] { return log.contains("Response received, but have no receiver for msg-no"); }, 5.0))
        << road.server.log();
    EXPECT_EQ(alice->getCall("late-1", false), nullptr);
}
