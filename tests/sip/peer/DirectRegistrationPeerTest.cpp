// Softphones register through the engine's proxy straight with the service's registrar once
// STUN has found UDP working: a sipp softphone and a sipp registrar on loopback, a scripted STUN
// server, and the test tunnel service for the road where the tunnel turns out not to be needed.

#include "sdk/core/Event.h"
#include "sip/RegistrationTable.h"
#include "sip/UdpRegistration.h"
#include "sip/peer/ServiceRoad.h"
#include "sip/peer/SippTrace.h"
#include "sipstack/Helper.h"
#include "sipstack/peer/SippProcess.h"
#include "stun/peer/StunResponder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>

using sippeer::SippProcess;
using siptest::ServiceRoad;

namespace directpeer {

const int GET_CLIENT_CONFIG = 10;
const int REGISTER_USER = 12;

// Runs the work on a thread of its own while the engine's reactor turns here: the proxy answers
// only while it turns.
void whileTheReactorTurns(Reactor& reactor, const std::function<void()>& work)
{
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        work();
        finished = true;
    });
    while (!finished.load()) {
        (void)testsupport::runUntil(
            reactor, [&] { return finished.load(); }, 1.0);
    }
    worker.join();
}

// The messages of a sipp message trace, received or sent, whose first line starts with the text.
std::vector<std::unique_ptr<sipstack::SipMessage>> traced(const std::string& trace, const std::string& start)
{
    std::vector<std::unique_ptr<sipstack::SipMessage>> found;
    for (siptest::TracedMessage& entry : siptest::tracedMessages(trace)) {
        if (entry.message->encode().rfind(start, 0) == 0) {
            found.push_back(std::move(entry.message));
        }
    }
    return found;
}

std::string joined(const std::vector<sipstack::NameAddr>& entries)
{
    std::string text;
    for (const sipstack::NameAddr& entry : entries) {
        text += (text.empty() ? "" : ", ") + entry.toString();
    }
    return text;
}

// A proxy with STUN's word that UDP works, between sipp softphones and a sipp registrar.
class SippRegistrarRoad {
public:
    explicit SippRegistrarRoad(SippProcess::Transport transport,
                               const std::string& registrarScenario = "uas-register-granting.xml")
        : registrar(registrarOptions(transport, registrarScenario))
    {
    }

    // Empty when the road is up; else what is missing.
    std::string start()
    {
        if (!responder.error().empty()) {
            return responder.error();
        }
        if (!registrar.start()) {
            return registrar.error();
        }
        (void)road.engine.config.setProxyServersSipAddress("127.0.0.1:" + std::to_string(registrar.port()));
        (void)road.engine.config.setKeepAliveIntervalForSip(0);
        road.proxy->readZrvSipAddress();
        road.useStun(responder.primary());
        road.proxy->start();
        if (road.proxy->getSipPort() == 0) {
            return "the proxy could not bind SIP port " + std::to_string(road.engine.config.getLocalSipPort());
        }
        return road.udpConfirmed() ? std::string() : "STUN found no UDP";
    }

    // One softphone run; its trace.
    std::string softphoneRegisters(const std::string& user, int expires)
    {
        SippProcess::Options o;
        o.scenario = "uac-via-proxy-register.xml";
        o.remotePort = road.proxy->getSipPort();
        o.extraArguments = {"-s", user, "-key", "expires", std::to_string(expires)};
        std::string trace;
        whileTheReactorTurns(road.engine.reactor, [&] {
            SippProcess client(o);
            const SippProcess::Outcome outcome = client.run();
            EXPECT_TRUE(outcome.allSucceeded()) << client.report();
            trace = client.messages();
        });
        return trace;
    }
    std::string registrarTrace()
    {
        whileTheReactorTurns(road.engine.reactor, [&] {
            const SippProcess::Outcome outcome = registrar.finish();
            EXPECT_TRUE(outcome.allSucceeded()) << registrar.report();
        });
        return registrar.messages();
    }

    ServiceRoad road;
    stunpeer::StunResponder responder;
    SippProcess registrar;

private:
    static SippProcess::Options registrarOptions(SippProcess::Transport transport, const std::string& scenario)
    {
        SippProcess::Options o;
        o.role = SippProcess::Role::Server;
        o.scenario = scenario;
        o.transport = transport;
        o.calls = 0;
        o.lingerMs = 0;
        o.timeLimit = std::chrono::seconds(30);
        return o;
    }
};

} // namespace directpeer

using directpeer::joined;
using directpeer::SippRegistrarRoad;
using directpeer::traced;

// The registrar sees the proxy on the Path and itself on the Route; the softphone learns its
// expiry; the user limit holds; the local registration ends at twice the expiry.
TEST(DirectRegistrationPeer, ASippSoftphoneRegistersWithASippRegistrarThroughTheProxy)
{
    SippRegistrarRoad sipp(SippProcess::Transport::Udp);
    ServiceRoad& road = sipp.road;
    (void)road.engine.config.setIceEnabled(false);
    (void)road.engine.config.enableStunMedia(true);
    const std::string failure = sipp.start();
    ASSERT_EQ(failure, "");
    // The proxy takes three users by default.
    for (const char* other : {"bob", "carol", "alice"}) {
        ASSERT_EQ(traced(sipp.softphoneRegisters(other, 3600), "SIP/2.0 200").size(), 1u) << other;
    }
    const std::string dave = sipp.softphoneRegisters("dave", 3600);
    const auto refusals = traced(dave, "SIP/2.0 503");
    ASSERT_EQ(refusals.size(), 1u) << dave;
    EXPECT_EQ(refusals[0]->body(), "This proxy is not allowing more than 3 registrations.");

    // A refresh with 2 s: still there past its expiry, gone by twice it. Its timer started before
    // sipp ended, so the wait below runs past the expiry, with 1.6 s to spare before twice it.
    const std::string alice = sipp.softphoneRegisters("alice", 2);
    const auto answers = traced(alice, "SIP/2.0 200");
    ASSERT_EQ(answers.size(), 1u) << alice;
    EXPECT_EQ(answers[0]->contacts().front().param("expires"), "2");
    const UdpRegistration* registration = road.proxy->getRegistrations().get("alice@example.com");
    ASSERT_NE(registration, nullptr);
    EXPECT_EQ(registration->getMode(), "UDP");
    EXPECT_LE(registration->getTtl(), 4);
    testsupport::runFor(road.engine.reactor, 2.4);
    EXPECT_NE(road.proxy->getRegistrations().get("alice@example.com"), nullptr);
    EXPECT_TRUE(testsupport::runUntil(
        road.engine.reactor, [&] { return road.proxy->getRegistrations().get("alice@example.com") == nullptr; }, 3.0));

    const std::string atRegistrar = sipp.registrarTrace();
    const auto registers = traced(atRegistrar, "REGISTER ");
    ASSERT_EQ(registers.size(), 4u) << atRegistrar;
    const std::string own = "127.0.0.1:" + std::to_string(road.proxy->getSipPort());
    EXPECT_EQ(joined(registers[0]->paths()), "<sip:" + own + ";lr>");
    EXPECT_TRUE(registers[0]->hasToken(sipstack::TokenHeader::Require, "Path"));
    EXPECT_TRUE(registers[0]->hasToken(sipstack::TokenHeader::Supported, "stun"));
    EXPECT_EQ(registers[0]->routes().front().toString(),
              "<sip:127.0.0.1:" + std::to_string(sipp.registrar.port()) + ";lr;keep-crlf>");
    EXPECT_FALSE(registers[0]->contacts().front().hasParam("+sip.ice"));
}

// A softphone with six accounts registers them all at once, past the limit of three users: the
// registrar is slow, so all are in flight together. Three reach it; the others get the proxy's
// 503 with its reason in a Warning.
TEST(DirectRegistrationPeer, ABurstOfNewAccountsKeepsTheUserLimit)
{
    SippRegistrarRoad sipp(SippProcess::Transport::Udp, "uas-register-slow.xml");
    ServiceRoad& road = sipp.road;
    ASSERT_EQ(road.engine.config.getMaxUsers(), 3);
    ASSERT_EQ(sipp.start(), "");
    SippProcess::Options o;
    o.scenario = "uac-register-burst.xml";
    o.remotePort = road.proxy->getSipPort();
    o.calls = 6;
    o.rate = 1000;
    o.extraArguments = {"-s", "burst"};
    std::string trace;
    directpeer::whileTheReactorTurns(road.engine.reactor, [&] {
        SippProcess client(o);
        const SippProcess::Outcome outcome = client.run();
        EXPECT_TRUE(outcome.allSucceeded()) << client.report();
        trace = client.messages();
    });
    EXPECT_EQ(traced(trace, "SIP/2.0 200").size(), 3u) << trace;
    const auto refused = traced(trace, "SIP/2.0 503");
    ASSERT_EQ(refused.size(), 3u) << trace;
    EXPECT_NE(refused[0]->headerValue("Warning").find("not allowing more than 3 registrations"), std::string::npos)
        << refused[0]->encode();
    EXPECT_EQ(road.proxy->getRegistrations().size(), 3u);
    std::set<std::string> reached;
    for (const auto& request : traced(sipp.registrarTrace(), "REGISTER ")) {
        reached.insert(request->from().uri().user());
    }
    EXPECT_EQ(reached.size(), 3u);
}

// In "tcp" mode the registrar is reached over TCP, the Path says so, and with ICE on the
// Contact carries the ICE option tag.
TEST(DirectRegistrationPeer, InTcpModeThePathSaysTcpAndTheContactCarriesIce)
{
    SippRegistrarRoad sipp(SippProcess::Transport::Tcp);
    ServiceRoad& road = sipp.road;
    (void)road.engine.config.setSignalingMode("tcp");
    (void)road.engine.config.setIceEnabled(true);
    const std::string failure = sipp.start();
    ASSERT_EQ(failure, "");
    const std::string alice = sipp.softphoneRegisters("alice", 1200);
    ASSERT_EQ(traced(alice, "SIP/2.0 200").size(), 1u) << alice;
    EXPECT_EQ(road.proxy->getRegistrations().get("alice@example.com")->getMode(), "TCP");

    const std::string atRegistrar = sipp.registrarTrace();
    const auto registers = traced(atRegistrar, "REGISTER ");
    ASSERT_EQ(registers.size(), 1u) << atRegistrar;
    EXPECT_EQ(joined(registers[0]->paths()),
              "<sip:127.0.0.1:" + std::to_string(road.proxy->getSipPort()) + ";transport=tcp;lr>");
    EXPECT_TRUE(registers[0]->contacts().front().hasParam("+sip.ice"));
}

// A REGISTER held for a forced tunnel whose forcing is lifted before the tunnel is up: the
// tunnel comes up, is not needed and goes, and the REGISTER goes to the registrar directly.
TEST(DirectRegistrationPeer, AHeldRegisterGoesDirectWhenTheTunnelIsNotNeeded)
{
    ServiceRoad road;
    ASSERT_TRUE(road.serviceReady) << road.server.log();
    stunpeer::StunResponder responder;
    ASSERT_EQ(responder.error(), "");
    siptest::UdpSipPeer registrar;
    (void)road.engine.config.setProxyServersSipAddress(registrar.hostPort());
    road.proxy->readZrvSipAddress();
    ASSERT_TRUE(road.server.delay(directpeer::GET_CLIENT_CONFIG, 1500));
    (void)road.engine.config.setAlwaysTunnelMedia(true);
    road.useStun(responder.primary());
    road.proxy->start();
    road.phoneSends(road.registerOf("alice", {}, "z9hG4bK-h1"));
    ASSERT_TRUE(testsupport::runUntil(road.engine.reactor, [&] { return road.proxy->heldRequestCount() == 1; }));
    (void)road.engine.config.setAlwaysTunnelMedia(false);
    ASSERT_TRUE(road.udpConfirmed());

    const auto forwarded = registrar.receive(road.engine.reactor, 10.0);
    ASSERT_NE(forwarded, nullptr) << road.server.log();
    EXPECT_EQ(forwarded->callId(), "z9hG4bK-h1");
    EXPECT_FALSE(forwarded->paths().empty());
    EXPECT_EQ(road.proxy->getControlTunnel(), nullptr);
    EXPECT_TRUE(road.server.controlFrames(directpeer::REGISTER_USER).empty())
        << "nothing was registered on the tunnel server";
    std::unique_ptr<sipstack::SipMessage> ok = sipstack::Helper::makeResponse(*forwarded, 200);
    ok->setContacts(forwarded->contacts());
    registrar.sendTo(road.proxy->getSipPort(), ok->encode());
    const auto answer = road.finalAtPhone();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 200);
    const UdpRegistration* alice = road.proxy->getRegistrations().get("alice@example.com");
    ASSERT_NE(alice, nullptr);
    EXPECT_FALSE(alice->isTunneled());
}
