// The two registration transactions on a real road: a softphone and the service's registrar
// played by hand on loopback, and a fake control tunnel with a fake tunnel server where the
// REGISTER goes through the tunnel. Without STUN's word on UDP the dispatcher sends every
// REGISTER to the tunnel, so the direct transaction is made by hand as the dispatcher would.

#include "sip/ProxyRoad.h"
#include "sip/RequestMap.h"
#include "sip/TcpSipServer.h"
#include "sip/TunnelRegistration.h"
#include "sip/TunnelledRoad.h"
#include "sip/UdpRegistration.h"
#include "sip/UdpRegistrationTransaction.h"
#include "stun/UdpNatType.h"
#include "support/ReactorLoop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace regtest {

using siptest::FakeControlTunnel;
using siptest::FakeRegistration;
using siptest::ProxyRoad;

std::string joined(const std::vector<sipstack::NameAddr>& entries)
{
    std::string text;
    for (const sipstack::NameAddr& entry : entries) {
        text += (text.empty() ? "" : ", ") + entry.toString();
    }
    return text;
}

std::string joined(const std::vector<std::string>& tokens)
{
    std::string text;
    for (const std::string& token : tokens) {
        text += (text.empty() ? "" : ", ") + token;
    }
    return text;
}

// A REGISTER of the user as a softphone writes it.
std::string registerOf(const ProxyRoad& road, const std::string& extra, const std::string& branch,
                       const std::string& user = "alice")
{
    std::string text = road.request("REGISTER", extra, branch, "reg-" + branch, "sip:example.com");
    for (const std::string header : {"From: <sip:alice@example.com>", "Contact: <sip:alice@"}) {
        std::string replaced = header;
        replaced.replace(replaced.find("alice"), 5, user);
        text.replace(text.find(header), header.size(), replaced);
    }
    return text;
}

std::unique_ptr<sipstack::SipMessage> okWith(const sipstack::SipMessage& request, const std::string& server)
{
    std::unique_ptr<sipstack::SipMessage> ok = sipstack::Helper::makeResponse(request, 200);
    ok->setContacts(request.contacts());
    if (!server.empty()) {
        ok->setHeader("Server", server);
    }
    return ok;
}

// A started road whose REGISTERs are handed to a direct registration transaction as the
// dispatcher does once UDP is confirmed; the transaction files itself in the request map.
class DirectRoad {
public:
    DirectRoad()
    {
        settings.udpSupported = true;
        settings.natType = OpenInternet;
    }

    void phoneRegisters(const std::string& text)
    {
        auto transaction = std::make_unique<UdpRegistrationTransaction>(sipstack::SipMessage::make(text), *road.proxy,
                                                                        settings, &road.proxy->getRegistrations());
        transaction->validateRequest();
        transaction->processRequest();
        if (!transaction->isDone()) {
            (void)transaction.release();
        }
    }
    std::unique_ptr<sipstack::SipMessage> finalAtPhone()
    {
        int tryings = 0;
        return road.phone.receiveSkippingTrying(road.engine.reactor, tryings);
    }
    // The softphone's plain REGISTER as it reaches the registrar over UDP.
    std::unique_ptr<sipstack::SipMessage> registerAtServer(const std::string& branch)
    {
        phoneRegisters(registerOf(road, {}, branch));
        return road.atServer();
    }
    RegistrationTable& table() { return road.proxy->getRegistrations(); }

    ProxyRoad road;
    ProxySettings settings;
};

} // namespace regtest

using regtest::DirectRoad;
using siptest::FakeRegistration;
using siptest::ProxyRoad;
using siptest::TunnelledRoad;

TEST(RegistrationTransaction, ADirectRegisterCarriesThePathTheRouteAndWhatTheClientCanDo)
{
    struct Case {
        const char* name;
        const char* mode;
        bool withPath;
        bool ice;
        UdpNatType nat;
        const char* path; // P: the proxy's port
        const char* require;
        const char* supported;
    };
    const Case cases[] = {
        {"udp", "auto", true, false, OpenInternet, "<sip:127.0.0.1:P;lr>", "foo, Path", "stun"},
        {"tcp with ICE", "tcp", true, true, OpenInternet, "<sip:127.0.0.1:P;transport=tcp;lr>", "foo, Path", "stun"},
        {"no Path, symmetric NAT", "auto", false, false, SymmetricNat, "", "foo", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DirectRoad direct;
        ProxyRoad& road = direct.road;
        // ICE and "tcp" send the REGISTER to the registrar over TCP.
        siptest::TcpSipServer tcp(road.server.port());
        road.start();
        direct.settings.signalingMode = c.mode;
        direct.settings.registerWithPath = c.withPath;
        direct.settings.iceEnabled = c.ice;
        direct.settings.natType = c.nat;
        direct.settings.stunMediaEnabled = true;
        direct.phoneRegisters(regtest::registerOf(road, "Require: foo\r\n", "z9hG4bK-r"));
        const bool overTcp = c.ice || std::string(c.mode) == "tcp";
        const auto forwarded = overTcp ? tcp.receive(road.engine.reactor) : road.atServer();
        ASSERT_NE(forwarded, nullptr);
        std::string path = c.path;
        if (!path.empty()) {
            path.replace(path.find(":P"), 2, ":" + std::to_string(road.proxy->getSipPort()));
        }
        EXPECT_EQ(regtest::joined(forwarded->paths()), path);
        EXPECT_EQ(regtest::joined(forwarded->tokens(sipstack::TokenHeader::Require)), c.require);
        EXPECT_EQ(regtest::joined(forwarded->tokens(sipstack::TokenHeader::Supported)), c.supported);
        EXPECT_EQ(forwarded->routes().front().toString(),
                  "<sip:127.0.0.1:" + std::to_string(road.server.port()) + ";lr;keep-crlf>");
        EXPECT_EQ(forwarded->contacts().front().hasParam("+sip.ice"), c.ice);
    }
}

// The registrar's 200 makes the local registration (at twice the expiry) and tells the client
// the expiry it asked for; the Server header names the server's version.
TEST(RegistrationTransaction, TheRegistrarsOkMakesTheLocalRegistrationAndTheLimitHolds)
{
    DirectRoad direct;
    ProxyRoad& road = direct.road;
    road.start();
    direct.settings.maxUsers = 1;
    direct.phoneRegisters(regtest::registerOf(road, "User-Agent: Soft Phone\r\n", "z9hG4bK-r1"));
    auto forwarded = road.atServer();
    ASSERT_NE(forwarded, nullptr);
    road.server.sendTo(road.proxy->getSipPort(), regtest::okWith(*forwarded, "Tessaron/1.0.0-0001")->encode());
    auto answer = direct.finalAtPhone();
    ASSERT_NE(answer, nullptr);
    ASSERT_EQ(answer->statusCode(), 200);
    EXPECT_EQ(answer->contacts().front().param("expires"), "1200");
    const UdpRegistration* alice = direct.table().get("alice@example.com");
    ASSERT_NE(alice, nullptr);
    EXPECT_NEAR(alice->getTtl(), 2400, 2);
    EXPECT_EQ(alice->getMode(), "UDP");
    EXPECT_EQ(alice->getClientName(), "Soft Phone");
    EXPECT_FALSE(road.proxy->getServerSupportsIce());
    EXPECT_FALSE(road.proxy->getServerSupportsStunTurn());
    EXPECT_TRUE(road.proxy->getRequestMap().isEmpty());

    direct.phoneRegisters(regtest::registerOf(road, {}, "z9hG4bK-r2", "bob"));
    answer = direct.finalAtPhone();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 503);
    EXPECT_EQ(answer->body(), "This proxy is not allowing more than 1 registrations.");

    // A refresh passes the limit; the object stays, its timer starts again.
    direct.phoneRegisters(regtest::registerOf(road, "Expires: 60\r\n", "z9hG4bK-r3"));
    forwarded = road.atServer();
    ASSERT_NE(forwarded, nullptr);
    EXPECT_EQ(forwarded->callId(), "reg-z9hG4bK-r3");
    road.server.sendTo(road.proxy->getSipPort(), regtest::okWith(*forwarded, "Tessaron/a/b")->encode());
    ASSERT_NE(direct.finalAtPhone(), nullptr);
    EXPECT_EQ(direct.table().get("alice@example.com"), alice);
    EXPECT_NEAR(alice->getTtl(), 120, 2);
    EXPECT_FALSE(road.proxy->getServerSupportsIce());

    // An unregistration ends the registration before the registrar answers, whatever it says.
    direct.phoneRegisters(regtest::registerOf(road, "Expires: 0\r\n", "z9hG4bK-r4"));
    EXPECT_TRUE(direct.table().isEmpty());
    forwarded = road.atServer();
    ASSERT_NE(forwarded, nullptr);
    EXPECT_TRUE(forwarded->paths().empty());
    road.serverAnswers(*forwarded, 401);
    answer = direct.finalAtPhone();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 401);
    EXPECT_TRUE(direct.table().isEmpty());
}

namespace regtest {
const char* const BURST_USERS[] = {"u1", "u2", "u3", "u4"};

// The 503 a new user gets past a limit of three, its reason where a softphone shows it.
void expectOverTheLimit(const sipstack::SipMessage* answer)
{
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 503);
    const std::string reason = "This proxy is not allowing more than 3 registrations.";
    EXPECT_EQ(answer->body(), reason);
    ASSERT_TRUE(answer->hasHeader("Warning"));
    const std::string warning = answer->headerValue("Warning");
    EXPECT_EQ(warning.rfind("399 ", 0), 0u) << warning;
    EXPECT_NE(warning.find(" \"" + reason + "\""), std::string::npos) << warning;
}
} // namespace regtest

// Four new users at once, as a softphone with four accounts registers them: the fourth is past
// the limit though none is registered yet. A user already on its way passes again, and a final
// refusal frees its place.
TEST(RegistrationTransaction, ABurstOfNewUsersDirectKeepsTheLimit)
{
    DirectRoad direct;
    ProxyRoad& road = direct.road;
    road.start();
    direct.settings.maxUsers = 3;
    for (const char* user : regtest::BURST_USERS) {
        direct.phoneRegisters(regtest::registerOf(road, {}, std::string("z9hG4bK-") + user, user));
    }
    std::vector<std::unique_ptr<sipstack::SipMessage>> forwarded;
    for (int i = 0; i < 3; ++i) {
        forwarded.push_back(road.atServer());
        ASSERT_NE(forwarded.back(), nullptr);
    }
    EXPECT_EQ(road.atServer(0.2), nullptr) << "a fourth user reached the registrar";
    regtest::expectOverTheLimit(direct.finalAtPhone().get());
    EXPECT_TRUE(direct.table().isEmpty());

    direct.phoneRegisters(regtest::registerOf(road, {}, "z9hG4bK-u1-again", "u1"));
    ASSERT_NE(road.atServer(), nullptr);
    road.serverAnswers(*forwarded[1], 403);
    auto refused = direct.finalAtPhone();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->statusCode(), 403);
    direct.phoneRegisters(regtest::registerOf(road, {}, "z9hG4bK-u4-again", "u4"));
    const auto fourth = road.atServer();
    ASSERT_NE(fourth, nullptr);
    EXPECT_EQ(fourth->from().uri().user(), "u4");
}

TEST(RegistrationTransaction, ABurstOfNewUsersThroughTheTunnelKeepsTheLimit)
{
    TunnelledRoad tunnelled;
    ProxyRoad& road = tunnelled.road;
    ASSERT_EQ(road.engine.config.getMaxUsers(), 3);
    for (const char* user : regtest::BURST_USERS) {
        road.phoneSends(regtest::registerOf(road, {}, std::string("z9hG4bK-") + user, user));
    }
    ASSERT_NE(tunnelled.sentThroughTunnel(3), nullptr);
    regtest::expectOverTheLimit(tunnelled.finalAtPhone().get());
    EXPECT_EQ(tunnelled.tunnel.sent.size(), 3u);

    // One registered, one refused: the fourth now passes.
    const auto first = sipstack::SipMessage::make(tunnelled.tunnel.sent[0].text);
    road.proxy->receiveSip(regtest::okWith(*first, {})->encode());
    FakeRegistration* side = tunnelled.tunnel.registrationOf("u1@example.com");
    ASSERT_NE(side, nullptr);
    side->confirm();
    ASSERT_NE(tunnelled.finalAtPhone(), nullptr);
    road.phoneSends(regtest::registerOf(road, {}, "z9hG4bK-u4-again", "u4"));
    regtest::expectOverTheLimit(tunnelled.finalAtPhone().get());
    const auto second = sipstack::SipMessage::make(tunnelled.tunnel.sent[1].text);
    road.proxy->receiveSip(sipstack::Helper::makeResponse(*second, 403)->encode());
    ASSERT_NE(tunnelled.finalAtPhone(), nullptr);
    road.phoneSends(regtest::registerOf(road, {}, "z9hG4bK-u4-third", "u4"));
    const auto fourth = tunnelled.sentThroughTunnel(4);
    ASSERT_NE(fourth, nullptr);
    EXPECT_EQ(fourth->from().uri().user(), "u4");
}

// Through the tunnel the registrar's 200 reaches the softphone only once the tunnel server has
// the user; a refusal there is the softphone's 500 and leaves no registration.
TEST(RegistrationTransaction, ATunnelledOkWaitsForTheTunnelServer)
{
    TunnelledRoad tunnelled;
    ProxyRoad& road = tunnelled.road;
    (void)road.engine.config.setIceEnabled(true);
    struct Case {
        const char* user;
        const char* refusal; // null: confirmed
    };
    const Case cases[] = {{"alice", nullptr}, {"bob", "Unknown user"}};
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        const std::string userId = std::string(c.user) + "@example.com";
        road.phoneSends(
            regtest::registerOf(road, "User-Agent: Phone;; 1\r\n", std::string("z9hG4bK-") + c.user, c.user));
        const auto forwarded = tunnelled.sentThroughTunnel(sent += 1);
        ASSERT_NE(forwarded, nullptr);
        EXPECT_TRUE(forwarded->contacts().front().hasParam("+sip.ice"));
        EXPECT_TRUE(forwarded->paths().empty());
        // A repeated answer does not pass the tunnel server either.
        for (int i = 0; i < 2; ++i) {
            road.proxy->receiveSip(regtest::okWith(*forwarded, {})->encode());
        }
        FakeRegistration* side = tunnelled.tunnel.registrationOf(userId);
        ASSERT_NE(side, nullptr);
        EXPECT_EQ(side->clientTypes, std::vector<std::string>{"Phone 1"});
        ASSERT_NE(tunnelled.road.proxy->getRegistrations().get(userId), nullptr);
        int tryings = 0;
        EXPECT_EQ(road.phone.receiveSkippingTrying(road.engine.reactor, tryings, 0.2), nullptr)
            << "the 200 went before the tunnel server";
        if (c.refusal == nullptr) {
            side->confirm();
        } else {
            side->refuse(c.refusal);
        }
        const auto answer = tunnelled.finalAtPhone();
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->statusCode(), c.refusal == nullptr ? 200 : 500);
        EXPECT_EQ(answer->body(), c.refusal == nullptr ? "" : c.refusal);
        EXPECT_EQ(tunnelled.road.proxy->getRegistrations().get(userId) != nullptr, c.refusal == nullptr);
        EXPECT_TRUE(road.proxy->getRequestMap().isEmpty());
    }
    EXPECT_TRUE(tunnelled.road.proxy->getRegistrations().hasTunneledRegistrations());
}

TEST(RegistrationTransaction, ATunnelledRegisterTheProxyCannotTakeIsRefused)
{
    TunnelledRoad tunnelled;
    ProxyRoad& road = tunnelled.road;
    struct Case {
        const char* name;
        std::string text;
        int code;
    };
    std::string allContacts = regtest::registerOf(road, "Expires: 60\r\n", "z9hG4bK-star");
    allContacts.replace(allContacts.find("<sip:alice@" + road.phone.hostPort() + ">"),
                        12 + road.phone.hostPort().size(), "*");
    const Case cases[] = {
        {"all contacts", allContacts, 484},
        {"a user id with the frame separator", regtest::registerOf(road, {}, "z9hG4bK-sep", "a;;b"), 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        road.phoneSends(c.text);
        const auto answer = tunnelled.finalAtPhone();
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->statusCode(), c.code);
    }
    EXPECT_TRUE(tunnelled.tunnel.sent.empty());
    EXPECT_TRUE(road.proxy->getRequestMap().isEmpty());

    // No tunnel-side registration to be had: the registrar's 200 is the softphone's 500.
    tunnelled.tunnel.refuseRegistrations = true;
    road.phoneSends(regtest::registerOf(road, {}, "z9hG4bK-none"));
    const auto forwarded = tunnelled.sentThroughTunnel(1);
    ASSERT_NE(forwarded, nullptr);
    road.proxy->receiveSip(regtest::okWith(*forwarded, {})->encode());
    const auto answer = tunnelled.finalAtPhone();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 500);
    EXPECT_EQ(answer->body(), "Got no registration from tunnel system!");
    EXPECT_TRUE(tunnelled.road.proxy->getRegistrations().isEmpty());
}

// An unregistration through the tunnel ends the registration on the registrar's answer, a
// challenge included; the tunnel server then hears the user is gone.
TEST(RegistrationTransaction, ATunnelledUnregistrationEndsOnAnyAnswer)
{
    TunnelledRoad tunnelled;
    ProxyRoad& road = tunnelled.road;
    road.phoneSends(regtest::registerOf(road, {}, "z9hG4bK-on"));
    auto forwarded = tunnelled.sentThroughTunnel(1);
    ASSERT_NE(forwarded, nullptr);
    road.proxy->receiveSip(regtest::okWith(*forwarded, {})->encode());
    FakeRegistration* side = tunnelled.tunnel.registrationOf("alice@example.com");
    ASSERT_NE(side, nullptr);
    side->confirm();
    ASSERT_NE(tunnelled.finalAtPhone(), nullptr);

    road.phoneSends(regtest::registerOf(road, "Expires: 0\r\n", "z9hG4bK-off"));
    forwarded = tunnelled.sentThroughTunnel(2);
    ASSERT_NE(forwarded, nullptr);
    EXPECT_NE(tunnelled.road.proxy->getRegistrations().get("alice@example.com"), nullptr);
    road.proxy->receiveSip(sipstack::Helper::makeResponse(*forwarded, 401)->encode());
    const auto answer = tunnelled.finalAtPhone();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 401);
    EXPECT_TRUE(tunnelled.road.proxy->getRegistrations().isEmpty());
    ASSERT_NE(side->unregisterHandler, nullptr);
    side->confirmUnregistration();
}

// The registrar hears a CRLF pair at the configured interval on the road each user registered
// by: over UDP for a UDP registration, on the open connection for a TCP one.
TEST(RegistrationTransaction, KeepAlivesReachTheRegistrarOnTheRoadOfTheRegistration)
{
    for (const bool overTcp : {false, true}) {
        SCOPED_TRACE(overTcp ? "tcp" : "udp");
        DirectRoad direct;
        ProxyRoad& road = direct.road;
        siptest::TcpSipServer tcp(road.server.port());
        (void)road.engine.config.setKeepAliveIntervalForSip(1);
        road.start();
        direct.settings.signalingMode = overTcp ? "tcp" : "udp";
        direct.phoneRegisters(regtest::registerOf(road, {}, "z9hG4bK-k"));
        const auto forwarded = overTcp ? tcp.receive(road.engine.reactor) : road.atServer();
        ASSERT_NE(forwarded, nullptr);
        const std::string ok = regtest::okWith(*forwarded, {})->encode();
        if (overTcp) {
            tcp.send(ok);
        } else {
            road.server.sendTo(road.proxy->getSipPort(), ok);
        }
        const auto answer = direct.finalAtPhone();
        ASSERT_NE(answer, nullptr);
        ASSERT_EQ(direct.table().get("alice@example.com")->getMode(), overTcp ? "TCP" : "UDP");

        auto pairArrives = [&] {
            return overTcp ? tcp.receiveUntil(road.engine.reactor, "\r\n\r\n", 3.0)
                           : road.server.receiveRaw(road.engine.reactor, 3.0) == "\r\n\r\n";
        };
        ASSERT_TRUE(pairArrives());
        const auto first = std::chrono::steady_clock::now();
        ASSERT_TRUE(pairArrives());
        EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(500));
    }
}

// Once registered, a user's INVITE is passed on rather than refused, and a request from the
// server for the user reaches the registered contact.
TEST(RegistrationTransaction, ARegisteredUserIsFoundBothWays)
{
    DirectRoad direct;
    ProxyRoad& road = direct.road;
    road.start();
    const auto forwarded = direct.registerAtServer("z9hG4bK-f1");
    ASSERT_NE(forwarded, nullptr);
    road.server.sendTo(road.proxy->getSipPort(), regtest::okWith(*forwarded, {})->encode());
    ASSERT_NE(direct.finalAtPhone(), nullptr);
    ASSERT_NE(direct.table().get("alice@example.com"), nullptr);

    road.phoneSends(road.request("INVITE", {}, "z9hG4bK-f2", "f2"));
    const auto invite = road.atServer();
    ASSERT_NE(invite, nullptr);
    EXPECT_EQ(invite->methodName(), "INVITE");

    road.server.sendTo(
        road.proxy->getSipPort(),
        "MESSAGE sip:alice@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(road.server.port()) +
            ";branch=z9hG4bK-f3\r\nFrom: <sip:bob@example.com>;tag=b\r\nTo: <sip:alice@example.com>\r\n"
            "Call-ID: f3\r\nCSeq: 1 MESSAGE\r\nContent-Length: 0\r\n\r\n");
    // The INVITE's 100 Trying may come first.
    std::unique_ptr<sipstack::SipMessage> atPhone;
    do {
        atPhone = road.atPhone();
    } while (atPhone != nullptr && atPhone->isResponse());
    ASSERT_NE(atPhone, nullptr);
    EXPECT_EQ(atPhone->methodName(), "MESSAGE");
    EXPECT_EQ(atPhone->requestUri().toString(), "sip:alice@" + road.phone.hostPort());
}

// Whatever expiry the registrar writes, the softphone hears its answer and the local
// registration runs for twice what can be read of it.
TEST(RegistrationTransaction, TheRegistrarsExpiryIsReadSafely)
{
    struct Case {
        const char* name;
        const char* expires;
        long ttl;
    };
    const Case cases[] = {
        {"more than half the range of int", "2000000000", 4000000000L},
        {"the most SIP allows", "4294967295", 2L * std::numeric_limits<int>::max()},
        {"no number", "soon", 2400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DirectRoad direct;
        ProxyRoad& road = direct.road;
        road.start();
        const auto forwarded = direct.registerAtServer("z9hG4bK-x");
        ASSERT_NE(forwarded, nullptr);
        std::unique_ptr<sipstack::SipMessage> ok = regtest::okWith(*forwarded, {});
        ok->setHeader("Expires", c.expires);
        road.server.sendTo(road.proxy->getSipPort(), ok->encode());
        const auto answer = direct.finalAtPhone();
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->statusCode(), 200);
        EXPECT_TRUE(road.proxy->getRequestMap().isEmpty());
        // A timer that wrapped around would end the registration on the next passes.
        testsupport::runFor(road.engine.reactor, 0.05);
        const UdpRegistration* alice = direct.table().get("alice@example.com");
        ASSERT_NE(alice, nullptr);
        EXPECT_NEAR(alice->getTtl(), c.ttl, 2);
    }
}
