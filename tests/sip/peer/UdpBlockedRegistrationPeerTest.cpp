// The road the tunnel exists for: in a network where UDP to the service's host is lost, STUN
// finds no UDP, the proxy asks for the control tunnel, and a sipp softphone's REGISTER reaches
// the test service's registrar through it.

#include "sdk/core/Event.h"
#include "sip/RegistrationTable.h"
#include "sip/UdpRegistration.h"
#include "sip/peer/ServiceRoad.h"
#include "sipstack/peer/SippProcess.h"
#include "stun/peer/StunResponder.h"
#include "support/UdpBlockedNetwork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using sippeer::SippProcess;
using siptest::ServiceRoad;
using testsupport::UdpBlockedNetwork;

TEST(UdpBlockedRegistrationPeer, WithoutUdpTheRegisterGoesThroughTheTunnel)
{
    UdpBlockedNetwork network;
    if (network.refused()) {
        GTEST_SKIP() << network.error();
    }
    ASSERT_TRUE(network.entered()) << network.error();
    // The STUN server on the blocked host: its answers never come.
    stunpeer::StunResponder responder({"--primary", UdpBlockedNetwork::BLOCKED_HOST, "--alternate", "127.0.0.3"});
    ASSERT_EQ(responder.error(), "");
    ServiceRoad road;
    ASSERT_TRUE(road.serviceReady) << road.server.log();
    road.useStun(responder.primary());
    road.proxy->start();

    ASSERT_TRUE(testsupport::runUntil(
        road.engine.reactor, [&] { return road.proxy->getControlTunnel() != nullptr; }, 20.0))
        << road.server.log();
    EXPECT_FALSE(road.engine.stun->isUdpSupported());
    bool connected = false;
    for (const auto& seen : road.engine.recorder.seen) {
        connected = connected || seen.state == Event::CONNECTED;
    }
    EXPECT_TRUE(connected) << "no event 30";

    SippProcess::Options o;
    o.scenario = "uac-via-proxy-register.xml";
    o.remotePort = road.proxy->getSipPort();
    o.extraArguments = {"-s", "alice", "-key", "expires", "600"};
    std::atomic<bool> finished{false};
    std::string trace;
    SippProcess::Outcome outcome;
    std::string report;
    // sipp starts from this thread, so that it is inside the network too.
    SippProcess client(o);
    ASSERT_TRUE(client.start()) << client.error();
    std::thread waiter([&] {
        outcome = client.wait();
        finished = true;
    });
    while (!finished.load()) {
        (void)testsupport::runUntil(
            road.engine.reactor, [&] { return finished.load(); }, 1.0);
    }
    waiter.join();
    EXPECT_TRUE(outcome.allSucceeded()) << client.report();
    EXPECT_NE(client.messages().find("SIP/2.0 200"), std::string::npos) << client.messages();
    EXPECT_FALSE(road.server.events("SIP-REGISTER").empty()) << road.server.log();
    EXPECT_EQ(road.server.registeredUsers(), std::vector<std::string>{"alice@example.com"});
    const UdpRegistration* alice = road.proxy->getRegistrations().get("alice@example.com");
    ASSERT_NE(alice, nullptr);
    EXPECT_TRUE(alice->isTunneled());
}
