// A softphone registers through the engine's proxy and its control tunnel with the test tunnel
// service, whose SIP side is the registrar: what the softphone, the proxy and the service see
// while the tunnel comes up, refuses, stalls and is lost.

#include "sdk/core/Event.h"
#include "sip/RegistrationTable.h"
#include "sip/UdpRegistration.h"
#include "sip/peer/ServiceRoad.h"

#include <gtest/gtest.h>

using siptest::ServiceRoad;

namespace tunnelledpeer {

// Message type codes, as the service's docstring gives them.
const int GET_CLIENT_CONFIG = 10;
const int REGISTER_USER = 12;

std::vector<std::string> fieldsOf(const std::string& payload)
{
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (std::size_t at = payload.find(";;"); at != std::string::npos; at = payload.find(";;", from)) {
        fields.push_back(payload.substr(from, at - from));
        from = at + 2;
    }
    fields.push_back(payload.substr(from));
    return fields;
}

// Event 30, "Connected on TUNNEL".
bool connectedOnTunnel(const siptest::EventRecorder& recorder)
{
    for (const auto& seen : recorder.seen) {
        if (seen.state == Event::CONNECTED) {
            return true;
        }
    }
    return false;
}

} // namespace tunnelledpeer

using tunnelledpeer::connectedOnTunnel;
using tunnelledpeer::fieldsOf;
using tunnelledpeer::GET_CLIENT_CONFIG;
using tunnelledpeer::REGISTER_USER;

// Forced tunnelling: the REGISTER waits for the tunnel, goes through it, and its 200 reaches the
// softphone only once the tunnel server has the user; a client name from SIP adds no field.
TEST(TunnelledRegistrationPeer, TheRegisterWaitsForTheTunnelAndItsOkForTheTunnelServer)
{
    ServiceRoad road;
    ASSERT_TRUE(road.serviceReady) << road.server.log();
    ASSERT_TRUE(road.server.delay(REGISTER_USER, 700));
    (void)road.engine.config.setAlwaysTunnelMedia(true);
    road.proxy->start();
    road.phoneSends(road.registerOf("alice", "User-Agent: Soft;;Phone 1\r\n", "z9hG4bK-a1"));
    const auto trying = road.phone.receive(road.engine.reactor);
    ASSERT_NE(trying, nullptr);
    EXPECT_EQ(trying->statusCode(), 100);

    ASSERT_TRUE(road.serviceSaid("SIP-REGISTER")) << road.server.log();
    int tryings = 0;
    EXPECT_EQ(road.phone.receiveSkippingTrying(road.engine.reactor, tryings, 0.4), nullptr)
        << "the 200 went before the tunnel server answered";
    const auto answer = road.finalAtPhone();
    ASSERT_NE(answer, nullptr) << road.server.log();
    EXPECT_EQ(answer->statusCode(), 200);
    EXPECT_EQ(road.server.registeredUsers(), std::vector<std::string>{"alice@example.com"});
    const auto frames = road.server.controlFrames(REGISTER_USER);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(fieldsOf(frames[0].payload), (std::vector<std::string>{"alice@example.com", "SoftPhone 1"}));
    EXPECT_TRUE(connectedOnTunnel(road.engine.recorder));
    const UdpRegistration* alice = road.proxy->getRegistrations().get("alice@example.com");
    ASSERT_NE(alice, nullptr);
    EXPECT_TRUE(alice->isTunneled());
    EXPECT_FALSE(road.server.controlFrames(GET_CLIENT_CONFIG).empty());
}

TEST(TunnelledRegistrationPeer, ATunnelServerRefusalIsTheSoftphones500AndNoRegistration)
{
    ServiceRoad road;
    ASSERT_TRUE(road.serviceReady) << road.server.log();
    ASSERT_TRUE(road.server.fail(REGISTER_USER, "User barred"));
    (void)road.engine.config.setAlwaysTunnelMedia(true);
    road.proxy->start();
    road.phoneSends(road.registerOf("alice", {}, "z9hG4bK-b1"));
    const auto answer = road.finalAtPhone();
    ASSERT_NE(answer, nullptr) << road.server.log();
    EXPECT_EQ(answer->statusCode(), 500);
    EXPECT_EQ(answer->body(), "User barred");
    EXPECT_TRUE(road.proxy->getRegistrations().isEmpty());
}

// The tunnel never gets its client configuration: the held REGISTER is answered 500 when its
// hold ends.
TEST(TunnelledRegistrationPeer, ATunnelThatNeverComesUpEndsTheHeldRegisterWith500)
{
    ServiceRoad road;
    ASSERT_TRUE(road.serviceReady) << road.server.log();
    ASSERT_TRUE(road.server.withhold(GET_CLIENT_CONFIG, true));
    (void)road.engine.config.setAlwaysTunnelMedia(true);
    road.proxy->setTransactionTimeouts(1.0, 32.0);
    road.proxy->start();
    road.phoneSends(road.registerOf("alice", {}, "z9hG4bK-c1"));
    const auto answer = road.finalAtPhone();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 500);
    EXPECT_EQ(answer->body(), "Failed to establish control tunnel.");
    EXPECT_EQ(road.proxy->heldRequestCount(), 0u);
}

// The service drops the tunnel: the registration stays; when the tunnel is back the user is
// registered again on it with its client name. A request the service never answers ends 408.
TEST(TunnelledRegistrationPeer, ALostTunnelKeepsTheRegistrationsAndRegistersThemAgain)
{
    ServiceRoad road;
    ASSERT_TRUE(road.serviceReady) << road.server.log();
    (void)road.engine.config.setAlwaysTunnelMedia(true);
    road.proxy->start();
    road.phoneSends(road.registerOf("alice", "User-Agent: Phone\r\n", "z9hG4bK-d1"));
    auto answer = road.finalAtPhone();
    ASSERT_NE(answer, nullptr) << road.server.log();
    ASSERT_EQ(answer->statusCode(), 200);

    ASSERT_TRUE(road.server.drop());
    ASSERT_TRUE(testsupport::runUntil(
        road.engine.reactor, [&] { return road.proxy->getControlTunnel() == nullptr; }, 10.0));
    EXPECT_NE(road.proxy->getCurrentConnectError(), nullptr);
    EXPECT_NE(road.proxy->getRegistrations().get("alice@example.com"), nullptr);

    // Back after the reconnect's back-off.
    ASSERT_TRUE(road.serviceSaid("LOGIN-OK", 2, 20.0)) << road.server.log();
    ASSERT_TRUE(testsupport::runUntil(
        road.engine.reactor, [&] { return road.server.controlFrames(REGISTER_USER).size() >= 2; }, 10.0));
    const auto frames = road.server.controlFrames(REGISTER_USER);
    EXPECT_EQ(fieldsOf(frames.back().payload), (std::vector<std::string>{"alice@example.com", "Phone"}));
    ASSERT_TRUE(road.serviceSaid("REGISTERED", 2));
    EXPECT_NE(road.proxy->getRegistrations().get("alice@example.com"), nullptr);
    EXPECT_EQ(road.proxy->getCurrentConnectError(), nullptr);

    // Only the request that is never answered waits on the short clock.
    road.proxy->setTransactionTimeouts(5.0, 1.0);
    ASSERT_TRUE(road.server.command("sip off"));
    road.phoneSends("OPTIONS sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP " + road.phone.hostPort() +
                    ";branch=z9hG4bK-d2\r\nFrom: <sip:alice@example.com>;tag=d2\r\nTo: <sip:bob@example.com>\r\n"
                    "Call-ID: d2\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
    answer = road.finalAtPhone();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 408);
}
