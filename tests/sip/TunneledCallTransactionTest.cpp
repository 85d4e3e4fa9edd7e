// The call transactions over the control tunnel on a started proxy: alice is registered through
// a fake tunnel, bob is behind it. Failures are acknowledged by the proxy, the direct-media
// header travels towards the service only, and the proxy's own requests use the tunnel.

#include "sip/ProxyRoad.h"
#include "sip/RequestMap.h"
#include "sip/TunneledCallHarness.h"
#include "sip/CallFakes.h"
#include "sip/call/CallState.h"
#include "sip/call/RetryAfter.h"
#include "sipstack/Helper.h"
#include "stun/StunDetectorHarness.h"
#include "support/ReactorLoop.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using calltest::ConnectingRegistration;
using calltest::ConnectingTunnel;

// A started proxy with the fake tunnel up and alice registered through it.
class TunnelCallRoad {
public:
    TunnelCallRoad()
    {
        road.start();
        road.proxy->tunnelIsUp(&tunnel);
        registration = dynamic_cast<TunnelRegistration*>(road.proxy->getRegistrations().create(
            "alice@example.com", sipstack::NameAddr("<sip:alice@" + road.phone.hostPort() + ">"), 3600, true,
            false));
    }
    ~TunnelCallRoad() { road.proxy->stop(); }

    ConnectingRegistration& onTunnel() const
    {
        return static_cast<ConnectingRegistration&>(*tunnel.registrationOf("alice@example.com"));
    }
    // The next message the proxy sends through the tunnel that is not a 100 Trying.
    std::unique_ptr<sipstack::SipMessage> throughTunnel()
    {
        while (testsupport::runUntil(road.engine.reactor, [&] { return tunnel.sent.size() > seen; })) {
            std::unique_ptr<sipstack::SipMessage> message = sipstack::SipMessage::make(tunnel.sent[seen++].text);
            if (message != nullptr && message->statusCode() != 100) {
                return message;
            }
        }
        return nullptr;
    }
    std::unique_ptr<sipstack::SipMessage> atPhone()
    {
        int tryings = 0;
        return road.phone.receiveSkippingTrying(road.engine.reactor, tryings);
    }
    TunneledCall* call(const std::string& callId) const
    {
        return dynamic_cast<TunneledCall*>(registration->getCall(callId, false));
    }
    // The phone's INVITE to bob, held while the tunnel server connects the users.
    [[nodiscard]] bool aliceInvitesHeld()
    {
        road.phoneSends(road.request("INVITE"));
        return testsupport::runUntil(road.engine.reactor, [&] { return onTunnel().connectHandler() != nullptr; });
    }
    // The phone's INVITE to bob, connected on the tunnel server and forwarded.
    std::unique_ptr<sipstack::SipMessage> aliceInvites()
    {
        if (!aliceInvitesHeld()) {
            return nullptr;
        }
        EXPECT_EQ(onTunnel().connects, std::vector<std::string>{"bob@example.com call-1"});
        onTunnel().connectHandler()->connectUsersOk(std::string(), 0, false);
        return throughTunnel();
    }

    // The far caller's INVITE to alice, as the service sends it through the tunnel, taken in and
    // connected; extra lines end in CRLF.
    std::string bobInvites(const std::string& extra = std::string())
    {
        const std::string invite =
            "INVITE sip:alice@" + road.phone.hostPort() + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
            std::to_string(road.server.port()) +
            ";branch=z9hG4bK-down\r\nFrom: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>\r\n"
            "Call-ID: down\r\nCSeq: 7 INVITE\r\nContact: <sip:bob@192.0.2.20:5060>\r\n" +
            extra + "Content-Length: 0\r\n\r\n";
        road.proxy->receiveSip(invite);
        EXPECT_TRUE(
            testsupport::runUntil(road.engine.reactor, [&] { return onTunnel().connectHandler() != nullptr; }));
        if (onTunnel().connectHandler() != nullptr) {
            onTunnel().connectHandler()->connectUsersOk(std::string(), 0, false);
        }
        return invite;
    }

    siptest::ProxyRoad road;
    ConnectingTunnel tunnel{"127.0.0.1:" + std::to_string(road.server.port())};
    TunnelRegistration* registration = nullptr;
    std::size_t seen = 0;
};

// The caller's ACK of a failure elsewhere can reach the callee's engine before that engine has
// answered: it must leave the INVITE waiting, so that its answer still ends the call.
TEST(TunneledInviteTransaction, AnAckBeforeAnyFinalAnswerEndsNothing)
{
    TunnelCallRoad r;
    const std::unique_ptr<sipstack::SipMessage> invite = r.aliceInvites();
    ASSERT_NE(invite, nullptr);
    ASSERT_NE(r.call("call-1"), nullptr);
    const std::weak_ptr<const bool> callAlive = r.call("call-1")->lifeToken();

    r.road.phoneSends(r.road.request("ACK", "", "z9hG4bK-stray"));
    testsupport::runFor(r.road.engine.reactor, 0.2);
    EXPECT_EQ(r.road.proxy->getRequestMap().size(), 1u);

    r.road.proxy->receiveSip(sipstack::Helper::makeResponse(*invite, 408)->encode());
    const std::unique_ptr<sipstack::SipMessage> ownAck = r.throughTunnel();
    ASSERT_NE(ownAck, nullptr);
    EXPECT_EQ(ownAck->methodName(), "ACK");
    const std::unique_ptr<sipstack::SipMessage> atPhone = r.atPhone();
    ASSERT_NE(atPhone, nullptr);
    EXPECT_EQ(atPhone->statusCode(), 408);
    const std::unique_ptr<sipstack::SipMessage> phoneInvite = sipstack::SipMessage::make(r.road.request("INVITE"));
    r.road.phoneSends(sipstack::Helper::makeFailureAck(*phoneInvite, *atPhone)->encode());
    EXPECT_TRUE(testsupport::runUntil(r.road.engine.reactor, [&] { return callAlive.expired(); }));
    EXPECT_TRUE(r.road.proxy->getRequestMap().isEmpty());
    ASSERT_EQ(r.onTunnel().disconnects.size(), 1u);
    r.onTunnel().disconnectHandler->disconnectUsersOk();
}

// An INVITE its call refused before forwarding it waits, filed, for the phone's ACK of the
// refusal; when that never comes the entry goes 64×T1 after the refusal.
TEST(TunneledInviteTransaction, AnInviteRefusedByItsCallLeavesTheRequestMapWithoutItsAck)
{
    TunnelCallRoad r;
    stuntest::ManualStunClock clock;
    r.road.proxy->getRequestMap().setClock(clock);
    ASSERT_TRUE(r.aliceInvitesHeld());
    EXPECT_EQ(r.road.proxy->getRequestMap().size(), 1u);
    r.onTunnel().connectHandler()->connectUsersFailed("refused by the test");
    const std::unique_ptr<sipstack::SipMessage> refused = r.atPhone();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->statusCode(), 480);
    clock.advanceTo(RequestMap::EXPIRY_MS - 1);
    EXPECT_EQ(r.road.proxy->getRequestMap().size(), 1u);
    clock.advanceTo(RequestMap::EXPIRY_MS);
    EXPECT_TRUE(r.road.proxy->getRequestMap().isEmpty());
}

TEST(TunneledInviteTransaction, AFailureFromTheServiceIsAcknowledgedByTheProxyAndTheClientsAckEndsIt)
{
    TunnelCallRoad r;
    const std::unique_ptr<sipstack::SipMessage> invite = r.aliceInvites();
    ASSERT_NE(invite, nullptr);
    ASSERT_EQ(invite->methodName(), "INVITE");
    ASSERT_NE(r.call("call-1"), nullptr);
    const std::weak_ptr<const bool> callAlive = r.call("call-1")->lifeToken();

    std::unique_ptr<sipstack::SipMessage> busy = sipstack::Helper::makeResponse(*invite, 486);
    r.road.proxy->receiveSip(busy->encode());
    const std::unique_ptr<sipstack::SipMessage> ownAck = r.throughTunnel();
    ASSERT_NE(ownAck, nullptr);
    EXPECT_EQ(ownAck->methodName(), "ACK");
    EXPECT_EQ(ownAck->topVia().branch(), invite->topVia().branch());
    EXPECT_EQ(ownAck->cseqSequence(), invite->cseqSequence());

    const std::unique_ptr<sipstack::SipMessage> atPhone = r.atPhone();
    ASSERT_NE(atPhone, nullptr);
    EXPECT_EQ(atPhone->statusCode(), 486);
    EXPECT_FALSE(r.road.proxy->getRequestMap().isEmpty()); // waits for the phone's ACK

    const std::unique_ptr<sipstack::SipMessage> phoneInvite = sipstack::SipMessage::make(r.road.request("INVITE"));
    r.road.phoneSends(sipstack::Helper::makeFailureAck(*phoneInvite, *atPhone)->encode());
    EXPECT_TRUE(
        testsupport::runUntil(r.road.engine.reactor, [&] { return r.road.proxy->getRequestMap().isEmpty(); }));
    // The call ended with the failure; it goes on a later pass.
    EXPECT_TRUE(testsupport::runUntil(r.road.engine.reactor, [&] { return callAlive.expired(); }));
    ASSERT_EQ(r.onTunnel().disconnects.size(), 1u);
    r.onTunnel().disconnectHandler->disconnectUsersOk();
}

TEST(TunneledInviteTransaction, TheDirectMediaHeaderNeverReachesTheClient)
{
    TunnelCallRoad r;
    (void)r.bobInvites("Require: com.tessaron.DirectMedia\r\ncom.tessaron.DirectMedia: required\r\n");
    const std::unique_ptr<sipstack::SipMessage> atPhone = r.road.atPhone();
    ASSERT_NE(atPhone, nullptr);
    EXPECT_EQ(atPhone->methodName(), "INVITE");
    EXPECT_FALSE(atPhone->hasHeader("com.tessaron.DirectMedia"));
    EXPECT_FALSE(atPhone->hasToken(sipstack::TokenHeader::Require, "com.tessaron.DirectMedia"));

    // The answer tells the service what became of the direct media.
    std::unique_ptr<sipstack::SipMessage> ok = sipstack::Helper::makeResponse(*atPhone, 200);
    ok->setContacts({sipstack::NameAddr("<sip:alice@" + r.road.phone.hostPort() + ">")});
    r.road.phone.sendTo(r.road.proxy->getSipPort(), ok->encode());
    const std::unique_ptr<sipstack::SipMessage> answer = r.throughTunnel();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 200);
    EXPECT_TRUE(answer->hasHeader("com.tessaron.DirectMedia"));
}

TEST(OwnTunneledRequestTransaction, TheProxysByeToTheServiceTakesTheTunnelAndItsAnswerStopsThere)
{
    TunnelCallRoad r;
    const std::unique_ptr<sipstack::SipMessage> invite = r.aliceInvites();
    ASSERT_NE(invite, nullptr);
    TunneledCall* call = r.call("call-1");
    ASSERT_NE(call, nullptr);
    std::unique_ptr<sipstack::SipMessage> ok = sipstack::Helper::makeResponse(*invite, 200);
    ok->setContacts({sipstack::NameAddr(std::string_view("<sip:bob@192.0.2.20:5060>"))});
    r.road.proxy->receiveSip(ok->encode());
    ASSERT_NE(r.atPhone(), nullptr);

    call->sendBye(false);
    const std::unique_ptr<sipstack::SipMessage> bye = r.throughTunnel();
    ASSERT_NE(bye, nullptr);
    EXPECT_EQ(bye->methodName(), "BYE");
    EXPECT_EQ(bye->callId(), "call-1");
    r.road.proxy->receiveSip(sipstack::Helper::makeResponse(*bye, 200)->encode());
    ASSERT_TRUE(testsupport::runUntil(r.road.engine.reactor, [&] {
        return r.road.proxy->getRequestMap().get(RequestMap::getKey(*bye)) == nullptr;
    }));
    EXPECT_EQ(r.road.atPhone(0.2), nullptr);
}

// No final answer through the tunnel: the call hears the 408 as the phone does, and goes.
TEST(TunneledInviteTransaction, AnInviteTheTunnelNeverAnswersLeavesNoCallBehind)
{
    TunnelCallRoad r;
    r.road.proxy->setTransactionTimeouts(5.0, 0.3);
    const std::unique_ptr<sipstack::SipMessage> invite = r.aliceInvites();
    ASSERT_NE(invite, nullptr);
    const std::weak_ptr<const bool> callAlive = r.call("call-1")->lifeToken();
    const std::unique_ptr<sipstack::SipMessage> atPhone = r.atPhone();
    ASSERT_NE(atPhone, nullptr);
    EXPECT_EQ(atPhone->statusCode(), 408);
    const std::unique_ptr<sipstack::SipMessage> phoneInvite = sipstack::SipMessage::make(r.road.request("INVITE"));
    r.road.phoneSends(sipstack::Helper::makeFailureAck(*phoneInvite, *atPhone)->encode());
    EXPECT_TRUE(testsupport::runUntil(
        r.road.engine.reactor, [&] { return callAlive.expired(); }, 3.0))
        << "state " << (callAlive.expired() ? std::string("gone") : r.call("call-1")->getState()->getName());
    ASSERT_EQ(r.onTunnel().disconnects.size(), 1u);
    r.onTunnel().disconnectHandler->disconnectUsersOk();
}

TEST(TunneledByeTransaction, AByeTheTunnelNeverAnswersEndsTheCall)
{
    TunnelCallRoad r;
    r.road.proxy->setTransactionTimeouts(5.0, 0.3);
    const std::unique_ptr<sipstack::SipMessage> invite = r.aliceInvites();
    ASSERT_NE(invite, nullptr);
    const std::weak_ptr<const bool> callAlive = r.call("call-1")->lifeToken();
    std::unique_ptr<sipstack::SipMessage> ok = sipstack::Helper::makeResponse(*invite, 200);
    ok->setContacts({sipstack::NameAddr(std::string_view("<sip:bob@192.0.2.20:5060>"))});
    r.road.proxy->receiveSip(ok->encode());
    ASSERT_NE(r.atPhone(), nullptr);
    r.road.phoneSends(r.road.request("ACK", std::string(), "z9hG4bK-phone-ack"));
    r.road.phoneSends(r.road.request("BYE", std::string(), "z9hG4bK-phone-bye"));
    const std::unique_ptr<sipstack::SipMessage> atPhone = r.atPhone();
    ASSERT_NE(atPhone, nullptr);
    EXPECT_EQ(atPhone->statusCode(), 408);
    EXPECT_TRUE(testsupport::runUntil(
        r.road.engine.reactor, [&] { return callAlive.expired(); }, 3.0))
        << "state " << (callAlive.expired() ? std::string("gone") : r.call("call-1")->getState()->getName());
    ASSERT_EQ(r.onTunnel().disconnects.size(), 1u);
    r.onTunnel().disconnectHandler->disconnectUsersOk();
}

namespace {
// The request grown by a header to 65480 bytes: still one UDP datagram (65507 bytes at most),
// but no longer one tunnel frame (65530 bytes with the frame's fields) once forwarded.
std::string oversized(std::string request)
{
    const std::string bare = "Subject: \r\n";
    const std::size_t size = 65480;
    const std::size_t at = request.find("Content-Length: ");
    request.insert(at, "Subject: " + std::string(size - request.size() - bare.size(), 's') + "\r\n");
    return request;
}
} // namespace

// An INVITE too large for one tunnel frame once forwarded never reaches the service, nor does
// its call reserve anything there: the phone hears 513 at once, and no call is left behind.
TEST(TunneledInviteTransaction, AnInviteTooLargeForATunnelFrameIsAnswered513BeforeItsCallReservesAnything)
{
    TunnelCallRoad r;
    r.road.phoneSends(oversized(r.road.request("INVITE")));
    const std::unique_ptr<sipstack::SipMessage> atPhone = r.atPhone();
    ASSERT_NE(atPhone, nullptr);
    EXPECT_EQ(atPhone->statusCode(), 513);
    EXPECT_EQ(r.onTunnel().connectHandler(), nullptr);
    EXPECT_EQ(r.call("call-1"), nullptr);
    EXPECT_TRUE(r.road.proxy->getRequestMap().isEmpty());
    EXPECT_TRUE(r.tunnel.sent.empty()) << r.tunnel.sent.front().text.substr(0, 200);
}

// A re-INVITE too large for one tunnel frame is answered 513 and nothing of it goes into the
// tunnel; the call stays up, and its BYE still crosses.
TEST(TunneledInviteTransaction, AReInviteTooLargeForATunnelFrameLeavesTheCallUp)
{
    TunnelCallRoad r;
    const std::unique_ptr<sipstack::SipMessage> invite = r.aliceInvites();
    ASSERT_NE(invite, nullptr);
    std::unique_ptr<sipstack::SipMessage> ok = sipstack::Helper::makeResponse(*invite, 200);
    ok->setContacts({sipstack::NameAddr(std::string_view("<sip:bob@192.0.2.20:5060>"))});
    r.road.proxy->receiveSip(ok->encode());
    const std::unique_ptr<sipstack::SipMessage> accepted = r.atPhone();
    ASSERT_NE(accepted, nullptr);
    const std::string acceptedText = accepted->encode();
    const std::size_t toLine = acceptedText.find("\r\nTo: ") + 2;
    const std::string toTag = acceptedText.substr(toLine, acceptedText.find("\r\n", toLine) - toLine);
    const auto inDialog = [&](const std::string& method, const std::string& extra, const std::string& branch,
                              int cseq) {
        std::string text = r.road.request(method, extra, branch);
        text.replace(text.find("To: <sip:bob@example.com>"), 25, toTag);
        text.replace(text.find("CSeq: 1 "), 8, "CSeq: " + std::to_string(cseq) + " ");
        return text;
    };
    r.road.phoneSends(inDialog("ACK", {}, "z9hG4bK-ack", 1));
    const std::unique_ptr<sipstack::SipMessage> ack = r.throughTunnel();
    ASSERT_NE(ack, nullptr);
    ASSERT_EQ(ack->methodName(), "ACK");
    const std::string activeState = r.call("call-1")->getState()->getName();

    r.road.phoneSends(oversized(inDialog("INVITE", {}, "z9hG4bK-reinvite", 2)));
    const std::unique_ptr<sipstack::SipMessage> refused = r.atPhone();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->statusCode(), 513);
    EXPECT_EQ(refused->cseqSequence(), 2u);
    std::unique_ptr<sipstack::SipMessage> reInvite =
        sipstack::SipMessage::make(inDialog("INVITE", {}, "z9hG4bK-reinvite", 2));
    r.road.phoneSends(sipstack::Helper::makeFailureAck(*reInvite, *refused)->encode());
    ASSERT_TRUE(testsupport::runUntil(r.road.engine.reactor, [&] { return r.road.proxy->getRequestMap().isEmpty(); }));
    EXPECT_EQ(r.tunnel.sent.size(), r.seen) << r.tunnel.sent.back().text.substr(0, 200);
    ASSERT_NE(r.call("call-1"), nullptr);
    EXPECT_EQ(r.call("call-1")->getState()->getName(), activeState);

    r.road.phoneSends(inDialog("BYE", {}, "z9hG4bK-bye", 3));
    const std::unique_ptr<sipstack::SipMessage> bye = r.throughTunnel();
    ASSERT_NE(bye, nullptr);
    EXPECT_EQ(bye->methodName(), "BYE");
}

// A non-2xx answer is acknowledged hop by hop: the proxy's own ACK is the only one the service gets.
TEST(TunneledInviteTransaction, ThePhonesAckToAFailureStaysHere)
{
    TunnelCallRoad r;
    const std::unique_ptr<sipstack::SipMessage> invite = r.aliceInvites();
    ASSERT_NE(invite, nullptr);
    const std::weak_ptr<const bool> callAlive = r.call("call-1")->lifeToken();
    r.road.proxy->receiveSip(sipstack::Helper::makeResponse(*invite, 486)->encode());
    const std::unique_ptr<sipstack::SipMessage> ownAck = r.throughTunnel();
    ASSERT_NE(ownAck, nullptr);
    EXPECT_EQ(ownAck->methodName(), "ACK");
    const std::unique_ptr<sipstack::SipMessage> atPhone = r.atPhone();
    ASSERT_NE(atPhone, nullptr);
    const std::unique_ptr<sipstack::SipMessage> phoneInvite = sipstack::SipMessage::make(r.road.request("INVITE"));
    r.road.phoneSends(sipstack::Helper::makeFailureAck(*phoneInvite, *atPhone)->encode());
    EXPECT_TRUE(testsupport::runUntil(r.road.engine.reactor, [&] { return r.road.proxy->getRequestMap().isEmpty(); }));
    // A forwarded ACK would have gone before the transaction left the map.
    ASSERT_EQ(r.tunnel.sent.size(), r.seen) << r.tunnel.sent.back().text;
    EXPECT_TRUE(testsupport::runUntil(r.road.engine.reactor, [&] { return callAlive.expired(); }));
    ASSERT_EQ(r.onTunnel().disconnects.size(), 1u);
    r.onTunnel().disconnectHandler->disconnectUsersOk();
}

// The phone accepts the far caller's INVITE while its CANCEL crosses: the caller gets 487 only,
// the phone a BYE.
TEST(TunneledInviteTransaction, AnAcceptanceCrossingTheFarCallersCancelStaysHere)
{
    TunnelCallRoad r;
    const std::string invite = r.bobInvites();
    const std::unique_ptr<sipstack::SipMessage> atPhone = r.road.atPhone();
    ASSERT_NE(atPhone, nullptr);
    r.road.proxy->receiveSip(sipstack::Helper::makeCancel(*sipstack::SipMessage::make(invite))->encode());
    ASSERT_TRUE(testsupport::runUntil(r.road.engine.reactor, [&] {
        const Call* call = r.registration->getCall("down", false);
        return call != nullptr && call->getState() == CallState::Cancelling;
    }));
    std::unique_ptr<sipstack::SipMessage> ok = sipstack::Helper::makeResponse(*atPhone, 200);
    ok->setContacts({sipstack::NameAddr("<sip:alice@" + r.road.phone.hostPort() + ">")});
    r.road.phone.sendTo(r.road.proxy->getSipPort(), ok->encode());
    std::unique_ptr<sipstack::SipMessage> atPhoneNext = r.road.atPhone();
    while (atPhoneNext != nullptr && atPhoneNext->methodName() != "BYE") {
        atPhoneNext = r.road.atPhone();
    }
    ASSERT_NE(atPhoneNext, nullptr);
    EXPECT_EQ(atPhoneNext->methodName(), "BYE");
    std::vector<std::string> seen;
    while (std::unique_ptr<sipstack::SipMessage> m = r.throughTunnel()) {
        seen.push_back(m->isRequest() ? m->methodName() : std::to_string(m->statusCode()) + " " + m->cseqMethodName());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"200 CANCEL", "487 INVITE"}));
}

// The call goes (its user unregistered, say) while the phone's INVITE waits for the users to be
// connected: nothing else would ever answer the INVITE, so it is refused at once.
TEST(TunneledInviteTransaction, AnInviteHeldForACallThatGoesIsRefusedAndUnfiled)
{
    TunnelCallRoad r;
    ASSERT_TRUE(r.aliceInvitesHeld());
    delete r.registration->getCalls().remove("call-1");
    EXPECT_EQ(r.road.answersAtPhone(1), (std::vector<std::string>{"481 INVITE"}));
    EXPECT_TRUE(r.road.proxy->getRequestMap().isEmpty()) << r.road.proxy->getRequestMap().toString();
    r.road.phoneSends(r.road.request("CANCEL"));
    EXPECT_EQ(r.road.answersAtPhone(1), (std::vector<std::string>{"481 CANCEL"}));
    EXPECT_TRUE(r.tunnel.sent.empty()) << r.tunnel.sent.front().text;
}

// Cancelled while it waits for the users to be connected, the INVITE is answered here and goes
// no further; the phone's ACK of the 487 ends it.
TEST(TunneledInviteTransaction, ACancelEndsAnInviteHeldUnforwarded)
{
    TunnelCallRoad r;
    ASSERT_TRUE(r.aliceInvitesHeld());
    const std::weak_ptr<const bool> callAlive = r.call("call-1")->lifeToken();
    r.road.phoneSends(r.road.request("CANCEL"));
    std::unique_ptr<sipstack::SipMessage> cancelled;
    std::vector<std::string> answers;
    while (answers.size() < 2) {
        std::unique_ptr<sipstack::SipMessage> answer = r.atPhone();
        ASSERT_NE(answer, nullptr) << "after " << answers.size() << " answers";
        answers.push_back(std::to_string(answer->statusCode()) + " " + answer->cseqMethodName());
        if (answer->cseqMethod() == sipstack::INVITE) {
            cancelled = std::move(answer);
        }
    }
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{"200 CANCEL", "487 INVITE"}));
    ASSERT_NE(cancelled, nullptr);
    const std::unique_ptr<sipstack::SipMessage> phoneInvite = sipstack::SipMessage::make(r.road.request("INVITE"));
    r.road.phoneSends(sipstack::Helper::makeFailureAck(*phoneInvite, *cancelled)->encode());
    EXPECT_TRUE(testsupport::runUntil(r.road.engine.reactor, [&] { return r.road.proxy->getRequestMap().isEmpty(); }))
        << r.road.proxy->getRequestMap().toString();
    EXPECT_TRUE(r.tunnel.sent.empty()) << r.tunnel.sent.front().text;
    // The call ended with the 487; it goes on a later pass.
    EXPECT_TRUE(testsupport::runUntil(r.road.engine.reactor, [&] { return callAlive.expired(); }));
    ASSERT_EQ(r.onTunnel().disconnects.size(), 1u);
    r.onTunnel().disconnectHandler->disconnectUsersOk();
}

// The phone's re-INVITE comes while the engine's own re-INVITE of the call runs: the call holds
// it back, filed under its own key, and replays it once its own is answered. Filed again by the
// replay, it is the same running transaction: it goes through the tunnel and stays filed for its
// answer.
TEST(TunneledInviteTransaction, AReInviteHeldDuringTheOwnReInviteIsForwardedWhenReplayed)
{
    TunnelCallRoad r;
    const std::unique_ptr<sipstack::SipMessage> invite = r.aliceInvites();
    ASSERT_NE(invite, nullptr);
    TunneledCall* call = r.call("call-1");
    ASSERT_NE(call, nullptr);
    std::unique_ptr<sipstack::SipMessage> ok = sipstack::Helper::makeResponse(*invite, 200);
    ok->setContacts({sipstack::NameAddr(std::string_view("<sip:bob@192.0.2.20:5060>"))});
    r.road.proxy->receiveSip(ok->encode());
    ASSERT_NE(r.atPhone(), nullptr);
    r.road.phoneSends(r.road.request("ACK", std::string(), "z9hG4bK-phone-ack"));
    ASSERT_TRUE(testsupport::runUntil(r.road.engine.reactor, [&] { return call->getState() == CallState::Active; }))
        << call->getState()->getName();
    const std::unique_ptr<sipstack::SipMessage> ack = r.throughTunnel();
    ASSERT_NE(ack, nullptr);
    ASSERT_EQ(ack->methodName(), "ACK");

    call->setState(CallState::OwnReinviting);
    std::string reInvite = r.road.request("INVITE", "", "z9hG4bK-phone-re");
    reInvite.replace(reInvite.find("CSeq: 1 INVITE"), 14, "CSeq: 2 INVITE");
    r.road.phoneSends(reInvite);
    const std::string key = RequestMap::getKey(*sipstack::SipMessage::make(reInvite));
    ASSERT_TRUE(testsupport::runUntil(r.road.engine.reactor,
                                      [&] { return r.road.proxy->getRequestMap().get(key) != nullptr; }));
    SipProxyTransaction* held = r.road.proxy->getRequestMap().get(key);
    testsupport::runFor(r.road.engine.reactor, 0.2);
    EXPECT_EQ(r.tunnel.sent.size(), r.seen) << "forwarded while the own re-INVITE runs";

    call->setState(CallState::Active);
    call->processCachedMessages();
    const std::unique_ptr<sipstack::SipMessage> forwarded = r.throughTunnel();
    ASSERT_NE(forwarded, nullptr);
    EXPECT_EQ(forwarded->methodName(), "INVITE");
    EXPECT_EQ(forwarded->cseqSequence(), 2u);
    EXPECT_EQ(r.road.proxy->getRequestMap().get(RequestMap::getKey(*forwarded)), held);
    EXPECT_EQ(call->getState(), CallState::ReProceeding);
    delete r.registration->getCalls().remove("call-1");
}

// No port pair for the offer's audio (this engine has no ports to lend at all): the phone's
// INVITE is refused 503 with a Retry-After, as ports come back when other calls end, and goes
// no further.
TEST(TunneledInviteTransaction, AnInviteWhoseMediaFindNoPortsIsRefused503WithRetryAfter)
{
    TunnelCallRoad r;
    calltest::RecordingEnvironment environment;
    environment.nextRandom = 4;
    r.road.proxy->setCallEnvironment(&environment);
    const std::string sdp = "v=0\r\no=alice 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=audio 4000 RTP/AVP 0\r\n";
    std::string invite = r.road.request("INVITE", "Content-Type: application/sdp\r\n");
    const std::string length = "Content-Length: 0\r\n\r\n";
    invite.replace(invite.find(length), length.size(),
                   "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
    r.road.phoneSends(invite);
    const std::unique_ptr<sipstack::SipMessage> refused = r.atPhone();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->statusCode(), 503);
    EXPECT_EQ(refused->headerValue("Retry-After"), std::to_string(RetryAfter::seconds(4)));
    // The phone's ACK ends the call; the failed session has ended itself by then.
    ASSERT_NE(r.call("call-1"), nullptr);
    const std::weak_ptr<const bool> callAlive = r.call("call-1")->lifeToken();
    const std::unique_ptr<sipstack::SipMessage> phoneInvite = sipstack::SipMessage::make(invite);
    r.road.phoneSends(sipstack::Helper::makeFailureAck(*phoneInvite, *refused)->encode());
    EXPECT_TRUE(testsupport::runUntil(r.road.engine.reactor, [&] { return callAlive.expired(); }));
    EXPECT_TRUE(r.tunnel.sent.empty()) << r.tunnel.sent.front().text;
    ASSERT_EQ(r.onTunnel().disconnects.size(), 1u);
    r.onTunnel().disconnectHandler->disconnectUsersOk();
    r.road.proxy->setCallEnvironment(nullptr);
}

} // namespace

// Later INVITEs while the first waits for the users to be connected: the state ignores them, so
// each is answered 500 with a Retry-After drawn from the calls' random source, and none goes
// through the tunnel yet.
TEST(TunneledInviteTransaction, AnInviteTheStateIgnoresIsAnswered500WithRetryAfter)
{
    TunnelCallRoad r;
    calltest::RecordingEnvironment environment;
    r.road.proxy->setCallEnvironment(&environment);
    ASSERT_TRUE(r.aliceInvitesHeld());
    unsigned sequence = 1;
    for (const int random : {10, 11, 0}) {
        environment.nextRandom = random;
        std::string later = r.road.request("INVITE", "", "z9hG4bK-phone-" + std::to_string(++sequence));
        later.replace(later.find("CSeq: 1 INVITE"), 14, "CSeq: " + std::to_string(sequence) + " INVITE");
        r.road.phoneSends(later);
        const std::unique_ptr<sipstack::SipMessage> refused = r.atPhone();
        ASSERT_NE(refused, nullptr) << random;
        EXPECT_EQ(refused->statusCode(), 500);
        EXPECT_EQ(refused->cseqSequence(), sequence);
        EXPECT_EQ(refused->headerValue("Retry-After"), std::to_string(RetryAfter::seconds(random)));
    }
    EXPECT_TRUE(r.tunnel.sent.empty()) << r.tunnel.sent.front().text;
    delete r.registration->getCalls().remove("call-1");
    r.road.proxy->setCallEnvironment(nullptr);
}
