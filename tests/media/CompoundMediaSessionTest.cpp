/*
 * Drives whole ICE media sessions over loopback sockets, from gathering candidates through
 * exchange and checks to selection, failure and close. Most tests start one or two ends, pump the
 * reactor until an owner has heard a report, then feed in peer candidates or events and look at
 * the session's state. Credentials go in before candidates, because handing over usable candidates
 * starts the checks. The harness holds the settings, clock and reactor that its ends share, so
 * settings are changed before an end is started.
 */
#include "media/CompoundMediaSessionImpl.h"

#include "media/IceCandidatePairing.h"
#include "media/IceCredentials.h"
#include "media/IceSessionHarness.h"
#include "media/StunSender.h"
#include "media/StunnedRtpSession.h"
#include "media/TransportPair.h"
#include "media/UdpSender.h"
#include "net/UdpSocket.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using icetest::IceEnd;

// Each test gets a fresh fixture, and with it a fresh harness with ends a and b, so no session,
// port or setting carries over. Tests that need several complete runs build an IceSessionHarness
// per run instead.
class CompoundMediaSessionTest : public ::testing::Test, public icetest::IceSessionHarness {
protected:
    // Leaves out type, foundation and priority, since the two sides may describe the same address
    // differently, for example as host and as peer-reflexive.
    static bool sameAddress(const AlternateMediaAddress& x, const AlternateMediaAddress& y)
    {
        return x.address == y.address && x.port == y.port;
    }

    // A's peer offers one host couple that never answers a check.
    void offerSilentPeer()
    {
        // Both credentials are set first: the candidates that follow put the session into Probe
        // before setPeersAlternates returns.
        a.session->setRemoteIceUFrag("peer01");
        a.session->setRemoteIcePass("peer-password-0123456789abcdef01");
        a.session->setPeersAlternates(
            {AlternateMediaAddress("pe01", 1, "127.0.0.1", static_cast<unsigned>(silentRtp.port()), 0, "host", "udp",
                                   "", 0),
             AlternateMediaAddress("pe01", 2, "127.0.0.1", static_cast<unsigned>(silentRtcp.port()), 0, "host", "udp",
                                   "", 0)});
    }

    // Their ports go into the offer, and no test answers what arrives there. Checks towards them
    // stay open, so a test can act while the session is still checking.
    mediatest::LoopbackPeer silentRtp;
    mediatest::LoopbackPeer silentRtcp;
};

TEST_F(CompoundMediaSessionTest, CredentialsAreLongRandomHexAndNeverShared)
{
    start(a);
    start(b);
    // Two ends with a ufrag and a password each give four values. A set drops duplicates, so a
    // size of 4 proves that all of them differ.
    std::set<std::string> seen;
    for (IceEnd* end : {&a, &b}) {
        const std::string ufrag = end->session->getLocalIceUFrag();
        const std::string password = end->session->getLocalIcePass();
        EXPECT_EQ(ufrag.size(), 6u);
        EXPECT_EQ(password.size(), 32u);
        // Six hex digits carry 24 bits and 32 digits carry 128. Any other character would be found
        // here, in either text.
        EXPECT_EQ((ufrag + password).find_first_not_of("0123456789abcdef"), std::string::npos) << ufrag << password;
        seen.insert(ufrag);
        seen.insert(password);
    }
    EXPECT_EQ(seen.size(), 4u);
    // The odd length 7 matters because a byte gives two hex digits: the result must have exactly
    // the length asked for and not be rounded to 6 or 8.
    for (size_t length : {1u, 7u, 64u})
        EXPECT_EQ(IceCredentials::randomHex(length).size(), length);
}

TEST_F(CompoundMediaSessionTest, TwoSessionsCheckNominateAndSelectTheSamePair)
{
    ASSERT_TRUE(gatherAndExchange());
    // The method reads "ICE" until a sub-session is selected and "ICE:STUN" afterwards.
    EXPECT_EQ(a.session->getMediaTransportMethod(), "ICE");
    ASSERT_TRUE(bothComplete()) << progress();

    // The controlling side's choice is the pair the controlled side was told to use.
    const auto aLocal = a.session->getAlternates();
    // After completion the lists hold the selected candidates, with RTP at index 0 and RTCP at
    // index 1, so the sides can be compared by index.
    const auto bLocal = b.session->getAlternates();
    const auto aRemote = a.session->getValidRemoteAlternates();
    const auto bRemote = b.session->getValidRemoteAlternates();
    ASSERT_EQ(aLocal.size(), 2u);
    ASSERT_EQ(bRemote.size(), 2u);
    for (size_t component = 0; component < 2; ++component) {
        EXPECT_TRUE(sameAddress(aLocal[component], bRemote[component])) << component;
        EXPECT_TRUE(sameAddress(bLocal[component], aRemote[component])) << component;
    }
    // B is the controlled side, so this mark shows that A's nomination reached it.
    EXPECT_TRUE(b.session->checkList().getValidRtpPair()->isNominated());
    for (IceEnd* end : {&a, &b}) {
        EXPECT_EQ(end->session->getMediaTransportMethod(), "ICE:STUN");
        EXPECT_EQ(end->session->iceState(), CompoundMediaSessionImpl::ProbeDone);
        EXPECT_TRUE(end->owner.heardOf("changed audio"));
        // The published port must follow the selected RTP candidate, or signalling would name a
        // port other than the one in use.
        EXPECT_EQ(end->session->getPublicMediaPort(), end->session->getAlternates()[0].port);
    }

    // The softphones hear each other through the selected pair.
    a.phone.rtp.sendTo(static_cast<int>(a.session->getLocalMediaPort()), std::string("\x80\x00", 2) + "rtp-a");
    // Each phone talks to the local side of its own session, and the packet has to cross the
    // selected pair to the other phone. The explicit length 2 keeps the zero byte in A's RTP
    // header, where a plain C string would end.
    b.phone.rtcp.sendTo(static_cast<int>(b.session->rtcpSocket()->getLocalAddr().hport()),
                        std::string("\x81\xc8", 2) + "rtcp-b");
    std::vector<std::string> atB;
    std::vector<std::string> atA;
    // The condition runs repeatedly and the two packets may arrive in different steps, so both are
    // collected outside the lambda until each side has one.
    ASSERT_TRUE(pump([&] {
        for (auto& bytes : b.phone.rtp.receivedBytes())
            atB.push_back(bytes);
        for (auto& bytes : a.phone.rtcp.receivedBytes())
            atA.push_back(bytes);
        return !atB.empty() && !atA.empty();
    })) << "A local rtp "
        << a.session->stunnedSession()->localRtpSender()->packets() << " to "
        << a.session->stunnedSession()->localRtpSender()->getSendToAdr().get_host_addr_port() << " B public rtp "
        << b.session->stunnedSession()->publicRtpSender()->packets() << " dropped "
        << b.session->stunnedSession()->publicRtpSender()->dropped() << " B public at "
        << b.session->stunnedSession()->publicRtpSender()->getLocalAddress() << ":"
        << b.session->stunnedSession()->publicRtpSender()->getLocalPort() << " B local rtcp "
        << b.session->stunnedSession()->localRtcpSender()->packets() << " dropped "
        << b.session->stunnedSession()->localRtcpSender()->dropped() << "\n"
        << progress();
    // The second byte goes from 0x00 to 0x80: the first RTP packet arrives with the marker bit set
    // and payload type 0 unchanged. The RTCP packet arrives byte for byte as sent.
    EXPECT_EQ(atB[0], std::string("\x80\x80", 2) + "rtp-a");
    EXPECT_EQ(atA[0], std::string("\x81\xc8", 2) + "rtcp-b");
}

TEST_F(CompoundMediaSessionTest, UnusablePeerCandidatesFailTheSessionWhichEndsItself)
{
    start(a);
    ASSERT_TRUE(pump([this] { return a.owner.heardOf("reserved audio"); }));
    a.session->setPeersAlternates({AlternateMediaAddress("A", 1, "10.0.0.1", 5000, 0, "host", "udp", "", 0),
                                   AlternateMediaAddress("B", 2, "10.0.0.1", 5001, 0, "host", "udp", "", 0)});
    // There is no pump before these checks, so both the report and the session's end happen inside
    // setPeersAlternates. Callers must not use the session after that call without first finding
    // out whether it is gone.
    EXPECT_TRUE(a.owner.heardOf("failed BAD_SDP"));
    EXPECT_TRUE(a.gone);
}

TEST_F(CompoundMediaSessionTest, ValidCandidatesAfterCompletionAreOnlyThoseOfExistingPairs)
{
    start(a);
    ASSERT_TRUE(pump([this] { return a.owner.heardOf("reserved audio"); }));
    ASSERT_EQ(a.session->getAlternates().size(), 2u); // host RTP and RTCP
    // Completion is forced before any peer candidate is known. The same getAlternates that listed
    // two gathered candidates now lists those of valid pairs, and there are none.
    a.session->checkCompleted();                      // no valid pair at all
    EXPECT_TRUE(a.session->isCheckCompleted());
    EXPECT_TRUE(a.session->getAlternates().empty());
    EXPECT_EQ(a.session->getMediaTransportMethod(), "ICE");
}

TEST_F(CompoundMediaSessionTest, PeerSelectionBeforeCompletionIsAppliedAtSelection)
{
    ASSERT_TRUE(gatherAndExchange());
    // B (controlled) hears which of its candidates A uses before its own checks are done.
    const auto bLocal = b.session->getAlternates();
    b.session->setSelectedByRemoteLocalAlternate({bLocal[0], bLocal[1]});
    // The early choice is kept and not acted on: no sub-session is selected until B's own checks
    // finish.
    EXPECT_EQ(b.session->selectedSession(), nullptr);
    ASSERT_TRUE(bothComplete()) << progress();
    EXPECT_EQ(b.session->getMediaTransportMethod(), "ICE:STUN");
    // Selection makes the STUN sub-session the active one, and the session's socket and local port
    // must both come from it.
    EXPECT_EQ(b.session->getActiveSession(), b.session->stunnedSession());
    EXPECT_EQ(b.session->rtpSocket()->getLocalAddr().hport(), b.session->getLocalMediaPort());
}

// One reactor per run: each run has its own harness.
TEST(CompoundMediaSessionCloseTest, CallMayCloseTheSessionInsideEveryReport)
{
    const char* const reports[] = {"reserved audio", "changed audio"};
    for (const char* report : reports) {
        SCOPED_TRACE(report);
        icetest::IceSessionHarness run;
        // The hook runs after the report has been added to heard, so back() is the report being
        // delivered. The close therefore happens while the session is still inside its own call to
        // the owner.
        run.a.owner.then = [&run, report] {
            if (run.a.owner.heard.back() == report)
                run.a.session->close(nullptr);
        };
        // Closing at "reserved audio" ends A before the exchange can finish, so a failed exchange
        // is accepted if A is gone.
        ASSERT_TRUE(run.gatherAndExchange() || run.a.gone);
        EXPECT_TRUE(run.pump([&run] { return run.a.gone; }));
        // The other side goes on alone, and its end is as clean.
        run.b.session->prepareClose();
        // B's end is complete when close returns. A's is pumped for, since its closing report may
        // come in a later step.
        run.b.session->close(nullptr);
        EXPECT_TRUE(run.b.gone);
    }
}

TEST_F(CompoundMediaSessionTest, CallMayCloseInsideTheFailureReport)
{
    start(a);
    ASSERT_TRUE(pump([this] { return a.owner.heardOf("reserved audio"); }));
    // Installed after "reserved audio", so it does not fire on that report. An empty candidate
    // list then fails the session, which would end itself anyway; closing inside the report must
    // not end it twice or bring another report after the failure.
    a.owner.then = [this] { a.session->close(nullptr); };
    a.session->setPeersAlternates({});
    EXPECT_EQ(a.owner.heard.back(), "failed BAD_SDP");
    EXPECT_TRUE(a.gone);
}

} // namespace

namespace {

TEST_F(CompoundMediaSessionTest, FailureOfTheLastSubSessionWhileCheckingFailsTheSession)
{
    start(a);
    ASSERT_TRUE(pump([this] { return a.owner.heardOf("reserved audio"); }));
    offerSilentPeer();
    // The peer never answers, so the session cannot complete first and the socket failure is sure
    // to hit it while checking.
    ASSERT_EQ(a.session->iceState(), CompoundMediaSessionImpl::Probe);
    mediatest::failSocket(a.session->rtpSocket());
    EXPECT_TRUE(pump([this] { return a.gone; })) << progress();
    EXPECT_TRUE(a.owner.heardOf("failed SOCKET_FAILURE"));
}

TEST(CompoundMediaSessionCloseTest, FailureOfTheActiveSubSessionEndsTheSessionClosedInsideOrNot)
{
    // After the failure report the session ends itself if the owner did nothing, and must also
    // cope with an owner that has already closed it.
    for (const bool closeInside : {false, true}) {
        SCOPED_TRACE(closeInside ? "closed inside the report" : "left to end itself");
        icetest::IceSessionHarness run;
        ASSERT_TRUE(run.gatherAndExchange());
        ASSERT_TRUE(run.bothComplete()) << run.progress();
        // Set after completion, so earlier reports cannot trigger the close.
        if (closeInside)
            run.a.owner.then = [&run] { run.a.session->close(nullptr); };
        mediatest::failSocket(run.a.session->rtpSocket());
        EXPECT_TRUE(run.pump([&run] { return run.a.gone; }));
        EXPECT_EQ(run.a.owner.heard.back(), "failed SOCKET_FAILURE");
    }
}

} // namespace

namespace {

// A better pair of the controlling side that never answers holds completion for the grace.
TEST_F(CompoundMediaSessionTest, BetterPairStillCheckedHoldsCompletionForTheGrace)
{
    // The role is set before the start, since the controlling side is the one that nominates and
    // so the one that waits for a better pair.
    a.owner.controlling = true;
    start(a);
    start(b);
    ASSERT_TRUE(pump([this] { return a.owner.heardOf("reserved audio") && b.owner.heardOf("reserved audio"); }));
    mediatest::LoopbackPeer holeRtp;
    mediatest::LoopbackPeer holeRtcp;
    // Pair priorities differ by the lower candidate first: B's real ones are made the lower.
    std::vector<AlternateMediaAddress> towardsB = b.session->getAlternates();
    // Read before the loop lowers the list. If B's real RTP candidate had priority P, it goes out
    // with P - 1000 and the hole gets P, so the pair with the hole ranks higher although it can
    // never succeed.
    const unsigned best = towardsB[0].priority;
    for (AlternateMediaAddress& candidate : towardsB)
        candidate.priority -= 1000;
    towardsB.emplace_back("hole", 1, "127.0.0.1", holeRtp.port(), best, "host", "udp", "", 0);
    towardsB.emplace_back("hole", 2, "127.0.0.1", holeRtcp.port(), best - 1, "host", "udp", "", 0);
    // This call serves B with A's offer. The other direction is done by hand below, so that A gets
    // the edited list.
    offer(a, b);
    a.session->setRemoteIceUFrag(b.session->getLocalIceUFrag());
    a.session->setRemoteIcePass(b.session->getLocalIcePass());
    a.session->setPeersAlternates(towardsB);
    // The grace runs once a pair has succeeded while a better one is still being checked.
    ASSERT_TRUE(pump([this] { return a.session->checkList().graceRunning(); })) << progress();
    // Seen at most one step (10 ms) after it started.
    const long graceSeen = clock.now();
    // The grace began between graceSeen - 10 and graceSeen, so it ends between graceSeen +
    // GRACE_MS - 10 and graceSeen + GRACE_MS. One millisecond before that span completion is
    // impossible, and at its far end it is due.
    clock.advanceTo(graceSeen + IceCheckList::GRACE_MS - 11);
    EXPECT_FALSE(a.session->isCheckCompleted()) << progress();
    clock.advanceTo(graceSeen + IceCheckList::GRACE_MS);
    EXPECT_TRUE(a.session->isCheckCompleted()) << progress();
    ASSERT_TRUE(bothComplete()) << progress();
    // The hole is given up: A settles on the lower pair that answered, and B names the same port.
    EXPECT_EQ(a.session->getAlternates()[0].port, b.session->getValidRemoteAlternates()[0].port);
}

} // namespace

namespace {

// What the checks tell the session, said to it directly: B's candidates sit at a port that never
// answers.
TEST_F(CompoundMediaSessionTest, LearnedCandidatesFromChecksAndAnswers)
{
    start(a);
    ASSERT_TRUE(pump([this] { return a.owner.heardOf("reserved audio"); }));
    offerSilentPeer();
    const AlternateMediaAddress host = a.session->localCandidates()[0];
    // The address on which a check arrived tells the session which local candidate to pair with
    // the new remote one.
    const InetAddr hostAddress(static_cast<unsigned short>(host.port), host.address.c_str());
    const size_t pairsBefore = a.session->checkList().pairs().size();

    // A check from a new address: a peer-reflexive remote candidate named after its priority.
    a.session->addRemotePrflxCandidate(hostAddress, InetAddr(7000, "127.0.0.1"), 42 * 1000 + 7, false);
    const AlternateMediaAddress learned = a.session->remoteCandidates().back();
    // Integer division gives the prefix: 42007 / 1000 = 42, put in front of the local candidate's
    // foundation.
    EXPECT_EQ(learned.foundation, "42" + host.foundation);
    EXPECT_EQ(learned.type, "prflx");
    EXPECT_EQ(learned.priority, 42007u);
    // Just one pair is added, with the local candidate that received the check and not with the
    // RTCP one.
    EXPECT_EQ(a.session->checkList().pairs().size(), pairsBefore + 1); // checked at once

    // An answer naming the host candidate itself adds no local candidate, only a valid pair.
    const size_t localsBefore = a.session->localCandidates().size();
    a.session->addLocalPrflxCandidate(host, a.session->remoteCandidates()[0], hostAddress);
    EXPECT_EQ(a.session->localCandidates().size(), localsBefore);
    // An answer naming another address: a peer-reflexive local candidate.
    a.session->addLocalPrflxCandidate(host, a.session->remoteCandidates()[0], InetAddr(9000, "127.0.0.9"));
    // Asserted, because the lines below read the last entry and would otherwise look at an older
    // candidate.
    ASSERT_EQ(a.session->localCandidates().size(), localsBefore + 1);
    // The name joins the host's foundation, the remote's "pe01" and "prflx". It still begins with
    // the host's foundation, the part that pairEqLocalCand compares.
    EXPECT_EQ(a.session->localCandidates().back().foundation, host.foundation + "pe01prflx");
    EXPECT_EQ(a.session->localCandidates().back().port, 9000u);

    // Once complete, a controlling side ignores checks, nominating or not.
    a.owner.controlling = true;
    a.session->checkCompleted();
    // Port 7002 has not been seen before, so without completion this check would add a candidate.
    const size_t remotesBefore = a.session->remoteCandidates().size();
    a.session->addRemotePrflxCandidate(hostAddress, InetAddr(7002, "127.0.0.1"), 5000, true);
    EXPECT_EQ(a.session->remoteCandidates().size(), remotesBefore);
}

TEST_F(CompoundMediaSessionTest, ChecksFromEverNewAddressesAreLearnedOnlyUpToABound)
{
    start(a);
    ASSERT_TRUE(pump([this] { return a.owner.heardOf("reserved audio"); }));
    offerSilentPeer();
    const AlternateMediaAddress host = a.session->localCandidates()[0];
    const InetAddr hostAddress(static_cast<unsigned short>(host.port), host.address.c_str());
    const size_t remotesBefore = a.session->remoteCandidates().size();
    const size_t pairsBefore = a.session->checkList().pairs().size();
    const size_t bound = IceCandidatePairing::MAX_LEARNED_PEER_CANDIDATES;

    // The ports run from 7000 to 7000 + bound + 9, so the last ten addresses come after the limit
    // is reached. The priority is 5000 throughout, which gives them all the same foundation; the
    // address is what tells them apart.
    for (size_t i = 0; i < bound + 10; ++i)
        a.session->addRemotePrflxCandidate(hostAddress, InetAddr(static_cast<unsigned short>(7000 + i), "127.0.0.1"),
                                           5000, false);
    EXPECT_EQ(a.session->remoteCandidates().size(), remotesBefore + bound);
    // Pairs grow in step with candidates, so the bound also limits the number of checks that
    // unknown senders can cause.
    EXPECT_EQ(a.session->checkList().pairs().size(), pairsBefore + bound);
    // One already learned is still known.
    a.session->addRemotePrflxCandidate(hostAddress, InetAddr(7000, "127.0.0.1"), 5000, false);
    EXPECT_EQ(a.session->remoteCandidates().size(), remotesBefore + bound);
}

} // namespace

namespace {

TEST_F(CompoundMediaSessionTest, SubSessionsFollowRegistrationTurnSettingAndNatType)
{
    struct Row {
        bool registration;
        bool turnEnabled;
        UdpNatType nat;
        bool turn;
        bool tessar;
    };
    // A registration brings the tessar sub-session and rules out TURN, even with TURN on and a
    // symmetric NAT. Without one, TURN needs both the setting and a symmetric NAT: open internet,
    // a full cone or the setting turned off each leave the STUN sub-session alone.
    const Row rows[] = {
        {true, true, SymmetricNat, false, true},   {false, true, SymmetricNat, true, false},
        {false, true, OpenInternet, false, false}, {false, false, SymmetricNat, false, false},
        {false, true, FullConeNat, false, false},
    };
    mediatest::LoopbackPeer silentTurnServer; // allocations stay pending
    settings.turnServers = {silentTurnServer.address()};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(udpNatTypeName(row.nat)) + (row.registration ? " registered" : "") +
                     (row.turnEnabled ? " TURN on" : ""));
        // Declared before the end that uses it, so it is destroyed after it.
        mediatest::HandlerRegistration registration;
        settings.natType = row.nat;
        ice.turnMediaEnabled = row.turnEnabled;
        IceEnd end;
        // Capturing begins before the start, because the TURN failure may be logged during it.
        testsupport::TraceCapture capture("ALL", "DEBUG");
        start(end, row.registration ? &registration : nullptr);
        // The STUN sub-session is there in each row, whatever else is added.
        EXPECT_NE(end.session->stunnedSession(), nullptr);
        // A TURN sub-session may already have given up: without credentials its allocation fails.
        const bool turnMade =
            end.session->turnSession() != nullptr || capture.count("gathering of TURN candidate failed") > 0;
        EXPECT_EQ(turnMade, row.turn);
        EXPECT_EQ(end.session->tessarSession() != nullptr, row.tessar);
        EXPECT_EQ(end.session->hasTessarCandidates(), row.tessar);
        end.session->close(nullptr);
        if (registration.reserve != nullptr)
            registration.reserve->reserveLegFailed("test ends"); // the relay socket ends itself then
        // Ends that finish through the reactor need a few turns before gone can be checked and the
        // end leaves scope.
        testsupport::runFor(reactor, 0.05);
        EXPECT_TRUE(end.gone);
    }
}

TEST_F(CompoundMediaSessionTest, StunGatheringOnlyWhereUdpWorksAndStunMediaIsOn)
{
    struct Row {
        bool stunMedia;
        UdpNatType nat;
        bool gathers;
    };
    // Gathering needs both conditions. A blocked or unknown NAT type prevents it with STUN media
    // on, and STUN media off prevents it behind a NAT where UDP works.
    const Row rows[] = {{true, UdpBlocked, false},
                        {true, Unknown, false},
                        {false, PortRestrictedNat, false},
                        {true, PortRestrictedNat, true}};
    mediatest::LoopbackPeer stunServer; // never answers: a gathering session waits
    settings.activeStunServer = stunServer.address();
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(udpNatTypeName(row.nat)) + (row.stunMedia ? " STUN media on" : ""));
        settings.natType = row.nat;
        ice.stunMediaEnabled = row.stunMedia;
        IceEnd end;
        // The owner is asked straight after this, with no pump, so a report heard there came from
        // within the start itself.
        start(end);
        // Without gathering the host candidates are there at once.
        EXPECT_EQ(end.owner.heardOf("reserved audio"), !row.gathers);
        end.session->close(nullptr);
        // Lets the closed session finish its pending work before the end is destroyed and the next
        // row changes the shared settings.
        testsupport::runFor(reactor, 0.05);
    }
}

} // namespace
