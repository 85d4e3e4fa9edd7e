/*
 * Drives one ICE check list by hand. The fixture builds pairs against a detector that stores
 * checks, a listener that logs reports in words and a clock the test advances, so no packet is
 * sent and no time is waited for. A typical test adds pairs, lets the list schedule checks or sets
 * states directly, feeds answers back into a pair, then reads pair states, stored checks and
 * logged reports. Pairs belong to the list, so the raw pointers tests hold last as long as the
 * list keeps the pair.
 */
#include "media/IceCheckList.h"

#include "media/IceTestPeers.h"
#include "media/TransportPair.h"
#include "sdk/core/Config.h"
#include "stun/StunDetectorHarness.h"
#include "tunnel/TunneledUdpSocket.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using icetest::candidate;

class IceCheckListTest : public ::testing::Test {
protected:
    // The pair is tied to whichever list the fixture holds at the moment of the call, so a test
    // that replaces the list must do so before building its pairs.
    std::unique_ptr<TransportPair> pair(const AlternateMediaAddress& local, const AlternateMediaAddress& remote,
                                        bool nominated = false)
    {
        return std::make_unique<TransportPair>(list.get(), &detector, localUfrag, remoteUfrag, remotePassword, local,
                                               remote, true, nominated);
    }
    // Both components of one foundation pair, added.
    std::pair<TransportPair*, TransportPair*> couple(const std::string& local, const std::string& remote,
                                                     const std::string& type = "host")
    {
        // candidate() derives the port from the component, so the RTP pair sits on 5001 and the
        // RTCP pair on 5002. Sharing both foundations is what lets the success of one unfreeze the
        // other.
        TransportPair* rtp = list->add(pair(candidate(local, 1, type), candidate(remote, 1, "host", "10.0.0.2")));
        TransportPair* rtcp = list->add(pair(candidate(local, 2, type), candidate(remote, 2, "host", "10.0.0.2")));
        return {rtp, rtcp};
    }
    std::vector<e_IceState> states() const
    {
        std::vector<e_IceState> all;
        for (const auto& p : list->pairs())
            all.push_back(p->getIceState());
        return all;
    }
    static void answer(TransportPair* p, const InetAddr& mapped = InetAddr(9000, "10.0.0.9"))
    {
        p->probeSucceeded("", mapped);
    }

    std::string localUfrag = "lufr";
    std::string remoteUfrag = "rufr";
    std::string remotePassword = "remote-password";
    stuntest::ManualStunClock clock;
    icetest::KeptChecksDetector detector;
    icetest::RecordingCheckListListener session;
    // Declared last so that it is destroyed first: the list holds pointers to the session and
    // clock, and its pairs to the detector.
    std::unique_ptr<IceCheckList> list = std::make_unique<IceCheckList>(&session, clock);
};

TEST_F(IceCheckListTest, AddingAnEqualPairKeepsTheListedOneAndRestampsIt)
{
    TransportPair* low = list->add(pair(candidate("tess", 1, "tessar"), candidate("r1", 1, "tessar")));
    TransportPair* high = list->add(pair(candidate("host", 1, "host"), candidate("r2", 1, "host")));
    ASSERT_EQ(list->pairs()[0].get(), high); // highest pair priority first
    // Moves the list's counter from 0 to 1. The re-added pair must then carry stamp 1 while the
    // untouched one stays at 0, which is how prune() later tells them apart.
    list->stepPruneCounter();
    TransportPair* again = list->add(pair(candidate("tess", 1, "tessar"), candidate("r1", 1, "tessar")));
    EXPECT_EQ(again, low);
    EXPECT_EQ(list->pairs().size(), 2u);
    EXPECT_EQ(low->getPruneCounter(), 1u);
    EXPECT_EQ(high->getPruneCounter(), 0u);
    EXPECT_EQ(list->pairs()[1].get(), low);
}

TEST_F(IceCheckListTest, PairPriorityOrdersPairsThatDifferOnlyInTheLowerTerms)
{
    auto withPriority = [](const std::string& foundation, unsigned priority) {
        AlternateMediaAddress c = candidate(foundation, 1, "host");
        c.priority = priority;
        return c;
    };
    const unsigned high = 2130706431; // host RTP
    struct Row {
        const char* what;
        AlternateMediaAddress betterLocal, betterRemote, worseLocal, worseRemote;
    };
    // Pair priority weighs the lower candidate priority first, then twice the higher one, then
    // adds one if the controlling side's is greater. In the first row the lower values are equal
    // and the higher ones differ by 1, so the second term decides. In the second row both terms
    // are equal and just the final one remains, with the list acting as the controlling side.
    const Row rows[] = {
        {"same lower candidate, higher other one", withPriority("l1", high - 256), withPriority("r1", high),
         withPriority("l1", high - 256), withPriority("r2", high - 1)},
        {"same priorities, the controlling side's the higher", withPriority("l1", high), withPriority("r1", high - 1),
         withPriority("l2", high - 1), withPriority("r2", high)},
    };
    for (const Row& row : rows) {
        list = std::make_unique<IceCheckList>(&session, clock);
        // The worse pair goes in first, so insertion order alone cannot put the better one at the
        // front.
        TransportPair* worse = list->add(pair(row.worseLocal, row.worseRemote));
        TransportPair* better = list->add(pair(row.betterLocal, row.betterRemote));
        EXPECT_GT(better->pairPriority(), worse->pairPriority()) << row.what;
        EXPECT_EQ(list->pairs()[0].get(), better) << row.what;
    }
}

TEST_F(IceCheckListTest, SchedulingStartsAllWaitingOrTheBestFrozenWhenIdle)
{
    // Only RTCP pairs: all Frozen. The best one is checked alone, and nothing more while it runs.
    list->add(pair(candidate("aaaa", 2, "relay"), candidate("r1", 2, "host")));
    TransportPair* best = list->add(pair(candidate("bbbb", 2, "host"), candidate("r1", 2, "host")));
    EXPECT_TRUE(list->scheduleCheck());
    EXPECT_EQ(detector.checks.size(), 1u);
    EXPECT_EQ(best->getIceState(), InProgress);
    // The relay pair is still Frozen, but a Frozen pair has to wait while another check is in
    // progress, so this pass starts nothing and returns false.
    EXPECT_FALSE(list->scheduleCheck());
    EXPECT_EQ(detector.checks.size(), 1u);

    // Three Waiting RTP pairs start together in one pass.
    for (const char* f : {"c", "d", "e"})
        list->add(pair(candidate(f, 1, "host"), candidate("r1", 1, "host")));
    // A running check does not hold back Waiting pairs. The total becomes 1 + 3 = 4, which also
    // shows that the Frozen relay pair was left alone.
    EXPECT_TRUE(list->scheduleCheck());
    EXPECT_EQ(detector.checks.size(), 4u);
}

// A check the peer's own check triggers starts at once, from Waiting and from Frozen alike.
TEST_F(IceCheckListTest, ATriggeredCheckStartsAWaitingOrFrozenPairAtOnce)
{
    // Component 1 pairs begin Waiting and component 2 pairs begin Frozen, so the two rounds cover
    // both starting states.
    for (const int component : {1, 2}) {
        list = std::make_unique<IceCheckList>(&session, clock);
        // The detector outlives each list, so checks from the previous round would otherwise be
        // counted again.
        detector.checks.clear();
        TransportPair* triggered =
            list->addTriggered(pair(candidate("aaaa", component, "host"), candidate("r1", component, "host")));
        EXPECT_EQ(triggered->getIceState(), InProgress) << "component " << component;
        EXPECT_EQ(detector.checks.size(), 1u) << "component " << component;
    }
}

TEST_F(IceCheckListTest, CheckCarriesTheSessionCredentialsAndThePeerReflexivePriority)
{
    const AlternateMediaAddress tessarRemote =
        AlternateMediaAddress("r1", 1, Config::defaultText("pseudoHostName"), 8888, 0, "tessar", "udp", "", 0);
    TransportPair* p = list->add(pair(candidate("tess", 1, "tessar"), tessarRemote));
    // Changing the fixture's string reaches the pair because it reads the fragment when the check
    // is made, not when it is built. The string must therefore outlive the pair.
    remoteUfrag = "later"; // credentials that arrive after the pair was built are used
    p->checkConnectivity();
    ASSERT_EQ(detector.checks.size(), 1u);
    const auto& check = detector.checks[0];
    // The user name puts the receiver's fragment first: remote, then local.
    EXPECT_EQ(check.user, "later:lufr");
    EXPECT_EQ(check.password, "remote-password");
    EXPECT_EQ(check.to, TunneledUdpSocket::pseudoAddress(true));
    // The check announces the priority a peer-reflexive candidate would get, not that of the local
    // candidate: 110 * 2^24 + 65535 * 256 + (256 - 1) = 1862270975, which is the same as 111 *
    // 2^24 - 1.
    EXPECT_EQ(check.priority, 111u * (1u << 24) - 1);
    EXPECT_FALSE(check.useCandidate);
    EXPECT_EQ(check.listener, p);
}

TEST_F(IceCheckListTest, SuccessUnfreezesTheFoundationAndReportsTheMappedAddress)
{
    auto [rtp, rtcp] = couple("aaaa", "rrrr");
    // A second foundation acts as the control: its RTP check is started too but not answered, so
    // its RTCP pair must stay Frozen.
    auto [otherRtp, otherRtcp] = couple("bbbb", "rrrr", "relay");
    (void)otherRtp;
    (void)list->scheduleCheck();
    EXPECT_EQ(rtcp->getIceState(), Frozen);
    answer(rtp);
    EXPECT_EQ(rtp->getIceState(), Succeded);
    EXPECT_EQ(rtcp->getIceState(), InProgress); // unfrozen, then checked by the same pass
    EXPECT_EQ(otherRtcp->getIceState(), Frozen);
    EXPECT_EQ(session.heard.front(), "local aaaa:1 mapped 10.0.0.9:9000");
}

TEST_F(IceCheckListTest, NominatedValidPairCompletesAtOnce)
{
    TransportPair* rtp = list->add(pair(candidate("aaaa", 1, "host"), candidate("rrrr", 1, "host"), true));
    TransportPair* rtcp = list->add(pair(candidate("aaaa", 2, "host"), candidate("rrrr", 2, "host")));
    list->add(pair(candidate("bbbb", 1, "host"), candidate("rrrr", 1, "host"))); // still Waiting
    // Just the RTCP pair is moved by hand; the nominated RTP pair is expected to count as valid in
    // the state it was added in.
    rtcp->setIceState(Succeded);
    EXPECT_EQ(list->getValidRtpPair(), rtp);
    EXPECT_EQ(list->getValidRtcpPair(), rtcp);
    EXPECT_TRUE(list->isCompleted());
    EXPECT_FALSE(list->graceRunning());
}

TEST_F(IceCheckListTest, BetterPairInProgressGetsTheGraceOnceThenCompletionComesFromTheTimer)
{
    auto [best, bestRtcp] = couple("aaaa", "rrrr");
    auto [rtp, rtcp] = couple("bbbb", "rrrr", "relay");
    (void)bestRtcp;
    // The host pair outranks the relay ones, and leaving it in progress is what makes the list
    // wait instead of settling for the relay foundation.
    best->setIceState(InProgress);
    rtp->setIceState(InProgress);
    rtp->setIceState(Succeded);
    rtcp->setIceState(InProgress);
    // Both relay components now work, so this answer is what makes the list weigh completion and
    // arm the timer.
    answer(rtcp); // the relay foundation works for both components; host still checking
    EXPECT_TRUE(list->graceRunning());
    EXPECT_EQ(clock.armed(), 1u);
    // Asking again during the grace must neither complete the list nor arm a second timer, hence
    // the repeated count of 1.
    EXPECT_FALSE(list->isCompleted());
    EXPECT_EQ(clock.armed(), 1u);
    EXPECT_EQ(std::count(session.heard.begin(), session.heard.end(), "completed"), 0);

    // One millisecond before the limit nothing is reported; completion comes exactly at GRACE_MS,
    // with the relay pair chosen although the host check is still unanswered.
    clock.advanceTo(IceCheckList::GRACE_MS - 1);
    EXPECT_EQ(std::count(session.heard.begin(), session.heard.end(), "completed"), 0);
    clock.advanceTo(IceCheckList::GRACE_MS);
    EXPECT_EQ(std::count(session.heard.begin(), session.heard.end(), "completed"), 1);
    EXPECT_EQ(list->getValidRtpPair(), rtp);
    EXPECT_FALSE(list->graceRunning());
}

TEST_F(IceCheckListTest, NothingBetterPendingCompletesWithoutGrace)
{
    auto [rtp, rtcp] = couple("aaaa", "rrrr");
    (void)list->scheduleCheck();
    // RTP has to be answered first: its success moves the RTCP pair from Frozen to InProgress, and
    // an answer counts for a pair that is being checked.
    answer(rtp);
    answer(rtcp);
    EXPECT_FALSE(list->graceRunning());
    EXPECT_EQ(session.heard.back(), "completed");
}

TEST_F(IceCheckListTest, TessarPairAnsweredThroughThePseudoAddressFailsUnlessThePeerIsRelayedToo)
{
    struct Row {
        const char* remoteType;
        e_IceState expected;
    };
    // When a tessar pair's answer shows the pseudo address as the mapped one, the remote type
    // decides: host and srflx fail, relay and tessar succeed.
    const Row rows[] = {{"host", Failed}, {"srflx", Failed}, {"relay", Succeded}, {"tessar", Succeded}};
    for (const Row& row : rows) {
        // This list has no listener, so the outcome is read from the pair's state alone. The pair
        // is built directly because the fixture's helper would tie it to the other list.
        IceCheckList own(nullptr, clock);
        auto p = std::make_unique<TransportPair>(&own, &detector, localUfrag, remoteUfrag, remotePassword,
                                                 candidate("tess", 1, "tessar"), candidate("r", 1, row.remoteType),
                                                 true, false);
        TransportPair* listed = own.add(std::move(p));
        listed->checkConnectivity();
        answer(listed, TunneledUdpSocket::pseudoAddress(true));
        EXPECT_EQ(listed->getIceState(), row.expected) << row.remoteType;
    }
}

TEST_F(IceCheckListTest, PruneKeepsPeerReflexivePairsAndNewlyAddedOnes)
{
    list->add(pair(candidate("old1", 1, "host"), candidate("r", 1, "host")));
    TransportPair* learned = list->add(pair(candidate("prfx", 1, "prflx"), candidate("r", 1, "host")));
    list->stepPruneCounter();
    TransportPair* again = list->add(pair(candidate("keep", 1, "host"), candidate("r", 1, "host")));
    // With the counter at 1, "old1" still has stamp 0 and is dropped. The prflx pair also came in
    // at 0 but is kept for its type and ends up with stamp 1; "keep" was added at 1.
    list->prune();
    ASSERT_EQ(list->pairs().size(), 2u);
    for (const auto& p : list->pairs())
        EXPECT_TRUE(p.get() == learned || p.get() == again);
    EXPECT_EQ(learned->getPruneCounter(), 1u);
}

TEST_F(IceCheckListTest, PeerCheckUnfreezesHostRtcpPairsOnlyAndIsReported)
{
    TransportPair* host = list->add(pair(candidate("aaaa", 2, "host"), candidate("r", 2, "host")));
    TransportPair* srflx = list->add(pair(candidate("bbbb", 2, "srflx"), candidate("r", 2, "host")));
    TransportPair* relay = list->add(pair(candidate("cccc", 2, "relay"), candidate("r", 2, "host")));
    list->bindAccepted("lufr:rufr", InetAddr(7000, "10.0.0.7"), InetAddr(5002, "10.0.0.1"), 1234, true);
    EXPECT_EQ(host->getIceState(), Waiting);
    EXPECT_EQ(srflx->getIceState(), Frozen);
    EXPECT_EQ(relay->getIceState(), Frozen);
    EXPECT_EQ(session.heard, std::vector<std::string>{"remote 10.0.0.1:5002 <- 10.0.0.7:7000 prio 1234 USE"});
    EXPECT_TRUE(detector.checks.empty()); // no check is scheduled by the peer's
}

TEST_F(IceCheckListTest, ValidPairsFollowFoundationsAndReleasedCandidatesTakeTheirPairs)
{
    // The best RTP pair has no working RTCP: the valid pair is the next foundation's.
    TransportPair* lonely = list->add(pair(candidate("aaaa", 1, "host"), candidate("r1", 1, "host")));
    auto [rtp, rtcp] = couple("bbbb", "r2", "relay");
    for (TransportPair* p : {lonely, rtp, rtcp}) {
        p->setIceState(InProgress);
        p->setIceState(Succeded);
    }
    EXPECT_EQ(list->getValidRtpPair(), rtp);
    EXPECT_EQ(list->getValidRtcpPair(), rtcp);
    const auto valid = list->getValidAlternates();
    // The lone RTP pair is included, so this counts pairs that succeeded, not just the chosen
    // couple.
    ASSERT_EQ(valid.size(), 3u);

    // A peer-reflexive candidate learned on "bbbb" begins with its foundation and goes with it.
    list->add(pair(candidate("bbbbr2prflx", 1, "prflx"), candidate("r2", 1, "host")));
    list->removeReleased({candidate("bbbb", 1, "relay"), candidate("bbbb", 2, "relay")});
    ASSERT_EQ(list->pairs().size(), 1u);
    EXPECT_EQ(list->pairs()[0].get(), lonely);
    // The remaining pair is still Succeded, but without an RTCP partner it does not make a valid
    // pair.
    EXPECT_EQ(list->getValidRtpPair(), nullptr);
}

TEST_F(IceCheckListTest, SessionMayEndTheListInsideCompletion)
{
    auto [rtp, rtcp] = couple("aaaa", "rrrr");
    (void)list->scheduleCheck();
    // Destroys the list and its pairs while the answered pair's own call is still on the stack, so
    // neither may touch its members after reporting completion. The raw pair pointers dangle from
    // then on, and the test reads just the list pointer and the session.
    session.then = [this] { list.reset(); };
    answer(rtp);
    answer(rtcp); // completes; the list is gone inside the report
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(session.heard.back(), "completed");
}

TEST_F(IceCheckListTest, CancelledCheckWaitsAgainAndItsLateAnswerIsIgnored)
{
    TransportPair* p = list->add(pair(candidate("aaaa", 1, "host"), candidate("r", 1, "host")));
    p->checkConnectivity();
    // Puts the running check back to Waiting, which is how the pair recognises the answer that
    // follows as stale: no state change and no mapped address reported.
    list->cancel();
    EXPECT_EQ(p->getIceState(), Waiting);
    answer(p);
    EXPECT_EQ(p->getIceState(), Waiting);
    EXPECT_TRUE(session.heard.empty());
}

} // namespace
