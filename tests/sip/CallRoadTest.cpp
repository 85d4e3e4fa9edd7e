// Calls on the proxy's road between a softphone and the service's SIP server, both played by
// hand over UDP on loopback: the dispatcher hands a registered user's INVITE, BYE and INFO to
// the call's transactions, the state (a pass-through one here) decides, and answers and ACKs
// find their way back.

#include "sip/PassThroughCallState.h"
#include "sip/ProxyRoad.h"
#include "sip/UdpRegistration.h"
#include "sip/call/Call.h"
#include "sip/call/NotWhileReInvitingException.h"
#include "support/ReactorLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

using calltest::PassThroughCallState;
using siptest::ProxyRoad;

namespace {

const std::string OFFER = "v=0\r\no=alice 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                          "m=audio 4000 RTP/AVP 0\r\n";

// A proxy with alice registered at the phone peer, media left to pass untouched.
struct CallRoad {
    // Without the pass-through state the calls rest in their Idle state.
    explicit CallRoad(bool passThrough = true)
    {
        if (passThrough) {
            passThroughState.emplace();
        }
        (void)road.engine.config.enableStunMedia(false);
        (void)road.engine.config.enableTurnMedia(false);
        (void)road.engine.config.setIceEnabled(false);
        road.start();
        alice = road.proxy->getRegistrations().create(
            "alice@example.com", sipstack::NameAddr("<sip:alice@" + road.phone.hostPort() + ">"), 3600, false, false);
    }

    // An ACK of alice's INVITE, to the answer with that To tag.
    std::string ackFor(const std::string& toTag, const std::string& branch)
    {
        std::string text = road.request("ACK", "", branch);
        const std::string to = "To: <sip:bob@example.com>";
        return text.replace(text.find(to), to.size(), to + ";tag=" + toTag);
    }

    // alice's INVITE with SDP, as a softphone writes it.
    std::string inviteWithSdp(const std::string& sdp = OFFER, const std::string& callId = "call-1")
    {
        std::string text =
            road.request("INVITE", "", callId == "call-1" ? "z9hG4bK-inv" : "z9hG4bK-inv-" + callId, callId);
        const std::string length = "Content-Length: 0\r\n\r\n";
        text.replace(text.find(length), length.size(),
                     "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" +
                         sdp);
        return text;
    }

    // Answers the request the server got, with the answer's extra lines.
    void serverAnswers(const sipstack::SipMessage& request, int code, const std::string& extra = std::string())
    {
        std::string text = sipstack::Helper::makeResponse(request, code)->encode();
        text.insert(text.find("\r\n") + 2, extra);
        road.server.sendTo(road.proxy->getSipPort(), text);
    }

    std::unique_ptr<sipstack::SipMessage> atPhoneSkippingTrying()
    {
        int tryings = 0;
        return road.phone.receiveSkippingTrying(road.engine.reactor, tryings);
    }

    std::optional<PassThroughCallState> passThroughState;
    ProxyRoad road;
    UdpRegistration* alice = nullptr;
};

TEST(CallRoad, AnInviteAnsweredAckedAndEndedByTheFarSide)
{
    CallRoad c;
    c.road.phoneSends(c.inviteWithSdp());
    std::unique_ptr<sipstack::SipMessage> invite = c.road.atServer();
    ASSERT_NE(invite, nullptr);
    ASSERT_NE(c.alice->getCall("call-1", false), nullptr);
    EXPECT_EQ(invite->vias().size(), 2u);
    ASSERT_NE(invite->getSdp(), nullptr);
    EXPECT_EQ(invite->getSdp()->connectionAddress(), "127.0.0.1"); // a Dummy session: untouched

    c.serverAnswers(*invite, 200, "Contact: <sip:bob@" + c.road.server.hostPort() + ">\r\n");
    std::unique_ptr<sipstack::SipMessage> ok = c.atPhoneSkippingTrying();
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->statusCode(), 200);
    EXPECT_EQ(ok->vias().size(), 1u);

    const std::string toTag = ok->to().param("tag");
    c.road.phoneSends(c.ackFor(toTag, "z9hG4bK-ack"));
    std::unique_ptr<sipstack::SipMessage> ack = c.road.atServer();
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(ack->method(), sipstack::ACK);

    // The far side's BYE goes to alice; her answer back; the call ends.
    const std::string bye = "BYE sip:alice@" + c.road.phone.hostPort() + " SIP/2.0\r\nVia: SIP/2.0/UDP " +
                            c.road.server.hostPort() +
                            ";branch=z9hG4bK-bye\r\nFrom: <sip:bob@example.com>;tag=" + toTag +
                            "\r\nTo: <sip:alice@example.com>;tag=a1\r\nCall-ID: call-1\r\nCSeq: 7 BYE\r\n"
                            "Content-Length: 0\r\n\r\n";
    c.road.server.sendTo(c.road.proxy->getSipPort(), bye);
    std::unique_ptr<sipstack::SipMessage> byeAtPhone = c.road.atPhone();
    ASSERT_NE(byeAtPhone, nullptr);
    EXPECT_EQ(byeAtPhone->method(), sipstack::BYE);
    c.road.phone.sendTo(c.road.proxy->getSipPort(), sipstack::Helper::makeResponse(*byeAtPhone, 200)->encode());
    int tryings = 0;
    std::unique_ptr<sipstack::SipMessage> byeOk = c.road.server.receiveSkippingTrying(c.road.engine.reactor, tryings);
    ASSERT_NE(byeOk, nullptr);
    EXPECT_EQ(byeOk->statusCode(), 200);
    ASSERT_TRUE(testsupport::runUntil(c.road.engine.reactor, [&] { return c.alice->getNumberOfCalls() == 0; }));
    EXPECT_EQ(c.passThroughState->heard, (std::vector<std::string>{"invite from client", "response 200",
                                                                   "ack from client", "bye", "bye response 200"}));
    testsupport::runFor(c.road.engine.reactor, 0.05); // the ended call goes on a later pass
}

TEST(CallRoad, InfoPassesAndAnUpdateIsRefused)
{
    CallRoad c;
    c.road.phoneSends(c.inviteWithSdp());
    std::unique_ptr<sipstack::SipMessage> invite = c.road.atServer();
    ASSERT_NE(invite, nullptr);

    std::string info = c.road.request("INFO", "", "z9hG4bK-info");
    info.replace(info.find("CSeq: 1 INFO"), 12, "CSeq: 2 INFO");
    c.road.phoneSends(info);
    std::unique_ptr<sipstack::SipMessage> infoAtServer = c.road.atServer();
    ASSERT_NE(infoAtServer, nullptr);
    EXPECT_EQ(infoAtServer->method(), sipstack::INFO);
    EXPECT_EQ(c.alice->getCall("call-1", false)->getLastCallerCseq(), 2u);

    c.road.phoneSends(c.road.request("UPDATE", "", "z9hG4bK-update"));
    std::unique_ptr<sipstack::SipMessage> refused = c.atPhoneSkippingTrying();
    while (refused != nullptr && refused->cseqMethod() != sipstack::UPDATE)
        refused = c.atPhoneSkippingTrying();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->statusCode(), 500);
}

TEST(CallRoad, AFailureAnswerEndsTheInviteAndTheAbsorbedAckReachesTheCall)
{
    CallRoad c;
    c.road.phoneSends(c.inviteWithSdp());
    std::unique_ptr<sipstack::SipMessage> invite = c.road.atServer();
    ASSERT_NE(invite, nullptr);
    c.serverAnswers(*invite, 486);
    std::unique_ptr<sipstack::SipMessage> busy = c.atPhoneSkippingTrying();
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(busy->statusCode(), 486);
    EXPECT_EQ(c.alice->getCall("call-1", false)->getInviteHandler(), nullptr);

    c.road.phoneSends(c.ackFor(busy->to().param("tag"), "z9hG4bK-inv"));
    ASSERT_TRUE(testsupport::runUntil(c.road.engine.reactor, [&] { return c.passThroughState->heard.size() == 3; }));
    EXPECT_EQ(c.passThroughState->heard.back(), "ack from client");
    // The server's ACK came from the stack's client transaction, not from the softphone's.
    std::unique_ptr<sipstack::SipMessage> serverAck = c.road.atServer();
    ASSERT_NE(serverAck, nullptr);
    EXPECT_EQ(serverAck->method(), sipstack::ACK);
    EXPECT_EQ(c.road.atServer(0.2), nullptr);
}

// Holds every INVITE: as a state waiting for media, or refusing it while its own re-INVITE runs.
class HoldingState : public CallState {
public:
    explicit HoldingState(bool reInviting) : CallState("Holding"), reInviting(reInviting), previous(CallState::Idle)
    {
        CallState::Idle = this;
    }
    ~HoldingState() override { CallState::Idle = previous; }

    CallState* handleInvite(CallStateOwner* owner, sipstack::SipMessage* invite, bool fromClient,
                            InviteHandler* handler) override
    {
        if (reInviting) {
            throw NotWhileReInvitingException();
        }
        owner->setInviteHandler(handler);
        owner->initSession(*invite, fromClient);
        return this;
    }
    CallState* handleCancel(CallStateOwner* owner, sipstack::SipMessage*, bool) override
    {
        owner->reject(487);
        return this;
    }
    CallState* forceDown(CallStateOwner*, CallEndReason*, bool) override { return this; }

private:
    const bool reInviting;
    CallState* const previous;
};

TEST(CallRoad, UntilTheStatesExistADialogPassesThroughIdleAndEndsOnItsByesAnswer)
{
    CallRoad c(false);
    c.road.phoneSends(c.inviteWithSdp());
    std::unique_ptr<sipstack::SipMessage> invite = c.road.atServer();
    ASSERT_NE(invite, nullptr);
    ASSERT_NE(invite->getSdp(), nullptr);
    EXPECT_EQ(invite->getSdp()->encode(), OFFER);
    c.serverAnswers(*invite, 200, "Contact: <sip:bob@" + c.road.server.hostPort() + ">\r\n");
    std::unique_ptr<sipstack::SipMessage> ok = c.atPhoneSkippingTrying();
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->statusCode(), 200);
    c.road.phoneSends(c.ackFor(ok->to().param("tag"), "z9hG4bK-ack"));
    ASSERT_NE(c.road.atServer(), nullptr);

    std::string bye = c.ackFor(ok->to().param("tag"), "z9hG4bK-bye");
    bye.replace(0, 3, "BYE");
    bye.replace(bye.find("CSeq: 1 ACK"), 11, "CSeq: 2 BYE");
    c.road.phoneSends(bye);
    int tryings = 0;
    std::unique_ptr<sipstack::SipMessage> byeAtServer =
        c.road.server.receiveSkippingTrying(c.road.engine.reactor, tryings);
    ASSERT_NE(byeAtServer, nullptr);
    c.serverAnswers(*byeAtServer, 200);
    ASSERT_TRUE(testsupport::runUntil(c.road.engine.reactor, [&] { return c.alice->getNumberOfCalls() == 0; }));
    testsupport::runFor(c.road.engine.reactor, 0.05); // the ended call goes on a later pass
}

// Ends the road's call before the test's own state goes, whatever the test's outcome.
struct CallEnder {
    UdpRegistration* registration;
    ~CallEnder() { delete registration->getCalls().remove("call-1"); }
};

// Holds INFOs back while it is told to, as a state does during the proxy's own re-INVITE.
class InfoHoldingState : public PassThroughCallState {
public:
    CallState* handleInfo(CallStateOwner* owner, sipstack::SipMessage* info, bool fromClient) override
    {
        if (holding) {
            throw NotWhileReInvitingException();
        }
        return PassThroughCallState::handleInfo(owner, info, fromClient);
    }
    bool holding = true;
};

TEST(CallRoad, AnInfoHeldDuringTheOwnReInviteIsForwardedWhenReplayed)
{
    CallRoad c;
    InfoHoldingState state; // in place of the road's pass-through state
    const CallEnder ender{c.alice};
    c.road.phoneSends(c.inviteWithSdp());
    ASSERT_NE(c.road.atServer(), nullptr);
    c.road.phoneSends(c.road.request("INFO", "", "z9hG4bK-info"));
    EXPECT_EQ(c.road.atServer(0.3), nullptr);
    state.holding = false;
    c.alice->getCall("call-1", false)->processCachedMessages();
    std::unique_ptr<sipstack::SipMessage> info = c.road.atServer();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->method(), sipstack::INFO);
}

TEST(CallRoad, ACancelReachesAnInviteTheCallHoldsOrHasCached)
{
    for (const bool reInviting : {false, true}) {
        CallRoad c;
        HoldingState holding(reInviting); // in place of the road's pass-through state
        const CallEnder ender{c.alice};
        c.road.phoneSends(c.inviteWithSdp());
        ASSERT_TRUE(
            testsupport::runUntil(c.road.engine.reactor, [&] { return c.alice->getCall("call-1", false) != nullptr; }));
        std::string cancel = c.road.request("CANCEL", "", "z9hG4bK-inv");
        c.road.phoneSends(cancel);
        std::vector<int> answers;
        while (answers.size() < 2) {
            std::unique_ptr<sipstack::SipMessage> answer = c.atPhoneSkippingTrying();
            ASSERT_NE(answer, nullptr) << reInviting;
            answers.push_back(answer->statusCode() * 10 + (answer->cseqMethod() == sipstack::CANCEL ? 1 : 0));
        }
        std::sort(answers.begin(), answers.end());
        EXPECT_EQ(answers, (std::vector<int>{2001, 4870})) << reInviting;
        EXPECT_EQ(c.road.atServer(0.2), nullptr) << reInviting;
    }
}

TEST(CallRoad, AnInviteRefusedBeforeItStartsLeavesNoCallBehind)
{
    CallRoad c;
    const struct {
        const char* extra;
        int code;
    } refusals[] = {{"Max-Forwards: 0\r\n", 483}, {"Proxy-Require: foo\r\n", 420}};
    int n = 0;
    for (const auto& refusal : refusals) {
        const std::string callId = "refused-" + std::to_string(++n);
        c.road.phoneSends(c.road.request("INVITE", refusal.extra, "z9hG4bK-" + callId, callId));
        std::unique_ptr<sipstack::SipMessage> answer = c.atPhoneSkippingTrying();
        ASSERT_NE(answer, nullptr) << refusal.code;
        EXPECT_EQ(answer->statusCode(), refusal.code);
        EXPECT_EQ(c.alice->getNumberOfCalls(), 0) << refusal.code;
    }
    c.alice->unregisterUser();
    EXPECT_EQ(c.road.proxy->getRegistrations().size(), 0u);
}

// An offer the engine cannot read never goes on with the softphone's own addresses in it; one in
// another order than RFC 4566's, as several softphones write it, is read and goes on.
TEST(CallRoad, AnOfferThatCannotBeReadIsRefusedWith488)
{
    CallRoad c;
    const std::string unreadable[] = {
        "v=0\r\no=alice 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 0\r\n", // no t=
        "hello\r\n",
    };
    int n = 0;
    for (const std::string& sdp : unreadable) {
        const std::string callId = "unreadable-" + std::to_string(++n);
        c.road.phoneSends(c.inviteWithSdp(sdp, callId));
        std::unique_ptr<sipstack::SipMessage> answer = c.atPhoneSkippingTrying();
        ASSERT_NE(answer, nullptr) << sdp;
        EXPECT_EQ(answer->statusCode(), 488) << sdp;
        EXPECT_EQ(c.alice->getNumberOfCalls(), 0) << sdp;
    }
    EXPECT_TRUE(c.passThroughState->heard.empty());

    const std::string outOfOrder = "v=0\r\no=alice 1 1 IN IP4 127.0.0.1\r\ns=-\r\na=sendrecv\r\n"
                                   "c=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
    c.road.phoneSends(c.inviteWithSdp(outOfOrder, "reordered"));
    std::unique_ptr<sipstack::SipMessage> invite = c.road.atServer();
    ASSERT_NE(invite, nullptr);
    EXPECT_EQ(invite->callId(), "reordered") << "an unreadable offer went on";
    EXPECT_NE(invite->getSdp(), nullptr);
}

// Holds an answer with SDP as a state waiting for its media does, and passes on one without.
class AnswerHoldingState : public PassThroughCallState {
public:
    CallState* inviteResponse(CallStateOwner* owner, sipstack::SipMessage* response, bool) override
    {
        if (response->getSdp() != nullptr) {
            owner->storeSdp(response->getSdp(), false, false);
        } else {
            owner->passOnResponse();
        }
        return this;
    }
};

TEST(CallRoad, AnAnswerWithoutSdpAfterAHeldOneGoesOnAlone)
{
    CallRoad c;
    AnswerHoldingState state; // in place of the road's pass-through state
    const CallEnder ender{c.alice};
    c.road.phoneSends(c.inviteWithSdp());
    std::unique_ptr<sipstack::SipMessage> invite = c.road.atServer();
    ASSERT_NE(invite, nullptr);
    std::unique_ptr<sipstack::SipMessage> early = sipstack::Helper::makeResponse(*invite, 183);
    early->setSdp(*sipstack::SdpContents::parse(OFFER));
    c.road.server.sendTo(c.road.proxy->getSipPort(), early->encode());
    c.serverAnswers(*invite, 200, "Contact: <sip:bob@" + c.road.server.hostPort() + ">\r\n");
    std::unique_ptr<sipstack::SipMessage> ok = c.atPhoneSkippingTrying();
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->statusCode(), 200);
    EXPECT_EQ(ok->getSdp(), nullptr);
}

TEST(CallRoad, TheCallsCancelOfTheClientsInviteGoesWhereTheInviteWent)
{
    CallRoad c;
    c.road.phoneSends(c.inviteWithSdp());
    std::unique_ptr<sipstack::SipMessage> invite = c.road.atServer();
    ASSERT_NE(invite, nullptr);
    c.alice->getCall("call-1", false)->sendCancel();
    std::unique_ptr<sipstack::SipMessage> cancel = c.road.atServer();
    while (cancel != nullptr && cancel->method() == sipstack::INVITE) {
        cancel = c.road.atServer();
    }
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->method(), sipstack::CANCEL);
    EXPECT_EQ(cancel->topVia().branch(), invite->topVia().branch());
    EXPECT_EQ(cancel->cseqSequence(), invite->cseqSequence());
}

// Holds INVITEs and INFOs back while the proxy's own re-INVITE runs, and passes them afterwards.
class ReInvitingState : public PassThroughCallState {
public:
    CallState* handleInvite(CallStateOwner* owner, sipstack::SipMessage* invite, bool fromClient,
                            InviteHandler* handler) override
    {
        if (reInviting) {
            throw NotWhileReInvitingException();
        }
        return PassThroughCallState::handleInvite(owner, invite, fromClient, handler);
    }
    CallState* handleInfo(CallStateOwner* owner, sipstack::SipMessage* info, bool fromClient) override
    {
        if (reInviting) {
            throw NotWhileReInvitingException();
        }
        return PassThroughCallState::handleInfo(owner, info, fromClient);
    }
    bool reInviting = true;
};

TEST(CallRoad, RequestsHeldForACallThatGoesAreAnsweredAndUnfiled)
{
    CallRoad c;
    ReInvitingState state; // in place of the road's pass-through state
    c.road.phoneSends(c.inviteWithSdp());
    ASSERT_TRUE(
        testsupport::runUntil(c.road.engine.reactor, [&] { return c.alice->getCall("call-1", false) != nullptr; }));
    c.road.phoneSends(c.road.request("INFO", "", "z9hG4bK-info"));
    testsupport::runFor(c.road.engine.reactor, 0.2);
    delete c.alice->getCalls().remove("call-1");
    EXPECT_EQ(c.road.answersAtPhone(2), (std::vector<std::string>{"481 INFO", "481 INVITE"}));
    EXPECT_TRUE(c.road.proxy->getRequestMap().isEmpty()) << c.road.proxy->getRequestMap().toString();
    c.road.phoneSends(c.road.request("CANCEL", "", "z9hG4bK-inv"));
    EXPECT_EQ(c.road.answersAtPhone(1), (std::vector<std::string>{"481 CANCEL"}));
    EXPECT_EQ(c.road.atServer(0.2), nullptr);
}

TEST(CallRoad, ACancelBeforeTheReplayEndsTheCachedInviteThere)
{
    CallRoad c;
    ReInvitingState state; // in place of the road's pass-through state
    const CallEnder ender{c.alice};
    c.road.phoneSends(c.inviteWithSdp());
    ASSERT_TRUE(
        testsupport::runUntil(c.road.engine.reactor, [&] { return c.alice->getCall("call-1", false) != nullptr; }));
    testsupport::runFor(c.road.engine.reactor, 0.1);
    state.reInviting = false;
    c.alice->getCall("call-1", false)->processCachedMessages();
    // On the same pass, before the replay: handed over as the dispatcher hands the phone's CANCEL.
    std::unique_ptr<sipstack::SipMessage> cancel =
        sipstack::SipMessage::make(c.road.request("CANCEL", "", "z9hG4bK-inv"));
    c.road.proxy->reprocess(std::move(cancel), false);
    EXPECT_EQ(c.road.answersAtPhone(2), (std::vector<std::string>{"200 CANCEL", "487 INVITE"}));
    // The replay that follows has nothing left to send.
    EXPECT_EQ(c.road.atServer(0.2), nullptr);
}

} // namespace

// The callee's answer crossed the caller's CANCEL: the engine answers the caller 487 itself, as
// the cancelling state does, and hangs the callee up on its own.
class AnswerCrossingCancelState : public PassThroughCallState {
public:
    CallState* inviteResponse(CallStateOwner* owner, sipstack::SipMessage* response, bool) override
    {
        heard.push_back("response " + std::to_string(response->statusCode()));
        if (response->statusCode() >= 200 && response->statusCode() < 300) {
            owner->callAccepted(*response);
            owner->reject(487);
        }
        return this;
    }
};

// The caller acknowledges an answer the callee never saw: the ACK ends at the engine.
TEST(CallRoad, TheAckOfTheEnginesOwnFinalAnswerGoesNoFurther)
{
    CallRoad c;
    AnswerCrossingCancelState state; // in place of the road's pass-through state
    const CallEnder ender{c.alice};
    c.road.phoneSends(c.inviteWithSdp());
    std::unique_ptr<sipstack::SipMessage> invite = c.road.atServer();
    ASSERT_NE(invite, nullptr);
    c.serverAnswers(*invite, 200, "Contact: <sip:bob@" + c.road.server.hostPort() + ">\r\n");
    std::unique_ptr<sipstack::SipMessage> cancelled = c.atPhoneSkippingTrying();
    ASSERT_NE(cancelled, nullptr);
    EXPECT_EQ(cancelled->statusCode(), 487);

    c.road.phoneSends(c.ackFor(cancelled->to().param("tag"), "z9hG4bK-inv"));
    ASSERT_TRUE(testsupport::runUntil(c.road.engine.reactor, [&] {
        return std::find(state.heard.begin(), state.heard.end(), "ack from client") != state.heard.end();
    }));
    for (auto atServer = c.road.atServer(0.3); atServer != nullptr; atServer = c.road.atServer(0.3)) {
        EXPECT_NE(atServer->method(), sipstack::ACK) << "the caller's ACK of the engine's 487 reached the callee";
    }
}

// Takes the call's first INVITE and ignores every later one, as the states do while an INVITE
// is answered.
class LaterInvitesIgnoringState : public PassThroughCallState {
public:
    CallState* handleInvite(CallStateOwner* owner, sipstack::SipMessage* invite, bool fromClient,
                            InviteHandler* handler) override
    {
        if (invites++ == 0) {
            return PassThroughCallState::handleInvite(owner, invite, fromClient, handler);
        }
        heard.push_back("ignored invite");
        return this;
    }
    int invites = 0;
};

// An INVITE the call's state ignores is answered 500 with a Retry-After of up to ten seconds, and
// goes no further.
TEST(CallRoad, AnInviteTheStateIgnoresIsAnswered500WithRetryAfter)
{
    CallRoad c;
    LaterInvitesIgnoringState state; // in place of the road's pass-through state
    const CallEnder ender{c.alice};
    c.road.phoneSends(c.inviteWithSdp());
    ASSERT_NE(c.road.atServer(), nullptr);
    std::string second = c.road.request("INVITE", "", "z9hG4bK-inv2");
    second.replace(second.find("CSeq: 1 INVITE"), 14, "CSeq: 2 INVITE");
    c.road.phoneSends(second);
    std::unique_ptr<sipstack::SipMessage> refused = c.atPhoneSkippingTrying();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->statusCode(), 500);
    EXPECT_EQ(refused->cseqSequence(), 2u);
    ASSERT_TRUE(refused->hasHeader("Retry-After"));
    const int retryAfter = std::stoi(refused->headerValue("Retry-After"));
    EXPECT_GE(retryAfter, 0);
    EXPECT_LE(retryAfter, 10);
    EXPECT_EQ(state.heard.back(), "ignored invite");
    EXPECT_EQ(c.road.atServer(0.2), nullptr);
    EXPECT_NE(c.alice->getCall("call-1", false)->getInviteHandler(), nullptr);
}
