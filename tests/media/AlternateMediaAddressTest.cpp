/*
 * Pins down how a media candidate gets its priority, answers type tests, validates itself,
 * converts to a socket address, compares and sorts. Most cases start from one valid candidate and
 * change a single field, so a failing expectation points at the rule for that field. Larger cases
 * run through tables whose rows carry both input and expected result. The tests share no mutable
 * state and can run in any order.
 */
#include "media/AlternateMediaAddress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr unsigned TWO_24 = 1u << 24;

// Foundation, address and port are fixed and valid, so callers vary only what they test. Priority
// 0 asks the constructor to compute one; another value is taken as given.
AlternateMediaAddress candidate(const std::string& type, unsigned component, unsigned priority = 0)
{
    return AlternateMediaAddress("1", component, "10.0.0.5", 5000, priority, type, "UDP", "", 0);
}

TEST(AlternateMediaAddressTest, ComputedPriorityFollowsTheTypePreferenceWithoutRegardToCase)
{
    struct Row {
        const char* type;
        unsigned component;
        unsigned expected;
    };
    // Each value is preference * 2^24 + 65535 * 2^8 + (256 - component). For host, component 1,
    // that is 126 * 2^24 + 16776960 + 255 = 127 * 2^24 - 1, hence the multiplier one above the
    // preference. An unlisted type such as "local", or an empty one, ranks with native at
    // preference 0.
    const Row rows[] = {
        {"host", 1, 127 * TWO_24 - 1},  {"HOST", 1, 127 * TWO_24 - 1},  {"host", 2, 127 * TWO_24 - 2},
        {"prflx", 1, 111 * TWO_24 - 1}, {"srflx", 1, 101 * TWO_24 - 1}, {"relay", 1, 11 * TWO_24 - 1},
        {"tessar", 1, 2 * TWO_24 - 1},  {"Tessar", 2, 2 * TWO_24 - 2},  {"native", 1, TWO_24 - 1},
        {"native", 2, TWO_24 - 2},      {"local", 1, TWO_24 - 1},       {"", 1, TWO_24 - 1},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(candidate(row.type, row.component).priority, row.expected) << row.type << " " << row.component;
    }
}

TEST(AlternateMediaAddressTest, GivenPriorityIsKeptAndCalcPrioLeavesIt)
{
    AlternateMediaAddress given = candidate("host", 1, 5000);
    EXPECT_EQ(given.priority, 5000u);
    // Relay would compute to 11 * 2^24 - 1, so an unchanged 5000 shows that the recalculation
    // skips a priority already set.
    given.type = "relay";
    given.calcPrio();
    EXPECT_EQ(given.priority, 5000u);
}

TEST(AlternateMediaAddressTest, PeerReflexivePriorityIgnoresTheOwnType)
{
    EXPECT_EQ(candidate("relay", 2).getPeerRflxPriority(), 111 * TWO_24 - 2);
    // Neither the host type nor the given priority 77 enters the result; only the component does.
    EXPECT_EQ(candidate("host", 1, 77).getPeerRflxPriority(), 111 * TWO_24 - 1);
}

TEST(AlternateMediaAddressTest, TypeTestsIgnoreCase)
{
    using Test = bool (AlternateMediaAddress::*)() const;
    struct Row {
        const char* type;
        Test test;
    };
    const Row rows[] = {
        {"HoSt", &AlternateMediaAddress::isLocal},          {"SRFLX", &AlternateMediaAddress::isServerReflexive},
        {"Prflx", &AlternateMediaAddress::isPeerReflexive}, {"RELAY", &AlternateMediaAddress::isRelay},
        {"TESSAR", &AlternateMediaAddress::isTunnel},       {"Native", &AlternateMediaAddress::isNative},
    };
    for (const Row& row : rows) {
        // Running each type against each test also proves the negatives: a type must satisfy its
        // own test and fail the other five.
        for (const Row& other : rows) {
            EXPECT_EQ((candidate(row.type, 1).*other.test)(), row.test == other.test) << row.type;
        }
    }
}

TEST(AlternateMediaAddressTest, DefaultCandidateIsEmptyAndInvalid)
{
    const AlternateMediaAddress empty;
    EXPECT_EQ(empty.transport, "UDP");
    EXPECT_EQ(empty.priority, 0u);
    EXPECT_FALSE(empty.isValid());
    EXPECT_TRUE(candidate("host", 1).isValid());

    // Each copy breaks one field of a candidate just shown to be valid; the fourth case in the
    // loop has component 0.
    AlternateMediaAddress noPort = candidate("host", 1);
    noPort.port = 0;
    AlternateMediaAddress noFoundation = candidate("host", 1);
    noFoundation.foundation.clear();
    AlternateMediaAddress noAddress = candidate("host", 1);
    noAddress.address.clear();
    for (const AlternateMediaAddress& invalid : {noPort, noFoundation, noAddress, candidate("host", 0)}) {
        EXPECT_FALSE(invalid.isValid());
    }
}

TEST(AlternateMediaAddressTest, InetAddressReadsDottedAddressesOnly)
{
    AlternateMediaAddress dotted = candidate("host", 1);
    // Only the low 16 bits of the port survive: 70540 becomes 5004.
    dotted.port = 65536 + 5004;
    EXPECT_EQ(dotted.getInetAddress().get_host_addr_port(), "10.0.0.5:5004");

    AlternateMediaAddress named = candidate("tessar", 1);
    // A host name gives the any address, while the port is kept.
    named.address = "relay.invalid";
    EXPECT_EQ(named.getInetAddress().get_host_addr_port(), "0.0.0.0:5000");
}

TEST(AlternateMediaAddressTest, SameCandidateRules)
{
    const AlternateMediaAddress base("1", 1, "10.0.0.5", 5000, 0, "host", "UDP", "", 0);
    struct Row {
        const char* what;
        AlternateMediaAddress a;
        AlternateMediaAddress b;
        bool same;
    };
    auto with = [&base](auto change) {
        AlternateMediaAddress changed = base;
        change(changed);
        return changed;
    };
    // Foundations are ignored only when both sides are of type prflx, so this varies the
    // foundation under that type.
    auto prflx = [&base](const std::string& foundation) {
        AlternateMediaAddress p = base;
        p.type = "prflx";
        p.foundation = foundation;
        return p;
    };
    const Row rows[] = {
        {"equal", base, base, true},
        {"other foundation", base, with([](auto& c) { c.foundation = "2"; }), false},
        {"both prflx, other foundations", prflx("7"), prflx("8"), true},
        {"one prflx, other foundation", prflx("7"), base, false},
        {"PRFLX is not prflx", with([](auto& c) {
             // The exemption is case-sensitive, unlike the type tests, so here 7 and 8 are
             // compared and differ.
             c.type = "PRFLX";
             c.foundation = "7";
         }),
         prflx("8"), false},
        {"other component", base, with([](auto& c) { c.component = 2; }), false},
        {"transport case counts", base, with([](auto& c) { c.transport = "udp"; }), false},
        {"other address", base, with([](auto& c) { c.address = "10.0.0.6"; }), false},
        {"any address on the left", with([](auto& c) { c.address = "0.0.0.0"; }), base, true},
        {"any address on the right", base, with([](auto& c) { c.address = "0.0.0.0"; }), true},
        {"other port", base, with([](auto& c) { c.port = 5001; }), false},
        {"priority and type do not count", base, with([](auto& c) {
             c.priority = 1;
             c.type = "relay";
         }),
         true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(sameCandidate(row.a, row.b), row.same) << row.what;
        // The operator must agree with the function on every row.
        EXPECT_EQ(row.a == row.b, row.same) << row.what;
    }
}

TEST(AlternateMediaAddressTest, SortsByFoundationThenComponent)
{
    // The ports serve as tags to identify the entries after sorting.
    std::vector<AlternateMediaAddress> list = {
        AlternateMediaAddress("1002", 1, "10.0.0.5", 1, 0, "host", "UDP", "", 0),
        AlternateMediaAddress("1001", 2, "10.0.0.5", 2, 0, "host", "UDP", "", 0),
        AlternateMediaAddress("1001", 1, "10.0.0.5", 3, 0, "host", "UDP", "", 0),
        AlternateMediaAddress("\xff", 1, "10.0.0.5", 4, 0, "host", "UDP", "", 0),
    };
    std::sort(list.begin(), list.end(), candidateLess);
    std::vector<unsigned> ports;
    for (const AlternateMediaAddress& c : list) {
        ports.push_back(c.port);
    }
    // Byte-wise order: a byte above 0x7f sorts after the digits.
    EXPECT_EQ(ports, (std::vector<unsigned>{3, 2, 1, 4}));
}

} // namespace
