/*
 * Checks NetUtil's address parsing and printing, its tests for numeric, loopback and local
 * addresses, and the ways it finds this machine's own address. Fixed inputs run through tables.
 * Results that depend on the machine are compared with what interfaceAddresses and routeSource
 * read straight from the system, so the tests branch on whether an interface beyond loopback is
 * up. One test changes the static myLocalHostAddress and has to clear it again.
 */
#include "net/NetUtil.h"

#include "net/OwnAddresses.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using nettest::contains;
using nettest::interfaceAddresses;
using nettest::routeSource;

TEST(NetUtilTest, ParseAddressTable)
{
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"10.0.0.1:5060", "10.0.0.1:5060"},           {"10.0.0.1", "10.0.0.1:80"},          {"10.0.0.1:", "10.0.0.1:0"},
        {"127.0.0.2:ignored:5061", "127.0.0.2:5061"}, {"localhost:8080", "127.0.0.1:8080"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NetUtil::parseAddress(c.text, 80).get_host_addr_port(), c.expected) << c.text;
    }
    EXPECT_EQ(NetUtil::parseAddress(":5060", 80).hport(), 80); // a leading colon keeps the default
}

TEST(NetUtilTest, DumpAdrLeavesOutPortZero)
{
    EXPECT_EQ(NetUtil::dumpAdr(InetAddr(0, 0x01020304u)), "1.2.3.4");
    EXPECT_EQ(NetUtil::dumpAdr(InetAddr(5060, 0x01020304u)), "1.2.3.4:5060");
    EXPECT_EQ(NetUtil::dumpAdr(InetAddr(65535, 0xFFFFFFFFu)), "255.255.255.255:65535");
}

TEST(NetUtilTest, NumericAddressTable)
{
    // The check is looser than a strict dotted quad: an empty part (1..2.3) and a trailing dot
    // pass. Parts above 255 must fail even when they overflow: 4294967297 is 2^32 + 1 and would
    // wrap to 1 in 32 bits, and the longer number does not fit 64 bits either.
    const std::pair<const char*, bool> cases[] = {
        {"1.2.3.4", true},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"1.2.a.4", false},
        {"1.2.3.256", false},
        {"1..2.3", true},
        {"1.2.3.4.", true},
        {"255.255.255.255", true},
        {"1.2.3.4294967297", false},
        {"1.2.3.99999999999999999999999", false},
        {"", false},
        {" 1.2.3.4", false},
    };
    for (const auto& [text, numeric] : cases) {
        EXPECT_EQ(NetUtil::isNumericIpAddress(text), numeric) << text;
    }
}

TEST(NetUtilTest, SimpleAddressTests)
{
    EXPECT_TRUE(NetUtil::isAddressForAllAdapters("0.0.0.0"));
    EXPECT_FALSE(NetUtil::isAddressForAllAdapters("0.0.0.1"));
    EXPECT_TRUE(NetUtil::isValidAddress("anything"));
    EXPECT_TRUE(NetUtil::isLoopbackAddress("127.0.0.1"));
    for (const char* other : {"128.0.0.1", "localhost", "", "127.1", "127.0.0.2", "127.0.1.1"}) {
        EXPECT_FALSE(NetUtil::isLoopbackAddress(std::string(other))) << other;
    }
    // The expected value is the input with its eight bytes reversed, which is network order as
    // seen on a little-endian machine.
    EXPECT_EQ(NetUtil::htonll(0x0102030405060708LL), 0x0807060504030201LL);
}

TEST(NetUtilTest, LocalAddressTests)
{
    for (const char* local : {"LOCALHOST", "0.0.0.0", "127.0.0.1"}) {
        EXPECT_TRUE(NetUtil::isLocalAddress(local)) << local;
    }
    const std::string host = NetUtil::getHostName();
    ASSERT_FALSE(host.empty());
    EXPECT_TRUE(NetUtil::isLocalAddress(host.c_str()));
    for (const std::string& address : interfaceAddresses(true)) {
        EXPECT_TRUE(NetUtil::isLocalAddress(address.c_str())) << address;
        // The same address goes through the InetAddr overload too; the port 1234 must not affect
        // the answer.
        InetAddr addr(1234, address.c_str());
        EXPECT_TRUE(NetUtil::isLocalAddress(addr)) << address;
    }
    EXPECT_FALSE(NetUtil::isLocalAddress("198.51.100.7"));
    // Another address of the loopback range is no address of this host unless an interface has it.
    EXPECT_FALSE(NetUtil::isLocalAddress("127.0.0.2"));
    InetAddr foreign(0, "198.51.100.7");
    EXPECT_FALSE(NetUtil::isLocalAddress(foreign));
    // The cast picks the text overload, where a null pointer has to answer false.
    EXPECT_FALSE(NetUtil::isLocalAddress(static_cast<const char*>(nullptr)));
}

TEST(NetUtilTest, OwnAddressesCoverEveryInterface)
{
    const std::vector<std::string> own = NetUtil::getIPAddresses();
    for (const std::string& address : interfaceAddresses(true)) {
        EXPECT_TRUE(contains(own, address)) << address;
    }
    // adjacent_find sees only neighbouring equals, so a copy is sorted first.
    std::vector<std::string> sorted = own;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "duplicates";

    const std::vector<std::string> external = interfaceAddresses(false);
    const std::string local = NetUtil::getLocalAddress().get_host_addr();
    // Without an interface beyond loopback the local address is the unspecified one, not
    // 127.0.0.1.
    if (external.empty()) {
        EXPECT_EQ(local, "0.0.0.0");
    } else {
        EXPECT_TRUE(contains(own, local));
        EXPECT_FALSE(NetUtil::isLoopbackAddress(local)) << local;
    }
}

// The engine's own address a softphone at that address reaches it on.
TEST(NetUtilTest, LocalAddressTowardsAPeerIsTheRoutesOwnEnd)
{
    EXPECT_EQ(NetUtil::localAddressTowards("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(NetUtil::localAddressTowards("127.0.0.2"), "127.0.0.1");
    for (const std::string& address : interfaceAddresses(true))
        EXPECT_EQ(NetUtil::localAddressTowards(address), address);
    // Nothing is resolved, and an unspecified or malformed address has no route.
    for (const char* nowhere : {"", "0.0.0.0", "localhost", "softphone.example", "127.0.0", "256.1.1.1"})
        EXPECT_EQ(NetUtil::localAddressTowards(nowhere), "") << nowhere;
}

TEST(NetUtilTest, AddressListOfANameHasNoDuplicates)
{
    // A resolver can list one address several times, for instance once per socket type; the list
    // must still hold it once.
    const std::vector<std::string> list = NetUtil::getIpAddressList("localhost", nullptr);
    EXPECT_EQ(list, std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(NetUtil::getIpAddressList("127.0.0.3", "80"), std::vector<std::string>{"127.0.0.3"});
}

TEST(NetUtilTest, ConfiguredHostAddressWinsOverTheInterfaces)
{
    // This setting is shared by the whole process. It is cleared before the second half, which
    // needs the interfaces to decide, and so that later tests do not see 10.1.2.3.
    NetUtil::myLocalHostAddress = "10.1.2.3";
    EXPECT_EQ(NetUtil::getHostAddress(), "10.1.2.3");
    NetUtil::myLocalHostAddress.clear();
    const std::string host = NetUtil::getHostAddress();
    const std::vector<std::string> external = interfaceAddresses(false);
    if (external.empty())
        EXPECT_EQ(host, "0.0.0.0");
    else
        EXPECT_TRUE(contains(external, host)) << host << " is no address of an up interface";
}

TEST(NetUtilTest, ProbeWithoutTargetsFallsBackToTheOwnAddresses)
{
    testsupport::TraceCapture trace("NONE,UTIL", "INFO");
    // Keeps what the probe prints out of the test output; the captured text is dropped unread.
    testing::internal::CaptureStdout();
    // A target made only of blanks counts as none, just like the empty ones.
    const std::string active = NetUtil::probeActiveAddress("", "", "  ");
    testing::internal::GetCapturedStdout();

    const std::vector<std::string> external = interfaceAddresses(false);
    if (external.empty()) {
        EXPECT_EQ(active, "127.0.0.1");
    } else {
        EXPECT_EQ(active, NetUtil::getLocalAddress().get_host_addr());
    }
    EXPECT_TRUE(trace.contains("Local addresses are: "));
    EXPECT_TRUE(trace.contains("ProbeUDP returned: 127.0.0.1"));
    EXPECT_TRUE(trace.contains("ProbeTCP returned: 127.0.0.1"));
    EXPECT_TRUE(trace.contains("No Tessaron Signalling Server hostnames specified. Returning 127.0.0.1"));
}

TEST(NetUtilTest, ProbeFindsTheRouteToASignallingServer)
{
    // A documentation address: connecting a datagram socket to it sends nothing.
    const std::string expected = routeSource("198.51.100.1");
    testing::internal::CaptureStdout();
    const std::string active = NetUtil::probeActiveAddress("", "", "198.51.100.1");
    testing::internal::GetCapturedStdout();
    // With no route outwards the exact choice is left open: loopback or one of the machine's own
    // addresses will do.
    if (expected.empty() || NetUtil::isLoopbackAddress(expected)) {
        EXPECT_TRUE(active == "127.0.0.1" || contains(NetUtil::getIPAddresses(), active)) << active;
    } else {
        EXPECT_EQ(active, expected);
    }
}

} // namespace
