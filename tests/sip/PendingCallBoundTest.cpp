// Calls that wait for their first answer hold media ports: one source address may have only so
// many, and an INVITE past them is refused statelessly, 503 with a Retry-After, while every other
// source is served. A softphone and a flooding local process play the two sources over UDP.

#include "sip/CallFakes.h"
#include "sip/ProxyRoad.h"
#include "sip/UdpRegistration.h"
#include "sip/call/Call.h"
#include "sip/call/PendingCallBound.h"
#include "sip/call/RetryAfter.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

namespace {

class PendingCallRoad {
public:
    PendingCallRoad()
    {
        environment.callSettings.udpPortRangeSize = 32; // 16 pairs: two waiting calls a source
        environment.nextRandom = 7;
        road.proxy->setCallEnvironment(&environment);
        (void)road.engine.config.enableStunMedia(false);
        (void)road.engine.config.enableTurnMedia(false);
        (void)road.engine.config.setIceEnabled(false);
        road.start();
        alice = road.proxy->getRegistrations().create(
            "alice@example.com", sipstack::NameAddr("<sip:alice@" + road.phone.hostPort() + ">"), 3600, false, false);
    }
    ~PendingCallRoad() { road.proxy->stop(); }

    // alice's INVITE as the peer sends it.
    std::string inviteFrom(const siptest::UdpSipPeer& peer, const std::string& callId) const
    {
        return "INVITE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP " + peer.hostPort() + ";branch=z9hG4bK-" +
               callId + ";rport\r\nFrom: <sip:alice@example.com>;tag=" + callId +
               "\r\nTo: <sip:bob@example.com>\r\nCall-ID: " + callId + "\r\nCSeq: 1 INVITE\r\nContact: <sip:alice@" +
               peer.hostPort() + ">\r\nContent-Length: 0\r\n\r\n";
    }
    void sends(const siptest::UdpSipPeer& peer, const std::string& callId)
    {
        peer.sendTo(road.proxy->getSipPort(), inviteFrom(peer, callId));
    }
    std::unique_ptr<sipstack::SipMessage> finalAt(siptest::UdpSipPeer& peer, double seconds = 5.0)
    {
        int tryings = 0;
        return peer.receiveSkippingTrying(road.engine.reactor, tryings, seconds);
    }

    siptest::ProxyRoad road;
    calltest::RecordingEnvironment environment;
    siptest::UdpSipPeer flooder{"127.0.0.5"};
    UdpRegistration* alice = nullptr;
};

TEST(PendingCallBound, AnEighthOfThePortPairsAtLeastOne)
{
    EXPECT_EQ(PendingCallBound::perSource(800), 50u);
    EXPECT_EQ(PendingCallBound::perSource(32), 2u);
    EXPECT_EQ(PendingCallBound::perSource(17), 1u);
    EXPECT_EQ(PendingCallBound::perSource(0), 1u);
}

// Two unanswered INVITEs from one address fill its share; the third is refused and leaves no
// call behind, while the softphone's own call goes on. A final answer makes room again.
TEST(PendingCallBound, ASourcePastItsWaitingCallsIsRefused503AndOthersAreServed)
{
    testsupport::TraceCapture log("SIP", "WARNING");
    PendingCallRoad p;
    p.sends(p.flooder, "flood-1");
    p.sends(p.flooder, "flood-2");
    std::unique_ptr<sipstack::SipMessage> first = p.road.atServer();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(p.road.atServer(), nullptr);
    p.sends(p.flooder, "flood-3");
    std::unique_ptr<sipstack::SipMessage> refused = p.finalAt(p.flooder);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->statusCode(), 503);
    EXPECT_EQ(refused->callId(), "flood-3");
    EXPECT_EQ(refused->headerValue("Retry-After"), std::to_string(RetryAfter::seconds(7)));
    EXPECT_EQ(p.road.atServer(0.2), nullptr);
    EXPECT_EQ(p.alice->getCall("flood-3", false), nullptr);
    // A flood draws one line for many refusals, not one each.
    p.sends(p.flooder, "flood-3b");
    std::unique_ptr<sipstack::SipMessage> refusedAgain = p.finalAt(p.flooder);
    ASSERT_NE(refusedAgain, nullptr);
    EXPECT_EQ(refusedAgain->statusCode(), 503);
    EXPECT_EQ(log.count("waiting for a first answer are at their bound"), 1);

    p.sends(p.road.phone, "phone-1");
    std::unique_ptr<sipstack::SipMessage> phoneCall = p.road.atServer();
    ASSERT_NE(phoneCall, nullptr);
    EXPECT_EQ(phoneCall->callId(), "phone-1");

    p.road.serverAnswers(*first, 486);
    std::unique_ptr<sipstack::SipMessage> busy = p.finalAt(p.flooder);
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(busy->statusCode(), 486);
    p.sends(p.flooder, "flood-4");
    std::unique_ptr<sipstack::SipMessage> taken = p.road.atServer();
    while (taken != nullptr && taken->method() == sipstack::ACK) { // the ACK of the 486
        taken = p.road.atServer();
    }
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->callId(), "flood-4");
}

} // namespace
