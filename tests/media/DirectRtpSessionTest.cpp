// The relayed session over a fake registration: its leg road, the join failure, the deferred
// deletion, and the forwarding between the call's sockets and the media engine on loopback.

#include "media/DirectRtpSession.h"
#include "media/DirectUdpReceiver.h"
#include "media/LoopbackPeer.h"
#include "media/MediaFakes.h"
#include "net/UdpSocket.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using mediatest::HandlerRegistration;
using mediatest::LoopbackPeer;
using mediatest::RecordingOwner;

// The fake registration records each request as one line of text, and these are the lines a
// session from create() leaves there. The id call-1 comes from create() and the 7 is the default
// leg id of reserve(), so a change to either must be made here too.
const std::string RESERVE_REQUEST = "reserveLeg bob UP_DOWN_UDP_UDP true true call-1 audio";
const std::string JOIN_REQUEST = "joinLeg bob alice audio 7 call-1";
const std::string RELEASE_REQUEST = "releaseLeg call-1 7";

// The session is held by a raw pointer because in most tests it deletes itself on a pass of the
// reactor. After that the pointer dangles, so the fixture asks the handle in alive, not the
// session, whether it still exists.
class DirectRtpSessionTest : public ::testing::Test {
protected:
    // Sockets passed in are left to the session; no test deletes them itself.
    void create(UdpSocket* rtp = nullptr, UdpSocket* rtcp = nullptr)
    {
        session = new DirectRtpSession(&registration, "audio", &owner, "call-1", rtp, rtcp, "relay.example");
        // Taken while the session surely exists. The handle outlives it and its target turns null
        // on deletion, so gone() never has to touch freed memory.
        alive = session->ReserveLegHandler::handle();
    }
    void TearDown() override
    {
        // A test that stops at a failed ASSERT, or never ends its session, leaves it to be deleted
        // here. If create() was never called, alive is empty, gone() is false and the delete of a
        // null pointer does nothing.
        if (!gone())
            delete session;
    }
    // The session was deleted: every handle of its handlers went blank.
    bool gone() const { return alive && *alive == nullptr; }
    // Deleted on one of the next passes; a loaded machine may take a while.
    [[nodiscard]] bool goesSoon()
    {
        return testsupport::runUntil(
            reactor, [this] { return gone(); }, 1.0);
    }
    void reserve(int legId = 7)
    {
        // init() must come first: it places the reservation that the next line answers.
        session->init();
        // The answer is delivered as a direct call, so when this returns the session has already
        // told its owner and asked to join. The second and fourth arguments become the local media
        // address and port, and the fifth is the leg id named in the later join and release.
        registration.reserve->reserveLegOk("me.host", "127.0.0.1", 443, 40000, legId, 99);
    }

    // Declared first, so it is built before the other members and destroyed after them. Deferred
    // deletions happen only while a test runs it.
    Reactor reactor;
    HandlerRegistration registration;
    RecordingOwner owner;
    DirectRtpSession* session = nullptr;
    ResponseHandler::Handle alive;
};

TEST_F(DirectRtpSessionTest, ReservesJoinsAndReleasesItsLegThenGoesOnALaterPass)
{
    create();
    EXPECT_FALSE(session->isReserved());
    EXPECT_EQ(session->getLocalMediaAddress(), "");
    reserve();
    EXPECT_TRUE(session->isReserved());
    EXPECT_EQ(session->getLocalMediaAddress(), "127.0.0.1");
    EXPECT_EQ(session->getLocalMediaPort(), 40000u);
    // The public address is the relay name given to the constructor, not the address from the
    // reservation's answer.
    EXPECT_EQ(session->getPublicMediaAddress(), "relay.example");
    EXPECT_EQ(session->getPublicMediaPort(), 8888u);
    EXPECT_EQ(owner.heard, std::vector<std::string>{"reserved audio"});
    session->ack(); // joined already: changes nothing
    registration.join->joinLegOk();
    EXPECT_TRUE(session->isActive());
    session->close(CallEndReason::NORMAL);
    EXPECT_EQ(registration.requests, (std::vector<std::string>{RESERVE_REQUEST, JOIN_REQUEST, RELEASE_REQUEST}));
    registration.release->releaseLegOk();
    // The answer is a call into the session itself, so deleting it there would free the object
    // whose method is still running.
    EXPECT_FALSE(gone()) << "deleted inside the answer that finished it";
    ASSERT_TRUE(goesSoon());
}

TEST_F(DirectRtpSessionTest, ALegIdOfZeroIsNoReservation)
{
    create();
    // The answer comes through the success callback, so isReserved() must go by the leg id and not
    // by which callback was called.
    reserve(0);
    EXPECT_FALSE(session->isReserved());
}

// The call closing the session inside the failure report must not release the leg twice.
TEST_F(DirectRtpSessionTest, AJoinFailureIsReportedOnceReleasesTheLegAndEndsOnTheAnswer)
{
    // Either answer to the release must end the session, since after a refusal there is nothing
    // more to wait for. The second round overwrites the session pointer, which loses nothing
    // because the first round waited for the deletion.
    for (bool releaseFails : {false, true}) {
        SCOPED_TRACE(releaseFails ? "release fails" : "release answered");
        owner.heard.clear();
        registration.requests.clear();
        create();
        reserve();
        // Drops the "reserved audio" report, so that only what the failure causes is compared
        // below.
        owner.heard.clear();
        // Runs inside the owner's failure report, so close() is entered while joinLegFailed() is
        // still on the stack.
        owner.then = [this] { session->close(CallEndReason::NORMAL); };
        registration.join->joinLegFailed("no such leg");
        // Unset so that no later report, such as those of the next round, closes the session
        // early.
        owner.then = nullptr;
        EXPECT_EQ(owner.heard, std::vector<std::string>{"failed JOIN_MEDIA_FAILED"});
        EXPECT_EQ(registration.requests, (std::vector<std::string>{RESERVE_REQUEST, JOIN_REQUEST, RELEASE_REQUEST}));
        // The first reason stays: the NORMAL of the nested close() does not replace it. The
        // session can still be asked because its release is not answered yet.
        EXPECT_EQ(session->getFailReason(), CallEndReason::JOIN_MEDIA_FAILED);
        if (releaseFails)
            registration.release->releaseLegFailed("unknown leg");
        else
            registration.release->releaseLegOk();
        ASSERT_TRUE(goesSoon());
    }
}

TEST_F(DirectRtpSessionTest, AFailedReservationTellsTheCallAndEndsWithoutARelease)
{
    create();
    session->init();
    registration.reserve->reserveLegFailed("no media engine");
    EXPECT_EQ(owner.heard, std::vector<std::string>{"failed RESERVE_MEDIA_FAILED"});
    EXPECT_TRUE(session->isRejected());
    ASSERT_TRUE(goesSoon());
    // No leg was granted, so there is none to release. Checking after the deletion also catches a
    // release sent on the way out.
    EXPECT_EQ(registration.requests, std::vector<std::string>{RESERVE_REQUEST});
}

TEST_F(DirectRtpSessionTest, ASessionClosedBeforeItStartedGoesWithoutARequest)
{
    create();
    // With no request under way no answer will ever come, so close() itself has to arrange the
    // deletion.
    session->close(CallEndReason::NORMAL);
    ASSERT_TRUE(goesSoon());
    EXPECT_TRUE(registration.requests.empty());
}

TEST_F(DirectRtpSessionTest, ACloseWhileReservingReleasesTheFreshLegWithoutTellingTheCall)
{
    create();
    session->init();
    // The leg id is known only from the answer, so the session must outlive its close, take id 7
    // from reserveLegOk() and release that leg without joining it.
    session->close(CallEndReason::USER_BUSY);
    registration.reserve->reserveLegOk("me.host", "127.0.0.1", 443, 40000, 7, 99);
    EXPECT_TRUE(owner.heard.empty());
    EXPECT_EQ(registration.requests, (std::vector<std::string>{RESERVE_REQUEST, RELEASE_REQUEST}));
    registration.release->releaseLegOk();
    ASSERT_TRUE(goesSoon());
}

TEST_F(DirectRtpSessionTest, CancelledModificationsCloseOnlyAStreamNotYetAccepted)
{
    create();
    reserve();
    registration.join->joinLegOk();
    session->accepted();
    session->cancelModifications();
    EXPECT_TRUE(session->isActive());
    EXPECT_FALSE(session->modify("v=0"));

    // create() overwrites both session and alive, so the first session is kept here and deleted by
    // hand at the end; TearDown() sees only the second.
    DirectRtpSession* accepted = session;
    create();
    reserve();
    registration.join->joinLegOk();
    // The same steps as before except for accepted(), which alone decides whether the stream
    // survives.
    session->cancelModifications();
    EXPECT_FALSE(session->isActive());
    // Only the last request is compared, because the log still holds those of the first session.
    EXPECT_EQ(registration.requests.back(), RELEASE_REQUEST);
    delete accepted;
}

// Gives a call socket on loopback, already open, so that its port can be read before the session
// gets it.
UdpSocket* callSocket(const InetAddr& softphone)
{
    auto* socket = new UdpSocket(nullptr, 0, "call");
    // Port 0 lets the kernel choose a free port, and 0x7f000001 is 127.0.0.1.
    socket->setLocalAddr(InetAddr(0, 0x7f000001u));
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot stand
    // in a function that returns one.
    EXPECT_TRUE(socket->open(false));
    socket->setRemoteAddrPort(softphone);
    return socket;
}

TEST_F(DirectRtpSessionTest, ForwardsEachWayOnlyFromThePeerExpectedThere)
{
    testsupport::TraceCapture trace("ALL", "WARNING");
    LoopbackPeer softphone;
    LoopbackPeer softphoneRtcp;
    LoopbackPeer engineRtp;
    LoopbackPeer stranger;
    UdpSocket* rtp = callSocket(softphone.address());
    UdpSocket* rtcp = callSocket(softphoneRtcp.address());
    const int callRtpPort = rtp->getLocalAddr().hport();
    create(rtp, rtcp);
    session->setPeerAddress("127.0.0.1", static_cast<unsigned>(softphone.port()), 0);
    session->init();
    // The answer names the engine peer's port as the place to forward to. Forwarding works from
    // here on, without an answer to the join.
    registration.reserve->reserveLegOk("me.host", "127.0.0.1", 443, engineRtp.port(), 7, 99);

    std::vector<LoopbackPeer::Datagram> atEngine;
    softphone.sendTo(callRtpPort, "rtp-out");
    stranger.sendTo(callRtpPort, "injected");
    // Waits until both datagrams have been judged, one dropped and one delivered. Waiting for the
    // delivery alone could end before the stranger's datagram was looked at.
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] {
        for (LoopbackPeer::Datagram& d : engineRtp.received())
            atEngine.push_back(std::move(d));
        return session->droppedDatagrams() == 1 && !atEngine.empty();
    }));
    ASSERT_EQ(atEngine.size(), 1u);
    EXPECT_EQ(atEngine[0].bytes, "rtp-out");

    // Back through the relay socket that wrote to the media engine; a stranger writing there is
    // dropped too.
    const int relayPort = atEngine[0].fromPort;
    stranger.sendTo(relayPort, "injected");
    engineRtp.sendTo(relayPort, "rtp-in");
    std::vector<LoopbackPeer::Datagram> atPhone;
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] {
        for (LoopbackPeer::Datagram& d : softphone.received())
            atPhone.push_back(std::move(d));
        // The counter covers both directions: 1 from the stranger at the call socket plus 1 at the
        // relay socket makes 2.
        return session->droppedDatagrams() == 2 && !atPhone.empty();
    }));
    ASSERT_EQ(atPhone.size(), 1u);
    EXPECT_EQ(atPhone[0].bytes, "rtp-in");
    // Media for the softphone leaves through the same socket it sends to, so it sees a single port
    // for both ways.
    EXPECT_EQ(atPhone[0].fromPort, callRtpPort);
    EXPECT_EQ(session->forwardedDatagrams(), 2u);
    EXPECT_TRUE(stranger.received().empty());
    EXPECT_EQ(trace.count("audio: WARNING: Dropping datagrams from 127.0.0.1:" + std::to_string(stranger.port())), 2)
        << "once per receiver, under the session's name";

    // Closed, the forwarding is gone at once: what still arrives reaches no freed receiver.
    session->close(CallEndReason::NORMAL);
    softphone.sendTo(callRtpPort, "late");
    // Nothing is expected to arrive, so there is no condition to wait for, only a short fixed
    // time.
    testsupport::runFor(reactor, 0.02);
    EXPECT_TRUE(engineRtp.received().empty());
}

// The call forgets a failed session: the session releases its leg and ends itself.
TEST_F(DirectRtpSessionTest, AFailedCallSocketIsToldOnceReleasesTheLegAndTheSessionEndsItself)
{
    struct Row {
        const char* when;
        bool joined;
        const char* told;
    };
    // The same socket failure is told under a different reason depending on how far the session
    // has come.
    const Row rows[] = {{"while reserving", false, "failed SOCKET_FAILURE"},
                        {"when active", true, "failed MEDIA_CLOSED"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.when);
        owner.heard.clear();
        registration.requests.clear();
        LoopbackPeer softphone;
        UdpSocket* rtp = callSocket(softphone.address());
        create(rtp, callSocket(softphone.address()));
        session->init();
        if (row.joined) {
            registration.reserve->reserveLegOk("me.host", "127.0.0.1", 443, 40000, 7, 99);
            registration.join->joinLegOk();
            owner.heard.clear();
        }
        mediatest::failSocket(rtp);
        mediatest::failSocket(rtp); // a second report is not told again
        EXPECT_EQ(owner.heard, std::vector<std::string>{row.told});
        // In the first row the leg is granted only after the failure, and the session must still
        // be there to release it. The second row released its leg at the failure itself.
        if (!row.joined)
            registration.reserve->reserveLegOk("me.host", "127.0.0.1", 443, 40000, 7, 99);
        EXPECT_EQ(registration.requests.back(), RELEASE_REQUEST);
        registration.release->releaseLegOk();
        ASSERT_TRUE(goesSoon());
    }
}

// While the softphone's address is unknown the first sender is taken, and only it.
TEST_F(DirectRtpSessionTest, WithoutThePeerAddressTheFirstSenderIsTaken)
{
    testsupport::TraceCapture trace("ALL", "INFO");
    LoopbackPeer softphone;
    LoopbackPeer engineRtp;
    LoopbackPeer stranger;
    UdpSocket* rtp = callSocket(softphone.address());
    const int callRtpPort = rtp->getLocalAddr().hport();
    // setPeerAddress() is left out on purpose: the remote address set on the socket does not count
    // as the expected sender.
    create(rtp, callSocket(softphone.address()));
    session->init();
    registration.reserve->reserveLegOk("me.host", "127.0.0.1", 443, engineRtp.port(), 7, 99);
    softphone.sendTo(callRtpPort, "first");
    std::vector<std::string> atEngine;
    const auto collect = [&] {
        for (std::string& d : engineRtp.receivedBytes())
            atEngine.push_back(std::move(d));
    };
    // The softphone's datagram must be through before the stranger sends, or the stranger could be
    // the first sender. The comma collects what has arrived, then tests it.
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return collect(), !atEngine.empty(); }));
    stranger.sendTo(callRtpPort, "injected");
    softphone.sendTo(callRtpPort, "second");
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return collect(), atEngine.size() >= 2; }));
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return session->droppedDatagrams() == 1; }));
    EXPECT_EQ(atEngine, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(trace.count("audio: Taking media from the first sender 127.0.0.1:" + std::to_string(softphone.port())),
              1);
}

// Without an RTCP port the softphone's RTCP is expected from its RTP port + 1; the relay's RTCP
// goes to the media engine's UDP port + 1.
TEST_F(DirectRtpSessionTest, WithoutAnRtcpPortRtcpIsTakenFromTheRtpPortPlusOne)
{
    LoopbackPeer softphoneRtcp;
    LoopbackPeer engineRtcp;
    LoopbackPeer stranger;
    UdpSocket* rtcp = callSocket(softphoneRtcp.address());
    const int callRtcpPort = rtcp->getLocalAddr().hport();
    create(callSocket(softphoneRtcp.address()), rtcp);
    // Works backwards from the RTCP peer: if it sits on port 50001, RTP is given as 50000 and 0
    // stands for no RTCP port, so 50001 is expected. The engine's port below is derived the same
    // way.
    session->setPeerAddress("127.0.0.1", static_cast<unsigned>(softphoneRtcp.port() - 1), 0);
    session->init();
    registration.reserve->reserveLegOk("me.host", "127.0.0.1", 443, engineRtcp.port() - 1, 7, 99);
    stranger.sendTo(callRtcpPort, "injected");
    softphoneRtcp.sendTo(callRtcpPort, "report");
    std::vector<std::string> atEngine;
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] {
        for (std::string& d : engineRtcp.receivedBytes())
            atEngine.push_back(std::move(d));
        return !atEngine.empty() && session->droppedDatagrams() == 1;
    }));
    EXPECT_EQ(atEngine, std::vector<std::string>{"report"});
}

// A softphone on this host advertising another of its addresses sends from the one the kernel
// picks (loopback here): between addresses of this host only the port counts.
TEST_F(DirectRtpSessionTest, ASoftphoneOnThisHostIsKnownByItsPort)
{
    struct Row {
        const char* sdpAddress;
        bool taken;
    };
    const Row rows[] = {{"127.0.0.2", true}, {"192.0.2.1", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sdpAddress);
        LoopbackPeer softphone;
        LoopbackPeer engineRtp;
        UdpSocket* rtp = callSocket(softphone.address());
        const int callRtpPort = rtp->getLocalAddr().hport();
        create(rtp, callSocket(softphone.address()));
        session->setPeerAddress(row.sdpAddress, static_cast<unsigned>(softphone.port()), 0);
        session->init();
        registration.reserve->reserveLegOk("me.host", "127.0.0.1", 443, engineRtp.port(), 7, 99);
        softphone.sendTo(callRtpPort, "rtp");
        // The sum reaches 1 whichever way the datagram goes, so a wrong decision fails the check
        // below instead of running out the wait.
        ASSERT_TRUE(testsupport::runUntil(
            reactor, [&] { return session->forwardedDatagrams() + session->droppedDatagrams() == 1; }));
        EXPECT_EQ(session->forwardedDatagrams(), row.taken ? 1u : 0u);
        delete session;
    }
    // Both are cleared together: with alive empty gone() is false, so TearDown() deletes session,
    // which is harmless only because it is null.
    session = nullptr;
    alive.reset();
}

// A relayed socket still waiting for the server when its session goes is ended, not deleted: it
// answers its reservation with a release and frees itself with the release's answer.
TEST_F(DirectRtpSessionTest, TunnelledSocketsOfTheCallEndThemselvesWhenTheSessionGoes)
{
    mediatest::OwedTunnelledSockets sockets;
    UdpSocket* rtp = sockets.make();
    const ResponseHandler::Handle socketAlive = sockets.open(rtp);
    ASSERT_TRUE(socketAlive);
    create(rtp, sockets.make());
    delete session;
    EXPECT_TRUE(gone());
    ASSERT_NE(*socketAlive, nullptr) << "deleted while the server still owes it an answer";
    // Leg 9 is the socket's own, apart from the session's leg.
    EXPECT_EQ(sockets.answerForTheServer(), "releaseLeg call-1 9");
    ASSERT_TRUE(testsupport::runUntil(
        reactor, [&] { return *socketAlive == nullptr; }, 1.0));
}

TEST(DirectUdpReceiverTest, WithoutASessionSocketTroubleIsIgnored)
{
    Reactor reactor;
    UdpSocket source(nullptr, 0, "source");
    UdpSocket destination(nullptr, 0, "destination");
    // There is nobody to report to, so both calls below must return without using the null
    // session. The test has no expectations: it passes by getting through, and the receiver is
    // freed before the sockets it points to.
    auto receiver = std::make_unique<DirectUdpReceiver>(nullptr, "audio", &source, &destination);
    receiver->onError("unreachable", NO_ICMP_ERROR);
    receiver->onClosed("closed");
    receiver->detach();
    receiver.reset();
}

} // namespace
