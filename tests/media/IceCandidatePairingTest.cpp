/*
 * Checks the two stages that turn ICE candidates into connectivity checks: screening what a peer
 * offered, then pairing the local candidates with the remote ones. Screening works on the list in
 * place and leaves whole couples, components 1 and 2 of one foundation. Pairing relies on that
 * order, since it matches couples component by component. Small helpers build candidates and turn
 * results into short strings, so that one comparison covers both content and order.
 */
#include "media/IceCandidatePairing.h"
#include "sdk/core/Config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

AlternateMediaAddress cand(const std::string& foundation, unsigned component, const std::string& type = "host",
                           const std::string& transport = "udp")
{
    return AlternateMediaAddress(foundation, component, "10.0.0.1", 5000 + component, 0, type, transport, "", 0);
}

// Works on its own copy and sets the fields directly, so a table row can hold values such as port
// 65536 that screening has to reject.
AlternateMediaAddress at(AlternateMediaAddress candidate, const std::string& address, unsigned port)
{
    candidate.address = address;
    candidate.port = port;
    return candidate;
}

// Each entry ends in a space, so A1 and A2 give "A1 A2 " and an empty list gives an empty string.
std::string foundations(const std::vector<AlternateMediaAddress>& list)
{
    std::string text;
    for (const auto& c : list)
        text += c.foundation + std::to_string(c.component) + " ";
    return text;
}

TEST(IceCandidatePairingTest, PeerCandidatesMustFormRtpAndRtcpCouples)
{
    struct Row {
        const char* what;
        std::vector<AlternateMediaAddress> given;
        bool usable;
        const char* kept;
    };
    // A candidate removed for its own fault takes its partner along: port 0 on B1 also costs B2.
    // Port 65536 is one more than 16 bits hold, so A2 goes, A1 is left alone and nothing usable
    // remains. Of A1, A2, A1 the surplus A1 goes and the couple stays.
    const Row rows[] = {
        {"A, A, B: B goes", {cand("A", 1), cand("B", 1), cand("A", 2)}, true, "A1 A2 "},
        {"A, B: nothing left", {cand("A", 1), cand("B", 2)}, false, ""},
        {"sorted by foundation then component",
         {cand("B", 2), cand("A", 2), cand("B", 1), cand("A", 1)},
         true,
         "A1 A2 B1 B2 "},
        {"TCP and component 3 go first",
         {cand("A", 1), cand("A", 2, "host", "TCP"), cand("A", 3), cand("A", 2)},
         true,
         "A1 A2 "},
        {"UDP in capitals is UDP", {cand("A", 1, "host", "UDP"), cand("A", 2, "host", "Udp")}, true, "A1 A2 "},
        {"one of three of a foundation goes", {cand("A", 1), cand("A", 2), cand("A", 1)}, true, "A1 A2 "},
        {"empty", {}, false, ""},
        {"a port that does not fit on the wire goes", {cand("A", 1), at(cand("A", 2), "10.0.0.1", 65536)}, false, ""},
        {"port 0 goes", {cand("A", 1), cand("A", 2), at(cand("B", 1), "10.0.0.1", 0), cand("B", 2)}, true, "A1 A2 "},
        {"a host name is not looked up",
         {cand("A", 1), cand("A", 2), at(cand("B", 1), "media.example", 5001), cand("B", 2)},
         true,
         "A1 A2 "},
        {"the tunnel service's placeholder stays",
         {at(cand("T", 1, "tessar"), Config::defaultText("pseudoHostName"), 8888),
          at(cand("T", 2, "tessar"), Config::defaultText("pseudoHostName"), 8889)},
         true,
         "T1 T2 "},
    };
    for (const Row& row : rows) {
        // A copy, because acceptPeerCandidates() removes and sorts in place while the row is
        // constant.
        std::vector<AlternateMediaAddress> list = row.given;
        std::vector<std::string> dropped;
        EXPECT_EQ(IceCandidatePairing::acceptPeerCandidates(list, [&](const std::string& f) { dropped.push_back(f); }),
                  row.usable)
            << row.what;
        // What is left in a refused list is not checked; only the return value counts then.
        if (row.usable) {
            EXPECT_EQ(foundations(list), row.kept) << row.what;
        }
    }
}

TEST(IceCandidatePairingTest, APeerOfferingManyCouplesHasOnlyItsBestChecked)
{
    std::vector<AlternateMediaAddress> offered;
    const size_t couples = IceCandidatePairing::MAX_PEER_COUPLES + 5;
    for (size_t i = 0; i < couples; ++i)
        for (unsigned component : {1u, 2u}) {
            // Counting from 100 keeps the names equally long up to 900 couples, so their order as
            // text is also their order as numbers.
            AlternateMediaAddress candidate = cand("F" + std::to_string(100 + i), component);
            // Both components of a couple get the same priority. F100 has 1000 and is the worst,
            // so the five couples over the limit are F100 to F104, and a cut that simply kept the
            // first ones offered would fail.
            candidate.priority = static_cast<unsigned>(1000 + i); // the later offered, the better
            offered.push_back(candidate);
        }
    std::vector<std::string> dropped;
    ASSERT_TRUE(
        IceCandidatePairing::acceptPeerCandidates(offered, [&](const std::string& f) { dropped.push_back(f); }));
    // The limit counts couples, so twice as many candidates remain.
    ASSERT_EQ(offered.size(), 2 * IceCandidatePairing::MAX_PEER_COUPLES);
    EXPECT_EQ(offered.front().foundation, "F105");
    EXPECT_EQ(offered.back().foundation, "F" + std::to_string(100 + couples - 1));
    // Each dropped foundation is reported once, not once for each of its two components.
    EXPECT_EQ(dropped, (std::vector<std::string>{"F100", "F101", "F102", "F103", "F104"}));
    for (size_t i = 0; i < offered.size(); i += 2)
        EXPECT_EQ(offered[i].foundation, offered[i + 1].foundation) << i;
}

TEST(IceCandidatePairingTest, WhoMayBeCheckedAgainstWhom)
{
    struct Row {
        const char* local;
        const char* remote;
        bool bothOfferTessar;
        bool allowed;
    };
    // The rule is not symmetric: while the flag is false a local tessar may check a remote host,
    // but a local host never checks a remote tessar. Once both sides offer tessar, it pairs only
    // with itself and the other types only among themselves.
    const Row rows[] = {
        {"host", "host", false, true},   {"host", "tessar", false, false}, {"tessar", "tessar", false, true},
        {"tessar", "host", false, true}, {"tessar", "host", true, false},  {"host", "tessar", true, false},
        {"relay", "host", true, true},   {"tessar", "relay", true, false}, {"tessar", "tessar", true, true},
        {"host", "relay", false, true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(IceCandidatePairing::mayPair(cand("L", 1, row.local), cand("R", 1, row.remote), row.bothOfferTessar),
                  row.allowed)
            << row.local << " with " << row.remote << (row.bothOfferTessar ? " (both tessar)" : "");
}

TEST(IceCandidatePairingTest, LocalCouplesArePairedWithRemoteCouples)
{
    const auto everyAgent = [](const AlternateMediaAddress&) { return true; };
    // "p" has no component 2 and so is no couple, while "s" is complete and is left out for its
    // type.
    const std::vector<AlternateMediaAddress> local = {
        cand("h", 1),          cand("h", 2),           cand("p", 1),          cand("s", 1, "srflx"),
        cand("s", 2, "srflx"), cand("t", 1, "tessar"), cand("t", 2, "tessar")};
    const std::vector<AlternateMediaAddress> remote = {cand("R", 1), cand("R", 2), cand("T", 1, "tessar"),
                                                       cand("T", 2, "tessar")};
    const IceCandidatePairing::Plan plan = IceCandidatePairing::plan(local, remote, true, everyAgent);
    EXPECT_TRUE(plan.probing);
    EXPECT_FALSE(plan.badSdp);
    std::string pairs;
    for (const auto& [l, r] : plan.pairs)
        pairs += l.foundation + std::to_string(l.component) + "-" + r.foundation + std::to_string(r.component) + " ";
    // No server-reflexive pairs, tessar only with tessar, the lone "p" skipped.
    EXPECT_EQ(pairs, "h1-R1 h2-R2 t1-T1 t2-T2 ");
    // One note in all, although "p", the "s" couple and the mixed tessar combinations all yield no
    // pair.
    EXPECT_EQ(plan.notes.size(), 1u);
}

TEST(IceCandidatePairingTest, PairingStopsOnMisalignedComponentsOrAMissingAgent)
{
    const auto everyAgent = [](const AlternateMediaAddress&) { return true; };
    const std::vector<AlternateMediaAddress> local = {cand("h", 1), cand("h", 2), cand("k", 1), cand("k", 2)};
    // Two entries of component 1 cannot line up with local components 1 and 2. The couple is
    // refused as a whole: h1 with the first R1 would match, yet no pair is kept.
    const std::vector<AlternateMediaAddress> misaligned = {cand("R", 1), cand("R", 1)};
    const auto bad = IceCandidatePairing::plan(local, misaligned, false, everyAgent);
    EXPECT_TRUE(bad.badSdp);
    EXPECT_TRUE(bad.pairs.empty());

    const std::vector<AlternateMediaAddress> remote = {cand("R", 1), cand("R", 2)};
    // The predicate is asked about local candidates. "h" comes first and gives h1-R1 and h2-R2,
    // then "k" has no agent and planning stops. badSdp is set although the remote list is well
    // formed, so the flag alone does not tell the two cases apart.
    const auto noAgent = IceCandidatePairing::plan(local, remote, false,
                                                   [](const AlternateMediaAddress& c) { return c.foundation != "k"; });
    EXPECT_TRUE(noAgent.badSdp);
    EXPECT_EQ(noAgent.pairs.size(), 2u); // those planned before stay
}

} // namespace
