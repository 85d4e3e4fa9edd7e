// A call holds a media port pair per stream until its media are closed, whatever answer it got.
// Strangers (senders without a registration through the engine, whatever user their From names)
// may hold only an address's share and, together, a part of the pairs; an INVITE past them is
// refused statelessly, 503 with a Retry-After, while the registered softphone and the service's
// calls to it are served. Flooding local processes play the strangers over UDP.

#include "sip/call/PendingCallBound.h"
#include "sip/CallFakes.h"
#include "sip/ProxyRoad.h"
#include "sip/SenderFlow.h"
#include "sip/UdpRegistration.h"
#include "sip/call/Call.h"
#include "sip/call/RetryAfter.h"
#include "sipstack/Helper.h"
#include "sipstack/SdpContents.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

namespace {

class PendingCallRoad {
public:
    PendingCallRoad()
    {
        environment.callSettings.udpPortRangeSize = 32; // 16 pairs: 2 an address, 8 for all strangers
        environment.nextRandom = 7;
        road.proxy->setCallEnvironment(&environment);
        (void)road.engine.config.enableStunMedia(false);
        (void)road.engine.config.enableTurnMedia(false);
        (void)road.engine.config.setIceEnabled(false);
        road.start();
        alice = road.proxy->getRegistrations().create(
            "alice@example.com", sipstack::NameAddr("<sip:alice@" + road.phone.hostPort() + ">"), 3600, false, false);
        alice->setFlow({road.phone.address(), road.phone.port()});
    }
    ~PendingCallRoad() { road.proxy->stop(); }

    // alice's INVITE as the peer sends it, offering that many audio and video streams.
    static std::string inviteFrom(const siptest::UdpSipPeer& peer, const std::string& callId, int streams = 1)
    {
        std::string sdp =
            "v=0\r\no=alice 1 1 IN IP4 " + peer.address() + "\r\ns=-\r\nc=IN IP4 " + peer.address() + "\r\nt=0 0\r\n";
        for (int i = 0; i < streams; ++i) {
            sdp += std::string(i % 2 == 0 ? "m=audio " : "m=video ") + std::to_string(40000 + 2 * i) + " RTP/AVP 0\r\n";
        }
        return "INVITE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP " + peer.hostPort() + ";branch=z9hG4bK-" +
               callId + ";rport\r\nFrom: <sip:alice@example.com>;tag=" + callId +
               "\r\nTo: <sip:bob@example.com>\r\nCall-ID: " + callId + "\r\nCSeq: 1 INVITE\r\nContact: <sip:alice@" +
               peer.hostPort() + ">\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) +
               "\r\n\r\n" + sdp;
    }
    void sends(const siptest::UdpSipPeer& peer, const std::string& callId, int streams = 1)
    {
        peer.sendTo(road.proxy->getSipPort(), inviteFrom(peer, callId, streams));
    }
    std::unique_ptr<sipstack::SipMessage> finalAt(siptest::UdpSipPeer& peer, double seconds = 5.0)
    {
        int tryings = 0;
        return peer.receiveSkippingTrying(road.engine.reactor, tryings, seconds);
    }
    // The next INVITE of the call the server gets, ACKs and the stack's retransmissions of
    // others skipped; null when none comes.
    std::unique_ptr<sipstack::SipMessage> inviteAtServer(const std::string& callId, double seconds = 5.0)
    {
        std::unique_ptr<sipstack::SipMessage> got = road.atServer(seconds);
        while (got != nullptr && (got->method() != sipstack::INVITE || got->callId() != callId)) {
            got = road.atServer(seconds);
        }
        return got;
    }
    // The peer's INVITE is refused at the bound, and nothing of it reaches the server.
    void expectRefused(siptest::UdpSipPeer& peer, const std::string& callId, int streams = 1)
    {
        sends(peer, callId, streams);
        std::unique_ptr<sipstack::SipMessage> refused = finalAt(peer);
        ASSERT_NE(refused, nullptr) << callId;
        EXPECT_EQ(refused->statusCode(), 503) << callId;
        EXPECT_EQ(refused->callId(), callId);
        EXPECT_EQ(refused->headerValue("Retry-After"), std::to_string(RetryAfter::seconds(7)));
        EXPECT_EQ(inviteAtServer(callId, 0.2), nullptr) << callId;
        EXPECT_EQ(alice->getCall(callId, false), nullptr) << callId;
    }
    void expectTaken(const siptest::UdpSipPeer& peer, const std::string& callId, int streams = 1)
    {
        sends(peer, callId, streams);
        EXPECT_NE(inviteAtServer(callId), nullptr) << callId;
    }
    // The peer acknowledges a failure answer to its INVITE.
    void acknowledges(const siptest::UdpSipPeer& peer, const std::string& callId, const sipstack::SipMessage& answer)
    {
        const auto invite = sipstack::SipMessage::make(inviteFrom(peer, callId));
        peer.sendTo(road.proxy->getSipPort(), sipstack::Helper::makeFailureAck(*invite, answer)->encode());
    }

    siptest::ProxyRoad road;
    calltest::RecordingEnvironment environment;
    siptest::UdpSipPeer flooder{"127.0.0.5"};
    UdpRegistration* alice = nullptr;
};

TEST(PendingCallBound, SharesOfThePortPairs)
{
    const struct {
        int rangeSize;
        std::size_t perSource;
        std::size_t forStrangers;
    } cases[] = {{800, 50, 200}, {64, 4, 16}, {32, 2, 8}, {17, 1, 4}, {0, 1, 1}, {-5, 1, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(PendingCallBound::perSource(c.rangeSize), c.perSource) << c.rangeSize;
        EXPECT_EQ(PendingCallBound::forStrangers(c.rangeSize), c.forStrangers) << c.rangeSize;
    }
    const siptest::UdpSipPeer peer;
    const std::string bare = "INVITE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK-1"
                             "\r\nFrom: <sip:alice@example.com>;tag=1\r\nTo: <sip:bob@example.com>\r\nCall-ID: 1"
                             "\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(PendingCallBound::pairsOffered(*sipstack::SipMessage::make(bare)), 1u);
    EXPECT_EQ(PendingCallBound::pairsOffered(*sipstack::SipMessage::make(PendingCallRoad::inviteFrom(peer, "a"))), 1u);
    EXPECT_EQ(PendingCallBound::pairsOffered(*sipstack::SipMessage::make(PendingCallRoad::inviteFrom(peer, "b", 6))),
              6u);
    std::string declined = PendingCallRoad::inviteFrom(peer, "c", 2);
    declined.replace(declined.find("m=video 40002"), 13, "m=video     0");
    EXPECT_EQ(PendingCallBound::pairsOffered(*sipstack::SipMessage::make(declined)), 1u);
}

// A stranger writing alice into From fills its address's share with two calls; the next is
// refused and leaves no call behind, while alice's own phone goes on. A call answered with a
// failure keeps its pair until its ACK: only then is there room again.
TEST(PendingCallBound, AStrangersCallKeepsItsPairsUntilItsFailureIsAcknowledged)
{
    testsupport::TraceCapture log("SIP", "WARNING");
    PendingCallRoad p;
    p.sends(p.flooder, "flood-1");
    std::unique_ptr<sipstack::SipMessage> first = p.inviteAtServer("flood-1");
    ASSERT_NE(first, nullptr);
    p.expectTaken(p.flooder, "flood-2");
    p.expectRefused(p.flooder, "flood-3");
    // A flood draws one line for many refusals, not one each.
    p.expectRefused(p.flooder, "flood-3b");
    EXPECT_EQ(log.count("without a registration are at their bound"), 1);

    p.expectTaken(p.road.phone, "phone-1");

    p.road.serverAnswers(*first, 404);
    std::unique_ptr<sipstack::SipMessage> notFound = p.finalAt(p.flooder);
    ASSERT_NE(notFound, nullptr);
    EXPECT_EQ(notFound->statusCode(), 404);
    p.expectRefused(p.flooder, "flood-4");
    p.acknowledges(p.flooder, "flood-1", *notFound);
    ASSERT_TRUE(
        testsupport::runUntil(p.road.engine.reactor, [&] { return p.alice->getCall("flood-1", false) == nullptr; }));
    p.expectTaken(p.flooder, "flood-5");
}

// A challenged call keeps its media for the INVITE with credentials: it keeps its place too.
TEST(PendingCallBound, AChallengedCallKeepsItsPlace)
{
    PendingCallRoad p;
    for (const std::string callId : {"challenged-1", "challenged-2"}) {
        p.sends(p.flooder, callId);
        std::unique_ptr<sipstack::SipMessage> invite = p.inviteAtServer(callId);
        ASSERT_NE(invite, nullptr);
        p.road.serverAnswers(*invite, 407);
        std::unique_ptr<sipstack::SipMessage> challenge = p.finalAt(p.flooder);
        ASSERT_NE(challenge, nullptr);
        EXPECT_EQ(challenge->statusCode(), 407);
        p.acknowledges(p.flooder, callId, *challenge);
    }
    testsupport::runFor(p.road.engine.reactor, 0.2);
    p.expectRefused(p.flooder, "after-challenges");
}

// The bound counts pairs: a call offering two streams fills an address's share alone, and an
// offer larger than the share is refused before anything is reserved.
TEST(PendingCallBound, ACallCountsOnePairPerStream)
{
    PendingCallRoad p;
    p.expectTaken(p.flooder, "two-streams", 2);
    p.expectRefused(p.flooder, "one-more");
    siptest::UdpSipPeer other("127.0.0.6");
    p.expectRefused(other, "six-streams", 6);
    EXPECT_TRUE(p.environment.created.size() <= 2u) << p.environment.created.size();
}

// Strangers on many addresses, each within its share, fill the strangers' part together; the
// next address is refused, while the registered phone and a call from the service to alice are
// served. A stranger on the phone's own address but another port is a stranger too.
TEST(PendingCallBound, StrangersOnManyAddressesShareOnePart)
{
    PendingCallRoad p;
    std::vector<std::unique_ptr<siptest::UdpSipPeer>> strangers;
    for (int i = 0; i < 4; ++i) {
        strangers.push_back(std::make_unique<siptest::UdpSipPeer>("127.0.0." + std::to_string(10 + i)));
        p.expectTaken(*strangers.back(), "spread-" + std::to_string(i), 2);
    }
    siptest::UdpSipPeer late("127.0.0.20");
    p.expectRefused(late, "late");
    siptest::UdpSipPeer besidePhone("127.0.0.1");
    p.expectRefused(besidePhone, "beside-phone");

    p.expectTaken(p.road.phone, "phone-1", 2);
    std::string toAlice = PendingCallRoad::inviteFrom(p.road.server, "from-service", 2);
    toAlice.replace(toAlice.find("INVITE sip:bob@example.com"), 26, "INVITE sip:alice@example.com");
    p.road.server.sendTo(p.road.proxy->getSipPort(), toAlice);
    std::unique_ptr<sipstack::SipMessage> atPhone = p.road.atPhone();
    while (atPhone != nullptr && !atPhone->isRequest()) {
        atPhone = p.road.atPhone();
    }
    ASSERT_NE(atPhone, nullptr);
    EXPECT_EQ(atPhone->callId(), "from-service");
}

// A stranger's answered call that offers more streams in a re-INVITE counts those it adds
// before anything is reserved: past its address's share the re-INVITE is refused, and the call
// stays as it was.
TEST(PendingCallBound, AStrangersReInviteCountsTheStreamsItAdds)
{
    PendingCallRoad p;
    p.sends(p.flooder, "grows");
    std::unique_ptr<sipstack::SipMessage> invite = p.inviteAtServer("grows");
    ASSERT_NE(invite, nullptr);
    std::unique_ptr<sipstack::SipMessage> ok = sipstack::Helper::makeResponse(*invite, 200);
    ok->setContacts({sipstack::NameAddr("<sip:bob@" + p.road.server.hostPort() + ">")});
    ok->setSdp(*sipstack::SdpContents::parse("v=0\r\no=bob 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                                             "t=0 0\r\nm=audio 41000 RTP/AVP 0\r\n"));
    p.road.server.sendTo(p.road.proxy->getSipPort(), ok->encode());
    std::unique_ptr<sipstack::SipMessage> accepted = p.finalAt(p.flooder);
    ASSERT_NE(accepted, nullptr);
    ASSERT_EQ(accepted->statusCode(), 200);
    const std::string toTag = "To: <sip:bob@example.com>;tag=" + accepted->to().param("tag");
    const auto inDialog = [&](const std::string& method, int cseq, int streams) {
        std::string text = PendingCallRoad::inviteFrom(p.flooder, "grows", streams);
        text.replace(text.find("To: <sip:bob@example.com>"), 25, toTag);
        text.replace(text.find("CSeq: 1 INVITE"), 14, "CSeq: " + std::to_string(cseq) + " " + method);
        text.replace(0, 6, method);
        text.replace(text.find("branch=z9hG4bK-grows"), 20, "branch=z9hG4bK-grows-" + std::to_string(cseq));
        return text;
    };
    p.flooder.sendTo(p.road.proxy->getSipPort(), inDialog("ACK", 1, 0));
    const Call* call = p.alice->getCall("grows", false);
    ASSERT_NE(call, nullptr);
    ASSERT_TRUE(testsupport::runUntil(p.road.engine.reactor, [&] { return call->getState()->getName() == "Active"; }))
        << call->getState()->getName();
    const std::size_t held = call->heldPortPairs();

    p.flooder.sendTo(p.road.proxy->getSipPort(), inDialog("INVITE", 2, 3));
    std::unique_ptr<sipstack::SipMessage> refused = p.finalAt(p.flooder);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->statusCode(), 503);
    EXPECT_EQ(refused->cseqSequence(), 2u);
    EXPECT_EQ(p.inviteAtServer("grows", 0.2), nullptr);
    ASSERT_EQ(p.alice->getCall("grows", false), call);
    EXPECT_EQ(call->getState()->getName(), "Active");
    EXPECT_EQ(call->heldPortPairs(), held);
}

} // namespace
