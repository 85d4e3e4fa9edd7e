// The dispatcher on a real road: a softphone and the service's SIP server played by hand over
// UDP (and TCP) on loopback around a started proxy, and a fake control tunnel where the road goes
// through it.

#include "sdk/core/ConnectError.h"
#include "sip/Md5Hex.h"
#include "sip/ProxyRoad.h"
#include "sip/RequestMap.h"
#include "sip/SipProxyTransaction.h"
#include "sip/SipUtils.h"
#include "sip/TcpSipServer.h"
#include "sip/TunnelProxyTransaction.h"
#include "sip/TunnelledRoad.h"
#include "sipstack/ParseError.h"
#include "sipstack/SipStack.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"
#include "tunnel/TunnelMsgUtil.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>

namespace dispatchtest {

using siptest::FakeControlTunnel;
using siptest::ProxyRoad;

using siptest::md5Hex;

std::string ownRecordRoute(const ProxyRoad& road)
{
    return "<sip:127.0.0.1:" + std::to_string(road.proxy->getSipPort()) + ";lr>";
}

// The first message at the server once the phone's marker OPTIONS has been sent: whatever the
// proxy forwarded before it arrives first.
std::unique_ptr<sipstack::SipMessage> nextAtServerAfterMarker(ProxyRoad& road)
{
    road.phoneSends(road.request("OPTIONS", {}, "z9hG4bK-marker", "marker"));
    return road.atServer();
}

} // namespace dispatchtest

using dispatchtest::FakeControlTunnel;
using dispatchtest::ProxyRoad;

TEST(CProxyDispatch, AnOptionsCrossesWithTheProxysViaAndItsAnswerComesBackWithoutIt)
{
    ProxyRoad road;
    road.start();
    road.phoneSends(road.request("OPTIONS", "com.tessaron.RelayHost: 10.1.1.1\r\n"));
    const auto forwarded = road.atServer();
    ASSERT_NE(forwarded, nullptr);
    const std::vector<sipstack::Via> vias = forwarded->vias();
    ASSERT_EQ(vias.size(), 2u);
    EXPECT_EQ(vias[0].sentHost() + ":" + std::to_string(vias[0].sentPort()),
              "127.0.0.1:" + std::to_string(road.proxy->getSipPort()));
    EXPECT_EQ(vias[0].branch(), "z9hG4bK-vdc-" + dispatchtest::md5Hex("z9hG4bK-phone-1@" + road.phone.hostPort()));
    EXPECT_EQ(vias[1].branch(), "z9hG4bK-phone-1");
    EXPECT_EQ(forwarded->maxForwards(), 69);
    EXPECT_TRUE(forwarded->recordRoutes().empty());
    EXPECT_FALSE(forwarded->hasHeader("com.tessaron.RelayHost"));
    EXPECT_NE(road.proxy->getDump().find("Request in process: RequestMap: z9hG4bK"), std::string::npos);

    road.serverAnswers(*forwarded, 200);
    int tryings = 0;
    const auto answer = road.phone.receiveSkippingTrying(road.engine.reactor, tryings);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 200);
    EXPECT_EQ(tryings, 1);
    ASSERT_EQ(answer->vias().size(), 1u);
    EXPECT_EQ(answer->topVia().branch(), "z9hG4bK-phone-1");
    EXPECT_TRUE(road.proxy->getRequestMap().isEmpty());
}

TEST(CProxyDispatch, MaxForwardsAndRecordRouteFollowTheMethod)
{
    struct Case {
        const char* method;
        const char* extra;
        int maxForwards;
        bool recordRoute;
    };
    const Case cases[] = {
        {"SUBSCRIBE", "Max-Forwards: 5\r\nEvent: presence\r\n", 4, true},
        {"NOTIFY", "Event: presence\r\nSubscription-State: active\r\n", 69, true},
        {"MESSAGE", "Max-Forwards: 1\r\n", 0, false},
        {"INFO", "Max-Forwards: 70\r\n", 69, false},
    };
    ProxyRoad road;
    road.start();
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        const std::string id = std::to_string(++row);
        road.phoneSends(road.request(c.method, c.extra, "z9hG4bK-row" + id, "row" + id));
        const auto forwarded = road.atServer();
        ASSERT_NE(forwarded, nullptr);
        EXPECT_EQ(forwarded->maxForwards(), c.maxForwards);
        const std::vector<sipstack::NameAddr> recordRoutes = forwarded->recordRoutes();
        EXPECT_EQ(recordRoutes.size(), c.recordRoute ? 1u : 0u);
        if (c.recordRoute && !recordRoutes.empty()) {
            EXPECT_EQ(recordRoutes.front().toString(), dispatchtest::ownRecordRoute(road));
        }
    }
}

// The proxy's checks answer the softphone; what passes them is forwarded.
TEST(CProxyDispatch, ValidationAnswersWhatAProxyMustRefuse)
{
    struct Case {
        const char* name;
        const char* requestUri;
        const char* extra;
        int answer; // 0: forwarded
        const char* unsupported;
    };
    const Case cases[] = {
        {"sips", "sips:bob@example.com", "", 416, nullptr},
        {"no hops left", "sip:bob@example.com", "Max-Forwards: 0\r\n", 483, nullptr},
        {"unsupported extension", "sip:bob@example.com", "Proxy-Require: path, foo\r\n", 420, "foo"},
        {"supported extensions", "sip:bob@example.com", "Proxy-Require: Path, ms-benotify\r\n", 0, nullptr},
        {"tel", "tel:+4912345", "", 0, nullptr},
    };
    ProxyRoad road;
    road.start();
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::to_string(++row);
        road.phoneSends(road.request("MESSAGE", c.extra, "z9hG4bK-v" + id, "v" + id, c.requestUri));
        if (c.answer == 0) {
            const auto forwarded = road.atServer();
            ASSERT_NE(forwarded, nullptr);
            EXPECT_EQ(forwarded->callId(), "v" + id);
            continue;
        }
        const auto answer = road.atPhone();
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->statusCode(), c.answer);
        EXPECT_EQ(answer->hasToken(sipstack::TokenHeader::Unsupported, c.unsupported ? c.unsupported : "-"),
                  c.unsupported != nullptr);
    }
}

TEST(CProxyDispatch, ACancelWithoutTransactionIsAnswered481AndAnAckIsForwarded)
{
    ProxyRoad road;
    road.start();
    road.phoneSends(road.request("CANCEL", "Proxy-Require: foo\r\n"));
    const auto answer = road.atPhone();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 481);

    road.phoneSends(road.request("ACK", "Proxy-Require: foo\r\n", "z9hG4bK-ack", "ack"));
    const auto ack = road.atServer();
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->methodName(), "ACK");
    EXPECT_EQ(ack->vias().size(), 2u);
    EXPECT_NE(ack->topVia().branch(), "z9hG4bK-vdc-" + dispatchtest::md5Hex("z9hG4bK-ack@" + road.phone.hostPort()));
    EXPECT_TRUE(road.proxy->getRequestMap().isEmpty());
}

// With no registration an INVITE is refused; the softphone's ACK of that refusal ends at the
// stack and is never forwarded.
TEST(CProxyDispatch, AnInviteForNobodyIs404AndItsAckGoesNowhere)
{
    testsupport::TraceCapture log("SIP", "DEBUG");
    ProxyRoad road;
    road.start();
    road.phoneSends(road.request("INVITE", {}, "z9hG4bK-inv", "inv"));
    const auto answer = road.atPhone();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 404);
    EXPECT_EQ(answer->body(), "bob@example.com is not registered.");
    EXPECT_EQ(answer->contentType(), "text/plain");

    std::string ack = road.request("ACK", {}, "z9hG4bK-inv", "inv");
    ack.replace(ack.find("To: <sip:bob@example.com>"), 25, "To: " + answer->to().toString());
    road.phoneSends(ack);
    const auto first = dispatchtest::nextAtServerAfterMarker(road);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->callId(), "marker");
    EXPECT_TRUE(log.contains("ACK of a failure answer absorbed by the stack, not forwarded"));
}

TEST(CProxyDispatch, ResponsesWithoutTransactionGoStatelessly)
{
    testsupport::TraceCapture log("SIP", "WARNING");
    ProxyRoad road;
    road.start();
    const std::string ownVia =
        "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(road.proxy->getSipPort()) + ";branch=z9hG4bK-lost\r\n";
    const std::string rest = "From: <sip:a@b>;tag=1\r\nTo: <sip:b@c>;tag=2\r\nCall-ID: stray\r\n";
    road.server.sendTo(road.proxy->getSipPort(),
                       "SIP/2.0 200 OK\r\n" + ownVia + rest + "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(testsupport::runUntil(road.engine.reactor, [&] {
        return log.contains("Response has no Via (other than me)?! Have no idea of where to send");
    }));
    // A CANCEL's answer without its transaction stays here: the proxy answered the phone's CANCEL
    // itself.
    road.server.sendTo(road.proxy->getSipPort(), "SIP/2.0 200 OK\r\n" + ownVia + "Via: SIP/2.0/UDP " +
                                                     road.phone.hostPort() + ";branch=z9hG4bK-c\r\n" + rest +
                                                     "CSeq: 1 CANCEL\r\nContent-Length: 0\r\n\r\n");
    road.server.sendTo(road.proxy->getSipPort(), "SIP/2.0 200 OK\r\n" + ownVia + "Via: SIP/2.0/UDP " +
                                                     road.phone.hostPort() + ";branch=z9hG4bK-p\r\n" + rest +
                                                     "CSeq: 1 MESSAGE\r\nContent-Length: 0\r\n\r\n");
    const auto passed = road.atPhone();
    ASSERT_NE(passed, nullptr);
    EXPECT_EQ(passed->vias().size(), 1u);
    EXPECT_EQ(passed->topVia().branch(), "z9hG4bK-p");
    EXPECT_EQ(road.atPhone(0.3), nullptr);

    // The proxy's Via by its branch, whatever address it names.
    road.server.sendTo(road.proxy->getSipPort(),
                       "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.9:5070;branch=z9hG4bK-vdc-0a1b\r\nVia: SIP/2.0/UDP " +
                           road.phone.hostPort() + ";branch=z9hG4bK-q\r\n" + rest +
                           "CSeq: 2 MESSAGE\r\nContent-Length: 0\r\n\r\n");
    const auto marked = road.atPhone();
    ASSERT_NE(marked, nullptr);
    EXPECT_EQ(marked->vias().size(), 1u);
    EXPECT_EQ(marked->topVia().branch(), "z9hG4bK-q");
}

// A stranger's Via whose received and rport name the proxy's own port: sent there, the response
// would come back to be sent again, for ever. It is seen once.
TEST(CProxyDispatch, AResponseViaTheProxysOwnAddressIsNotSentToItself)
{
    testsupport::TraceCapture log("SIP", "DEBUG");
    ProxyRoad road;
    road.start();
    const std::string looping = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 192.0.2.1:5999;branch=z9hG4bK-loop;received=127.0.0.1;rport=" +
                                std::to_string(road.proxy->getSipPort()) +
                                "\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:b@c>;tag=2\r\nCall-ID: self-loop\r\n"
                                "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    road.server.sendTo(road.proxy->getSipPort(), looping);
    ASSERT_TRUE(testsupport::runUntil(road.engine.reactor, [&] { return log.count("Call-ID: self-loop") >= 1; }));
    testsupport::runFor(road.engine.reactor, 0.3);
    EXPECT_EQ(log.count("Got SIP message from stack"), 1) << log.count("Call-ID: self-loop");
}

// A header the stack hands up unread and the handler cannot read: 400 with the reason, the
// handler and its request go once (ASan watches).
TEST(CProxyDispatch, AParseErrorInsideAHandlerIsAnswered400)
{
    testsupport::TraceCapture log("SIP", "SEVERE");
    ProxyRoad road;
    road.start();
    road.phoneSends(road.request("MESSAGE", "Max-Forwards: lots\r\n"));
    const auto answer = road.atPhone();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 400);
    EXPECT_FALSE(answer->body().empty());
    EXPECT_TRUE(log.contains("Trouble handling a message! Rejecing MESSAGE sip:bob@example.com"));
    EXPECT_TRUE(road.proxy->getRequestMap().isEmpty());
}

// The stack records where a request really came from: a sender on 127.0.0.2 is another host,
// whatever its Via claims, while this host's own address passes. The server is on 127.0.0.1.
TEST(CProxyDispatch, OnlyLocalSendersAreAcceptedAsTheStackRecordedThem)
{
    testsupport::TraceCapture log("SIP", "WARNING");
    ProxyRoad road("127.0.0.2");
    (void)road.engine.config.setOnlyAcceptSipFromLocalHost(true);
    road.start();
    std::string claimed = road.request("OPTIONS", {}, "z9hG4bK-claimed", "claimed");
    claimed.replace(claimed.find(road.phone.hostPort()), road.phone.hostPort().size(), "127.0.0.1:5060");
    road.phoneSends(claimed);
    ASSERT_TRUE(testsupport::runUntil(road.engine.reactor, [&] {
        return log.contains("Ignoring message not from local or proxyserver: SipReq: OPTIONS sip:bob@example.com");
    }));
    EXPECT_EQ(road.server.receive(road.engine.reactor, 0.3), nullptr);

    struct Case {
        const char* via;
        bool refused;
    };
    const Case cases[] = {
        {"127.0.0.1:5060;received=192.0.2.7", true},  {"192.0.2.7:5060", true},
        {"192.0.2.7:5060;received=127.0.0.2", true},  {"127.0.0.2:5060", true},
        {"192.0.2.7:5060;received=127.0.0.1", false}, {"localhost:5060", false},
    };
    for (const Case& c : cases) {
        const auto message = sipstack::SipMessage::make(
            "OPTIONS sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP " + std::string(c.via) +
            ";branch=z9hG4bK-o\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:b@c>\r\nCall-ID: o\r\nCSeq: 1 OPTIONS\r\n"
            "Content-Length: 0\r\n\r\n");
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(road.proxy->notFromLocalHostOrZrv(*message), c.refused) << c.via;
    }
}

TEST(CProxyDispatch, ThroughTheTunnelEveryAnswerGoesBackTheWayItsRequestCame)
{
    ProxyRoad road;
    road.start();
    FakeControlTunnel tunnel("127.0.0.1:" + std::to_string(road.server.port()));
    road.proxy->tunnelIsUp(&tunnel);
    testsupport::TraceCapture log("SIP", "SEVERE");
    const std::string fromServer = "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(road.server.port()) +
                                   ";branch=z9hG4bK-srv\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:carol@example.com>\r\n"
                                   "CSeq: 1 MESSAGE\r\nContent-Length: 0\r\n\r\n";
    struct Case {
        const char* name;
        std::string text;
        int answer;
    };
    const Case cases[] = {
        {"no Via",
         "MESSAGE sip:carol@example.com SIP/2.0\r\nFrom: <sip:a@b>;tag=1\r\nTo: <sip:carol@example.com>\r\n"
         "Call-ID: t1\r\nCSeq: 1 MESSAGE\r\nContent-Length: 0\r\n\r\n",
         400},
        {"no hops", "MESSAGE sip:carol@example.com SIP/2.0\r\nMax-Forwards: 0\r\nCall-ID: t2\r\n" + fromServer, 483},
        {"nobody registered", "MESSAGE sip:carol@example.com SIP/2.0\r\nCall-ID: t3\r\n" + fromServer, 480},
        // Nothing to answer with: dropped with a log line.
        {"no From",
         "MESSAGE sip:carol@example.com SIP/2.0\r\nTo: <sip:carol@example.com>\r\nCall-ID: t4\r\n"
         "CSeq: 1 MESSAGE\r\nContent-Length: 0\r\n\r\n",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tunnel.sent.clear();
        road.proxy->receiveSip(c.text);
        if (c.answer == 0) {
            EXPECT_TRUE(tunnel.sent.empty());
            EXPECT_TRUE(log.contains("Failed to reject SIP message due error, ignoring SipReq: MESSAGE"));
            continue;
        }
        ASSERT_EQ(tunnel.sent.size(), 1u);
        const auto answer = sipstack::SipMessage::make(tunnel.sent[0].text);
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->statusCode(), c.answer);
    }

    tunnel.sent.clear();
    road.phoneSends(road.request("OPTIONS", "com.tessaron.TunnelUser: alice\r\n"));
    ASSERT_TRUE(testsupport::runUntil(road.engine.reactor, [&] { return !tunnel.sent.empty(); }));
    const auto forwarded = sipstack::SipMessage::make(tunnel.sent[0].text);
    ASSERT_NE(forwarded, nullptr);
    EXPECT_EQ(tunnel.sent[0].callId, "call-1");
    EXPECT_FALSE(forwarded->hasHeader("com.tessaron.TunnelUser"));
    EXPECT_EQ(forwarded->topVia().sentPort(), road.proxy->getSipPort());
    road.proxy->receiveSip(sipstack::Helper::makeResponse(*forwarded, 200)->encode());
    int tryings = 0;
    const auto answer = road.phone.receiveSkippingTrying(road.engine.reactor, tryings);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 200);
    EXPECT_EQ(answer->vias().size(), 1u);
    EXPECT_EQ(tryings, 1);
    road.proxy->stop();
}

// The stack's timers do not watch the tunnel road: the proxy ends the transaction itself. A
// ringing INVITE waits far longer for its final answer, while a request opened after it meets
// the answer timer.
TEST(CProxyDispatch, ATunnelledRequestWithoutFinalAnswerIsAnswered408UnlessAnInviteRings)
{
    ProxyRoad road;
    road.proxy->setTransactionTimeouts(5.0, 0.2);
    road.start();
    FakeControlTunnel tunnel("127.0.0.1:" + std::to_string(road.server.port()));
    road.proxy->tunnelIsUp(&tunnel);
    ProxySettings settings;
    settings.tunnelAnswerSeconds = 0.2;
    // Made by hand: the registration table knows nobody, and the dispatcher refuses INVITEs to them.
    auto* invite = new TunnelProxyTransaction(sipstack::SipMessage::make(road.request("INVITE", {}, "z9hG4bK-i", "i")),
                                              *road.proxy, settings, nullptr, false);
    invite->processRequest();
    ASSERT_EQ(tunnel.sent.size(), 1u);
    const auto forwarded = sipstack::SipMessage::make(tunnel.sent[0].text);
    ASSERT_NE(forwarded, nullptr);
    road.proxy->receiveSip(sipstack::Helper::makeResponse(*forwarded, 180)->encode());

    road.phoneSends(road.request("MESSAGE", {}, "z9hG4bK-m", "m"));
    std::vector<std::unique_ptr<sipstack::SipMessage>> atPhone;
    ASSERT_TRUE(testsupport::runUntil(road.engine.reactor, [&] {
        if (auto message = road.phone.receive(road.engine.reactor, 0.01)) {
            atPhone.push_back(std::move(message));
        }
        return !atPhone.empty() && atPhone.back()->statusCode() == 408;
    }));
    EXPECT_EQ(atPhone.back()->callId(), "m");
    for (const auto& message : atPhone) {
        EXPECT_FALSE(message->callId() == "i" && message->statusCode() >= 200) << message->statusCode();
    }
    EXPECT_EQ(road.proxy->getRequestMap().size(), 1u); // the INVITE, deleted with the map
    road.proxy->stop();
}

namespace dispatchtest {
// The room a tunnel frame leaves for SIP text with this Call-ID.
std::size_t tunnelRoom(const std::string& callId)
{
    return TunnelMsgUtil::MAX_PAYLOAD - TunnelMsgUtil::sipRequestPayload(callId, std::string()).size();
}
} // namespace dispatchtest

// What cannot go into one tunnel frame does not go: a request is answered 513 and nothing of it
// enters the tunnel, a request that fills the frame exactly still goes; an answer is dropped with
// a line naming its Call-ID.
TEST(CProxyDispatch, WhatCannotGoIntoOneTunnelFrameIsRefusedBeforeItIsSent)
{
    testsupport::TraceCapture log("SIP", "SEVERE");
    siptest::TunnelledRoad tunnelled;
    ProxyRoad& road = tunnelled.road;
    FakeControlTunnel& tunnel = tunnelled.tunnel;
    // Equal lengths of branch, Call-ID and Content-Length: the forwarded text grows with the body.
    const auto message = [&road](char id, std::size_t body) {
        return road.request("MESSAGE", {}, std::string("z9hG4bK-big-") + id, std::string("big-") + id,
                            "sip:bob@example.com", std::string(body, 'b'));
    };
    const auto finalAnswer = [&tunnelled](std::size_t count) {
        auto forwarded = tunnelled.sentThroughTunnel(count);
        if (forwarded != nullptr)
            tunnelled.road.proxy->receiveSip(sipstack::Helper::makeResponse(*forwarded, 200)->encode());
        return tunnelled.finalAtPhone();
    };
    const std::size_t probeBody = 10000;
    road.phoneSends(message('a', probeBody));
    ASSERT_EQ(finalAnswer(1)->statusCode(), 200);
    const std::size_t fills = probeBody + dispatchtest::tunnelRoom("big-a") - tunnel.sent[0].text.size();

    road.phoneSends(message('b', fills));
    auto answer = finalAnswer(2);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 200);
    EXPECT_EQ(tunnel.sent[1].text.size(), dispatchtest::tunnelRoom("big-b"));

    road.phoneSends(message('c', fills + 1));
    answer = tunnelled.finalAtPhone();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 513);
    EXPECT_EQ(answer->callId(), "big-c");
    EXPECT_EQ(tunnel.sent.size(), 2u);
    EXPECT_TRUE(road.proxy->getRequestMap().isEmpty()) << road.proxy->getRequestMap().toString();

    // An answer reaches the proxy over TCP alone at that size: handed over here.
    auto fitting = sipstack::Helper::makeResponse(*sipstack::SipMessage::make(message('d', 0)), 200);
    fitting->setTextBody(std::string(probeBody, 'r'));
    const std::size_t fillingBody = probeBody + dispatchtest::tunnelRoom("big-d") - SipUtils::toString(*fitting).size();
    fitting->setTextBody(std::string(fillingBody, 'r'));
    road.proxy->sendToTunnel(*fitting);
    ASSERT_EQ(tunnel.sent.size(), 3u);
    EXPECT_EQ(tunnel.sent[2].text.size(), dispatchtest::tunnelRoom("big-d"));
    fitting->setTextBody(std::string(fillingBody + 1, 'r'));
    road.proxy->sendToTunnel(*fitting);
    EXPECT_EQ(tunnel.sent.size(), 3u);
    EXPECT_TRUE(log.contains("Too large for a tunnel frame")) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains("Call-ID big-d"));
}

// Without STUN's word on UDP the tunnel is needed: a REGISTER waits for it.
TEST(CProxyDispatch, ARegisterWaitsForTheTunnelAndIsRefusedWhenItFails)
{
    ProxyRoad road;
    road.proxy->setTransactionTimeouts(0.2, 32.0);
    road.start();
    road.phoneSends(road.request("REGISTER", {}, "z9hG4bK-r1", "r1", "sip:example.com"));
    int tryings = 0;
    auto answer = road.phone.receiveSkippingTrying(road.engine.reactor, tryings);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(tryings, 1);
    EXPECT_EQ(answer->statusCode(), 500);
    EXPECT_EQ(answer->body(), "Failed to establish control tunnel.");
    EXPECT_EQ(road.proxy->heldRequestCount(), 0u);

    road.proxy->setTransactionTimeouts(5.0, 32.0);
    road.phoneSends(road.request("REGISTER", {}, "z9hG4bK-r2", "r2", "sip:example.com"));
    ASSERT_TRUE(testsupport::runUntil(road.engine.reactor, [&] { return road.proxy->heldRequestCount() == 1; }));
    FakeControlTunnel tunnel("127.0.0.1:" + std::to_string(road.server.port()));
    road.proxy->tunnelIsUp(&tunnel);
    EXPECT_EQ(road.proxy->heldRequestCount(), 0u);
    ASSERT_EQ(tunnel.sent.size(), 1u);
    EXPECT_NE(tunnel.sent[0].text.rfind("REGISTER sip:example.com", 0), std::string::npos);

    road.proxy->tunnelIsDown(&tunnel, ConnectError::UNKNOWN);
    road.phoneSends(road.request("REGISTER", {}, "z9hG4bK-r3", "r3", "sip:example.com"));
    answer = road.phone.receiveSkippingTrying(road.engine.reactor, tryings);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 503);
    road.proxy->stop();
}

// In "auto" a request too large for a datagram goes over TCP; a server not listening there
// gets it once more over UDP, and a 503 to that retry reaches the softphone.
TEST(CProxyDispatch, ALargeRequestGoesOverTcpAndFallsBackToUdpOnce)
{
    const std::string body(1400, 'x');
    {
        ProxyRoad road;
        siptest::TcpSipServer tcp(road.server.port());
        ASSERT_TRUE(tcp.listening());
        testsupport::TraceCapture log("SIP", "INFO");
        road.start();
        road.phoneSends(road.request("MESSAGE", {}, "z9hG4bK-big", "big", "sip:bob@example.com", body));
        const auto forwarded = tcp.receive(road.engine.reactor);
        ASSERT_NE(forwarded, nullptr);
        EXPECT_EQ(forwarded->topVia().transport(), "TCP");
        EXPECT_TRUE(log.contains("exceeds max UDP packet size of 1300, must send on TCP for "));
        EXPECT_TRUE(
            log.contains("Sending msg to sip:127.0.0.1:" + std::to_string(road.server.port()) + ";transport=tcp :"));
    }
    ProxyRoad road;
    road.start();
    road.phoneSends(road.request("MESSAGE", {}, "z9hG4bK-big", "big", "sip:bob@example.com", body));
    const auto retried = road.atServer();
    ASSERT_NE(retried, nullptr);
    EXPECT_EQ(retried->topVia().transport(), "UDP");
    road.serverAnswers(*retried, 503);
    int tryings = 0;
    const auto answer = road.phone.receiveSkippingTrying(road.engine.reactor, tryings);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 503);
    const auto next = dispatchtest::nextAtServerAfterMarker(road);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->callId(), "marker");
}

// In mode "tcp" every request to the server goes over TCP, and a failed connection is the
// softphone's answer: there is no UDP to fall back to.
TEST(CProxyDispatch, InTcpModeAFailedConnectionIsAnswered503)
{
    testsupport::TraceCapture log("SIP", "INFO");
    ProxyRoad road;
    (void)road.engine.config.setSignalingMode("tcp");
    road.start();
    road.phoneSends(road.request("OPTIONS"));
    int tryings = 0;
    const auto answer = road.phone.receiveSkippingTrying(road.engine.reactor, tryings);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 503);
    EXPECT_TRUE(log.contains(";transport=tcp :"));
    EXPECT_FALSE(log.contains("must fallback to UDP"));
}

// Whether a request came from the server is the stack's word on its sender, not the Via the
// sender wrote: a stranger claiming the server's address is not routed to its request-URI.
TEST(CProxyDispatch, ARequestWithTheServersViaFromElsewhereGoesToTheServer)
{
    ProxyRoad road("127.0.0.2");
    road.start();
    siptest::UdpSipPeer victim("127.0.0.3");
    std::string forged = road.request("MESSAGE", {}, "z9hG4bK-forged", "forged",
                                      "sip:victim@127.0.0.3:" + std::to_string(victim.port()));
    forged.replace(forged.find(road.phone.hostPort()), road.phone.hostPort().size(),
                   "127.0.0.1:" + std::to_string(road.server.port()));
    forged.replace(forged.find(";rport"), 6, "");
    road.phoneSends(forged);
    const auto forwarded = road.atServer();
    ASSERT_NE(forwarded, nullptr);
    EXPECT_EQ(forwarded->callId(), "forged");
}

namespace dispatchtest {
// A control byte in a log line other than the line breaks the code itself writes.
bool holdsRawControlByte(const std::string& line)
{
    return std::any_of(line.begin(), line.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\r' && c != '\n') || byte == 0x7f;
    });
}
} // namespace dispatchtest

// Header values are the sender's text: what the proxy logs of them is escaped, on every road.
TEST(CProxyDispatch, PeerTextInLogLinesIsEscaped)
{
    testsupport::TraceCapture log("SIP", "DEBUG");
    ProxyRoad road;
    road.start();
    const std::string branch = "z9hG4bK-\x1b[31m";
    road.phoneSends(road.request("MESSAGE", "Proxy-Require: fo\x1bo\r\n", branch, "c1"));
    ASSERT_NE(road.atPhone(), nullptr);
    road.phoneSends(road.request("MESSAGE", "Max-Forwards: \x1b\r\n", branch + "2", "c2"));
    ASSERT_NE(road.atPhone(), nullptr);
    road.phoneSends(road.request("ACK", {}, branch + "3", "c3"));
    ASSERT_NE(road.atServer(), nullptr);
    FakeControlTunnel tunnel("127.0.0.1:" + std::to_string(road.server.port()));
    road.proxy->tunnelIsUp(&tunnel);
    road.phoneSends(road.request("OPTIONS", {}, branch + "4", "c\x1b"));
    ASSERT_TRUE(testsupport::runUntil(road.engine.reactor, [&] { return !tunnel.sent.empty(); }));
    EXPECT_NE(tunnel.sent[0].text.find("Call-ID: c\x1b"), std::string::npos);
    EXPECT_TRUE(log.contains("Sending msg with callID c"));
    for (const std::string& line : log.lines()) {
        EXPECT_FALSE(dispatchtest::holdsRawControlByte(line)) << line;
    }
    road.proxy->stop();
}

// No hops left: a CANCEL is answered 483 even with its transaction open, an ACK is dropped
// unanswered, and neither goes on.
TEST(CProxyDispatch, AnAckOrCancelWithoutHopsLeftIsNotForwarded)
{
    testsupport::TraceCapture log("SIP", "WARNING");
    ProxyRoad road;
    road.start();
    road.phoneSends(road.request("MESSAGE", {}, "z9hG4bK-open", "open"));
    ASSERT_NE(road.atServer(), nullptr);
    road.phoneSends(road.request("CANCEL", "Max-Forwards: 0\r\n", "z9hG4bK-open", "open"));
    int tryings = 0;
    const auto answer = road.phone.receiveSkippingTrying(road.engine.reactor, tryings);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 483);
    EXPECT_EQ(answer->cseqMethod(), sipstack::CANCEL);

    road.phoneSends(road.request("ACK", "Max-Forwards: 0\r\n", "z9hG4bK-lone", "lone"));
    ASSERT_TRUE(testsupport::runUntil(road.engine.reactor,
                                      [&] { return log.contains("Dropping an ACK that cannot be forwarded due"); }));
    const auto next = dispatchtest::nextAtServerAfterMarker(road);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->callId(), "marker");
    road.serverAnswers(*next, 200);
    const auto markerAnswer = road.phone.receiveSkippingTrying(road.engine.reactor, tryings);
    ASSERT_NE(markerAnswer, nullptr);
    EXPECT_EQ(markerAnswer->callId(), "marker");
}

// Each open tunnelled request and each held REGISTER has a timer: past a cap a request is
// refused 503 instead of growing them.
TEST(CProxyDispatch, PastTheCapsARequestIsAnswered503)
{
    testsupport::TraceCapture log("SIP", "WARNING");
    ProxyRoad road;
    road.proxy->setRequestCaps(1, 1);
    road.start();
    road.phoneSends(road.request("REGISTER", {}, "z9hG4bK-r1", "r1", "sip:example.com"));
    ASSERT_TRUE(testsupport::runUntil(road.engine.reactor, [&] { return road.proxy->heldRequestCount() == 1; }));
    road.phoneSends(road.request("REGISTER", {}, "z9hG4bK-r2", "r2", "sip:example.com"));
    int tryings = 0;
    auto answer = road.phone.receiveSkippingTrying(road.engine.reactor, tryings);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 503);
    EXPECT_EQ(answer->callId(), "r2");
    EXPECT_TRUE(log.contains("Too many held requests, rejecting with 503 Service Unavailable (1 so far)"));

    FakeControlTunnel tunnel("127.0.0.1:" + std::to_string(road.server.port()));
    road.proxy->tunnelIsUp(&tunnel);
    ASSERT_EQ(road.proxy->getRequestMap().size(), 1u);
    road.phoneSends(road.request("MESSAGE", {}, "z9hG4bK-m1", "m1"));
    answer = road.phone.receiveSkippingTrying(road.engine.reactor, tryings);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 503);
    EXPECT_EQ(answer->callId(), "m1");
    // Logged now and then only, not for every refusal of a flood.
    EXPECT_EQ(log.count("rejecting with 503 Service Unavailable"), 1);
    road.proxy->stop();
}

// The cap holds on the UDP road as well: there an unanswered request keeps its transaction for
// 64xT1, so a flood whose answers are lost would otherwise grow them without bound.
TEST(CProxyDispatch, PastTheCapARequestOnTheUdpRoadIsAnswered503)
{
    testsupport::TraceCapture log("SIP", "WARNING");
    ProxyRoad road;
    road.proxy->setRequestCaps(1, 1);
    road.start();
    road.phoneSends(road.request("MESSAGE", {}, "z9hG4bK-u1", "u1"));
    ASSERT_NE(road.atServer(), nullptr);
    road.phoneSends(road.request("MESSAGE", {}, "z9hG4bK-u2", "u2"));
    int tryings = 0;
    const auto answer = road.phone.receiveSkippingTrying(road.engine.reactor, tryings);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 503);
    EXPECT_EQ(answer->callId(), "u2");
    EXPECT_EQ(answer->headerValue("Retry-After"), "5");
    EXPECT_TRUE(log.contains("Too many open transactions, rejecting with 503 Service Unavailable (1 so far)"));
    // Refused without state: a flood past the cap leaves no answered transaction in the stack.
    std::string dump = road.proxy->getStack()->dump();
    for (int i = 0; i < 100 && dump == "Stack busy"; ++i) {
        dump = road.proxy->getStack()->dump();
    }
    EXPECT_NE(dump.find("tid=z9hG4bK-u1"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("tid=z9hG4bK-u2"), std::string::npos) << dump;
    road.proxy->stop();
}

namespace dispatchtest {
// A forwarded INVITE answered finally whose ACK never comes, filed as the forwarder files one.
class AnsweredInvite : public SipProxyTransaction {
public:
    AnsweredInvite(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, int& deleted)
        : SipProxyTransaction(std::move(request), proxy, ProxySettings()),
          deleted(deleted)
    {
        forwardedRequest = std::make_unique<sipstack::SipMessage>(getRequest());
        proxy.getRequestMap().put(*forwardedRequest, this);
        proxy.getRequestMap().finallyAnswered(*this);
    }
    ~AnsweredInvite() override { ++deleted; }

protected:
    bool isMyAddress(const std::string&, int) const override { return false; }

private:
    int& deleted;
};
} // namespace dispatchtest

// Answered transactions that only wait for their ACK leave the cap to those that wait for an
// answer, so a flood of them cannot shut the proxy; they are bounded on their own, the oldest
// ending first.
TEST(CProxyDispatch, TheCapCountsOnlyTransactionsThatWaitForAnAnswer)
{
    testsupport::TraceCapture log("SIP", "WARNING");
    ProxyRoad road;
    road.proxy->setRequestCaps(1, 1);
    road.start();
    // A flood's INVITEs whose ACK never comes: 4,000 wait at most.
    EXPECT_EQ(RequestMap::DEFAULT_ANSWERED_BOUND, 4000u);
    RequestMap& map = road.proxy->getRequestMap();
    map.setAnsweredBound(2);
    int deleted = 0;
    for (const char* id : {"ans-1", "ans-2", "ans-3"}) {
        (void)new dispatchtest::AnsweredInvite(
            sipstack::SipMessage::make(road.request("INVITE", {}, std::string("z9hG4bK-") + id, id)), *road.proxy,
            deleted);
    }
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.openCount(), 0u);
    EXPECT_EQ(log.count("answered transactions wait for their ACK"), 1);

    road.phoneSends(road.request("MESSAGE", {}, "z9hG4bK-open-1", "open-1"));
    const auto forwarded = road.atServer();
    ASSERT_NE(forwarded, nullptr);
    EXPECT_EQ(forwarded->callId(), "open-1");
    EXPECT_EQ(map.openCount(), 1u);
    EXPECT_FALSE(log.contains("rejecting with 503"));
    road.proxy->stop();
    EXPECT_EQ(deleted, 3);
}

namespace dispatchtest {
// Ends on a CANCEL and then fails, as any step after a transaction's last word may.
class EndsThenThrowsOnCancel : public SipProxyTransaction {
public:
    EndsThenThrowsOnCancel(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy)
        : SipProxyTransaction(std::move(request), proxy, ProxySettings())
    {
        // Filed under the key of what it "forwarded": the request itself.
        forwardedRequest = std::make_unique<sipstack::SipMessage>(getRequest());
    }
    void cancel(std::unique_ptr<sipstack::SipMessage> /*cancelMessage*/) override
    {
        done = true;
        throw sipstack::ParseError("unreadable on the way");
    }

protected:
    bool isMyAddress(const std::string&, int) const override { return false; }
};
} // namespace dispatchtest

// A transaction that ended while failing leaves the map and is deleted once (ASan watches).
TEST(CProxyDispatch, ATransactionThatEndsWhileFailingOnACancelLeavesTheMap)
{
    testsupport::TraceCapture log("SIP", "SEVERE");
    ProxyRoad road;
    road.start();
    const std::string cancel = road.request("CANCEL", {}, "z9hG4bK-c", "c");
    const auto filed = sipstack::SipMessage::make(cancel);
    ASSERT_NE(filed, nullptr);
    road.proxy->getRequestMap().put(
        *filed, new dispatchtest::EndsThenThrowsOnCancel(sipstack::SipMessage::make(cancel), *road.proxy));
    road.phoneSends(cancel);
    ASSERT_TRUE(testsupport::runUntil(road.engine.reactor, [&] { return log.contains("unreadable on the way"); }));
    EXPECT_TRUE(road.proxy->getRequestMap().isEmpty()) << road.proxy->getRequestMap().toString();
}

namespace dispatchtest {
// A request the service's server sends through the tunnel to the softphone's address.
std::string fromTunnel(const ProxyRoad& road, const std::string& method, const std::string& branch)
{
    return method + " sip:alice@" + road.phone.hostPort() +
           " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(road.server.port()) + ";branch=" + branch +
           "\r\nFrom: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>\r\nCall-ID: down\r\nCSeq: 7 " +
           method + "\r\nContent-Length: 0\r\n\r\n";
}

std::unique_ptr<sipstack::SipMessage> sentThroughTunnel(const FakeControlTunnel& tunnel, std::size_t index)
{
    return index < tunnel.sent.size() ? sipstack::SipMessage::make(tunnel.sent[index].text) : nullptr;
}
} // namespace dispatchtest

TEST(CProxyDispatch, ARequestFromTheTunnelReachesTheSoftphoneAndItsAnswersGoBackThroughTheTunnel)
{
    siptest::TunnelledRoad tunnelled;
    ProxyRoad& road = tunnelled.road;
    FakeControlTunnel& tunnel = tunnelled.tunnel;
    road.proxy->receiveSip(dispatchtest::fromTunnel(road, "MESSAGE", "z9hG4bK-down"));
    const auto atPhone = road.atPhone();
    ASSERT_NE(atPhone, nullptr);
    EXPECT_EQ(atPhone->methodName(), "MESSAGE");
    EXPECT_EQ(atPhone->vias().size(), 2u);
    const auto trying = dispatchtest::sentThroughTunnel(tunnel, 0);
    ASSERT_NE(trying, nullptr);
    EXPECT_EQ(trying->statusCode(), 100);

    road.phone.sendTo(road.proxy->getSipPort(), sipstack::Helper::makeResponse(*atPhone, 200)->encode());
    ASSERT_TRUE(testsupport::runUntil(road.engine.reactor, [&] { return tunnel.sent.size() == 2; }));
    const auto answer = dispatchtest::sentThroughTunnel(tunnel, 1);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 200);
    ASSERT_EQ(answer->vias().size(), 1u);
    EXPECT_EQ(answer->topVia().branch(), "z9hG4bK-down");
    EXPECT_EQ(tunnel.sent[1].callId, "down");
    EXPECT_TRUE(road.proxy->getRequestMap().isEmpty());
}

// The service's requests come from elsewhere (as a received address says): taking SIP from this
// host only never drops what the tunnel brings.
TEST(CProxyDispatch, TakingSipFromThisHostOnlyNeverDropsWhatTheTunnelBrings)
{
    testsupport::TraceCapture log("SIP", "WARNING");
    siptest::TunnelledRoad tunnelled;
    ProxyRoad& road = tunnelled.road;
    ASSERT_TRUE(road.engine.config.setOnlyAcceptSipFromLocalHost(true));
    std::string request = dispatchtest::fromTunnel(road, "MESSAGE", "z9hG4bK-far");
    request.insert(request.find("\r\nFrom:"), ";received=192.0.2.7");
    road.proxy->receiveSip(request);
    const auto trying = tunnelled.sentThroughTunnel(1);
    ASSERT_NE(trying, nullptr);
    EXPECT_EQ(trying->statusCode(), 100);
    EXPECT_FALSE(log.contains("Ignoring message not from local or proxyserver"));
}

// A CANCEL from the tunnel is answered back through it: 481 without a transaction, else 200,
// and the open request is cancelled toward the softphone on its own branch.
TEST(CProxyDispatch, ACancelFromTheTunnelIsAnsweredThroughItAndFollowsItsRequest)
{
    siptest::TunnelledRoad tunnelled;
    ProxyRoad& road = tunnelled.road;
    FakeControlTunnel& tunnel = tunnelled.tunnel;
    road.proxy->receiveSip(dispatchtest::fromTunnel(road, "CANCEL", "z9hG4bK-none"));
    auto answer = dispatchtest::sentThroughTunnel(tunnel, 0);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 481);

    road.proxy->receiveSip(dispatchtest::fromTunnel(road, "MESSAGE", "z9hG4bK-open"));
    const auto request = road.atPhone();
    ASSERT_NE(request, nullptr);
    tunnel.sent.clear();
    road.proxy->receiveSip(dispatchtest::fromTunnel(road, "CANCEL", "z9hG4bK-open"));
    answer = dispatchtest::sentThroughTunnel(tunnel, 0);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 200);
    EXPECT_EQ(answer->cseqMethod(), sipstack::CANCEL);
    const auto cancel = road.atPhone();
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->methodName(), "CANCEL");
    EXPECT_EQ(cancel->topVia().branch(), request->topVia().branch());
}

// A handler that filed itself and then failed is answered 400 and goes once (ASan watches).
TEST(CProxyDispatch, ARequestFromTheServerWithAnUnusableRouteIsAnswered400)
{
    ProxyRoad road;
    road.start();
    road.server.sendTo(
        road.proxy->getSipPort(),
        "MESSAGE sip:alice@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(road.server.port()) +
            ";branch=z9hG4bK-route\r\nRoute: <sip:x@127.0.0.1:70000;lr>\r\nFrom: <sip:bob@example.com>"
            ";tag=b1\r\nTo: <sip:alice@example.com>\r\nCall-ID: route\r\nCSeq: 1 MESSAGE\r\n"
            "Content-Length: 0\r\n\r\n");
    int tryings = 0;
    const auto answer = road.server.receiveSkippingTrying(road.engine.reactor, tryings);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 400);
    EXPECT_TRUE(road.proxy->getRequestMap().isEmpty());
}

// On the tunnel road as well a REGISTER meets the cap only through transactions that wait for an
// answer: answered INVITEs that wait for an ACK which never comes must not shut phones out.
TEST(CProxyDispatch, ARegisterForTheTunnelIsNotRefusedForAnsweredTransactionsWaitingForTheirAck)
{
    siptest::TunnelledRoad tunnelled;
    ProxyRoad& road = tunnelled.road;
    road.proxy->setRequestCaps(1, 1);
    int deleted = 0;
    (void)new dispatchtest::AnsweredInvite(
        sipstack::SipMessage::make(road.request("INVITE", {}, "z9hG4bK-unacked", "unacked")), *road.proxy, deleted);
    ASSERT_EQ(road.proxy->getRequestMap().size(), 1u);
    ASSERT_EQ(road.proxy->getRequestMap().openCount(), 0u);

    road.phoneSends(road.request("REGISTER", {}, "z9hG4bK-r1", "r1", "sip:example.com"));
    const auto forwarded = tunnelled.sentThroughTunnel(1);
    ASSERT_NE(forwarded, nullptr) << "refused as if the cap were met";
    EXPECT_EQ(forwarded->methodName(), "REGISTER");
    EXPECT_EQ(forwarded->callId(), "r1");
}
