/*
 * Checks the small function objects that match, unfreeze and print ICE candidates and candidate
 * pairs. The first group runs them on plain candidates, either directly or through standard
 * algorithms, which take them by copy. The second group builds pairs with the fixture's make(),
 * applies a predicate, and then looks at its answer, the pair's state or the dump text. The tables
 * keep near misses beside the matches, so a rule that becomes too loose fails as surely as one
 * that becomes too strict.
 */
#include "media/CandidatePredicates.h"

#include "media/TransportPair.h"
#include "sdk/core/Config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Foundation, component and transport stay fixed, so two results can differ only through address,
// port or type.
AlternateMediaAddress at(const std::string& address, unsigned port, const std::string& type = "host")
{
    return AlternateMediaAddress("1", 1, address, port, 0, type, "UDP", "", 0);
}

// No engine runs in these tests: the placeholder host name is the setting's default.
std::string placeholder()
{
    return Config::defaultText("pseudoHostName");
}

TEST(CandidatePredicatesTest, AddressMatching)
{
    // The placeholder rows below mean something only if the setting has a default name.
    ASSERT_FALSE(placeholder().empty());
    struct Row {
        const char* what;
        // The matcher is built either from an InetAddr or from text and a port. The second form
        // carries the placeholder, which is a host name and not a numeric address.
        matchAddr matcher;
        AlternateMediaAddress candidate;
        bool matches;
    };
    const Row rows[] = {
        {"same address and port", matchAddr(InetAddr(5000, "10.0.0.5")), at("10.0.0.5", 5000), true},
        {"other port", matchAddr(InetAddr(5000, "10.0.0.5")), at("10.0.0.5", 5001), false},
        {"other address", matchAddr(InetAddr(5000, "10.0.0.5")), at("10.0.0.6", 5000), false},
        {"wildcard matcher", matchAddr(InetAddr(5000, "0.0.0.0")), at("192.0.2.1", 5000), true},
        {"wildcard matcher, other port", matchAddr(InetAddr(5000, "0.0.0.0")), at("192.0.2.1", 5002), false},
        {"wildcard candidate", matchAddr(InetAddr(5000, "10.0.0.5")), at("0.0.0.0", 5000), true},
        {"loopback seen, placeholder listed", matchAddr(InetAddr(8888, "127.0.0.1")), at(placeholder(), 8888), true},
        {"placeholder seen, loopback listed", matchAddr(placeholder(), 8888), at("127.0.0.1", 8888), true},
        {"placeholder, other port", matchAddr(InetAddr(8888, "127.0.0.1")), at(placeholder(), 8889), false},
        {"other loopback address is no pseudo address", matchAddr(InetAddr(8888, "127.0.0.2")), at(placeholder(), 8888),
         false},
    };
    for (const Row& row : rows) {
        // The row is const, so the matcher's call operator has to be const as well.
        EXPECT_EQ(row.matcher(row.candidate), row.matches) << row.what;
    }
}

TEST(CandidatePredicatesTest, TypedMatchersAddTheirType)
{
    const InetAddr seen(5000, "10.0.0.5");
    // The typed matchers need address, port and type to agree. The type is compared without regard
    // to case here, unlike in defreezerForRtcp, which leaves a "HOST" pair frozen.
    const matchAddrLocal local(seen);
    const matchAddrPrflx prflx(seen);
    EXPECT_TRUE(local(at("10.0.0.5", 5000, "host")));
    EXPECT_TRUE(local(at("10.0.0.5", 5000, "HOST")));
    EXPECT_FALSE(local(at("10.0.0.5", 5000, "srflx")));
    EXPECT_FALSE(local(at("10.0.0.6", 5000, "host")));
    EXPECT_TRUE(prflx(at("10.0.0.5", 5000, "prflx")));
    EXPECT_FALSE(prflx(at("10.0.0.5", 5000, "host")));

    // The entry with the wrong type comes first at the same address and port, so a matcher that
    // forgot the type would stop at "srflx".
    const std::vector<AlternateMediaAddress> list = {at("10.0.0.5", 5000, "srflx"), at("10.0.0.5", 5000, "host")};
    const auto found = std::find_if(list.begin(), list.end(), local);
    ASSERT_NE(found, list.end());
    EXPECT_EQ(found->type, "host");
}

TEST(CandidatePredicatesTest, IdMatchComparesFoundations)
{
    // Components and ports differ on purpose: foundation "7" occurs with component 1 and with
    // component 2, and both must count.
    const std::vector<AlternateMediaAddress> list = {
        AlternateMediaAddress("7", 1, "10.0.0.5", 1, 0, "host", "UDP", "", 0),
        AlternateMediaAddress("8", 1, "10.0.0.5", 2, 0, "host", "UDP", "", 0),
        AlternateMediaAddress("7", 2, "10.0.0.5", 3, 0, "host", "UDP", "", 0),
    };
    // idMatch takes a candidate and a foundation, while count_if passes one argument, so the
    // lambda supplies the second. It captures the text by value because it outlives the parameter
    // it was made from.
    const auto ofFoundation = [](const std::string& foundation) {
        return [foundation](const AlternateMediaAddress& c) { return idMatch()(c, foundation); };
    };
    EXPECT_EQ(std::count_if(list.begin(), list.end(), ofFoundation("7")), 2);
    // "70" begins with "7" but matches nothing, so the comparison covers the whole foundation and
    // not a prefix.
    EXPECT_EQ(std::count_if(list.begin(), list.end(), ofFoundation("70")), 0);
}

TEST(CandidatePredicatesTest, PrinterAppendsOneLinePerCandidate)
{
    // Starting with some text shows that the printer appends and does not overwrite.
    std::string dump = "candidates:\n";
    const std::vector<AlternateMediaAddress> list = {
        AlternateMediaAddress("1", 1, "10.0.0.5", 5000, 0, "host", "UDP", "", 0),
        AlternateMediaAddress("2", 2, "192.0.2.1", 6001, 0, "srflx", "UDP", "10.0.0.5", 5001),
    };
    // for_each works on a copy of the printer, so the lines reach dump only because the printer
    // refers to the caller's string.
    std::for_each(list.begin(), list.end(), printCandidate(dump));
    EXPECT_EQ(dump, "candidates:\n10.0.0.5:5000 1:1 host\n192.0.2.1:6001 2:2 srflx\n");
}

// Pairs whose checks never start: only their candidates and states matter here.
class PairPredicatesTest : public ::testing::Test {
protected:
    // Both candidates get the same component, and the addresses are the same for all pairs. What a
    // predicate answers therefore comes from foundations, types, component and state.
    TransportPair make(const std::string& localFoundation, unsigned component, const std::string& localType,
                       const std::string& remoteFoundation = "r", const std::string& remoteType = "host")
    {
        return TransportPair(
            nullptr, nullptr, text, text, text,
            AlternateMediaAddress(localFoundation, component, "10.0.0.5", 5000, 0, localType, "udp", "", 0),
            AlternateMediaAddress(remoteFoundation, component, "10.0.0.9", 6000, 0, remoteType, "udp", "", 0), true,
            false);
    }
    const std::string text;
};

TEST_F(PairPredicatesTest, UnfreezingRules)
{
    struct Row {
        const char* localType;
        unsigned component;
        e_IceState expected;
    };
    // Only host RTCP (and higher) pairs, with the type written as the system writes it.
    const Row rows[] = {
        {"host", 2, Waiting}, {"HOST", 2, Frozen}, {"srflx", 2, Frozen}, {"relay", 2, Frozen}, {"host", 3, Waiting}};
    // Component 2 and 3 pairs start Frozen, so the expected Frozen means "left alone". The type is
    // compared with case: "host" moves to Waiting, "HOST" does not.
    for (const Row& row : rows) {
        TransportPair pair = make("aaaa", row.component, row.localType);
        defreezerForRtcp()(pair);
        EXPECT_EQ(pair.getIceState(), row.expected) << row.localType << " " << row.component;
    }

    TransportPair succeeded = make("aaaa", 1, "host", "r1");
    // The sibling has the same local and remote foundations as the succeeded pair, "aaaa" and
    // "r1", and differs in component. otherRemote shares just the local one, which is not enough.
    TransportPair sibling = make("aaaa", 2, "host", "r1");
    TransportPair otherRemote = make("aaaa", 2, "host", "r2");
    EXPECT_TRUE(defreezer(succeeded)(sibling));
    EXPECT_EQ(sibling.getIceState(), Waiting);
    EXPECT_FALSE(defreezer(succeeded)(otherRemote));
    EXPECT_FALSE(defreezer(succeeded)(sibling)); // no longer Frozen
}

TEST_F(PairPredicatesTest, ReleasedCandidateMatchesTheFirstFourFoundationCharacters)
{
    struct Row {
        const char* pairFoundation;
        const char* released;
        bool matches;
    };
    // The pair's foundation is cut to four characters and the released one is taken whole.
    // "abcd77prflx" is cut to "abcd" and matches, while "abcdefgh" is cut to "abcd" and fails even
    // against itself. The ports differ in all rows (5000 and 1), so they play no part.
    const Row rows[] = {{"abcd", "abcd", true},
                        {"abcd77prflx", "abcd", true},
                        {"abc", "abc", true},
                        {"abcdefgh", "abcdefgh", false},
                        {"abce", "abcd", false}};
    for (const Row& row : rows) {
        const TransportPair pair = make(row.pairFoundation, 1, "host");
        EXPECT_EQ(
            pairEqLocalCand()(pair, AlternateMediaAddress(row.released, 1, "10.0.0.5", 1, 0, "host", "udp", "", 0)),
            row.matches)
            << row.pairFoundation << " " << row.released;
    }
}

TEST_F(PairPredicatesTest, ValidComponentsShareFoundationsOrArePeerReflexive)
{
    TransportPair reference = make("aaaa", 1, "host", "r1", "prflx");
    TransportPair learned = make("aaaa", 2, "host", "r9", "prflx");
    // Both candidates for component 2 have remote foundation "r9", which is not the reference's
    // "r1". The peer-reflexive type alone lets learned through once it is nominated.
    TransportPair foreign = make("aaaa", 2, "host", "r9", "host");
    EXPECT_FALSE(allComponents(reference)(learned)); // neither nominated nor succeeded
    learned.setNominated();
    foreign.setNominated();
    EXPECT_TRUE(allComponents(reference)(learned));
    EXPECT_FALSE(allComponents(reference)(foreign));
}

TEST_F(PairPredicatesTest, PairDumpLine)
{
    TransportPair pair = make("aaaa", 1, "host");
    std::string line;
    // Braces are needed: with parentheses the statement would declare a new variable named line.
    printPair{line}(pair);
    // The candidates were made with priority 0, and the dump shows a computed one: 126 * 2^24 +
    // 65535 * 2^8 + 255 = 2130706431 for a host candidate of component 1.
    EXPECT_EQ(line, "10.0.0.5:5000 aaaa:1 host pri=2130706431 --- 10.0.0.9:6000 r:1 host pri=2130706431 "
                    "state:Waiting pruneCnt:0\n");
    pair.setNominated();
    // Five characters are a space, three letters and the newline, so the nomination mark must end
    // the line.
    EXPECT_EQ(pair.dump().substr(pair.dump().size() - 5), " NOM\n");
}

} // namespace
