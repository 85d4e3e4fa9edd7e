/*
 * Checks how InetAddr reads a host and port from text, holds them in both byte orders, prints them
 * and compares them. The text forms run through one table of cases. The other tests mostly build
 * an address from a port and a host-order number, so 0x0a000001 must come out as 10.0.0.1.
 */
#include "net/InetAddr.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

struct TextCase {
    const char* text;
    const char* host;
    unsigned short port;
};

TEST(InetAddrTest, TextFormsTakeThePortAfterTheLastColon)
{
    // A port that is absent, empty or not a number reads as 0, while the host is kept.
    const TextCase cases[] = {
        {"10.0.0.1:5060", "10.0.0.1", 5060}, {"10.0.0.1", "10.0.0.1", 0},       {"192.168.1.254:", "192.168.1.254", 0},
        {"1.2.3.4:notaport", "1.2.3.4", 0},  {"localhost:80", "127.0.0.1", 80},
    };
    for (const TextCase& c : cases) {
        InetAddr a(c.text);
        EXPECT_EQ(a.get_host_addr(), c.host) << c.text;
        EXPECT_EQ(a.hport(), c.port) << c.text;
    }
}

TEST(InetAddrTest, ByteOrderAccessorsAgree)
{
    InetAddr a(5060, 0x0a000001u);
    EXPECT_EQ(a.haddr(), 0x0a000001u);
    EXPECT_EQ(a.naddr(), htonl(0x0a000001u));
    EXPECT_EQ(a.nport(), htons(5060));
    EXPECT_EQ(a.get_host_addr_port(), "10.0.0.1:5060");
    EXPECT_EQ(InetAddr().get_host_addr_port(), "0.0.0.0:0");
}

TEST(InetAddrTest, AddrToStringLeavesOutPortZeroAndCutsToTheBuffer)
{
    char buffer[25];
    InetAddr(0, 0x01020304u).addr_to_string(buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "1.2.3.4");
    EXPECT_EQ(InetAddr(0, 0x01020304u).get_host_addr_port(), "1.2.3.4:0");
    InetAddr(8080, 0x01020304u).addr_to_string(buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "1.2.3.4:8080");
    char tiny[6];
    InetAddr(8080, 0x01020304u).addr_to_string(tiny, sizeof(tiny));
    EXPECT_STREQ(tiny, "1.2.3");
}

TEST(InetAddrTest, EqualityAndOrderingServeAsMapKeys)
{
    InetAddr a("10.0.0.1:5060"), b("10.0.0.1:5061"), c("10.0.0.2:5060");
    EXPECT_EQ(a, InetAddr("10.0.0.1:5060"));
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    std::map<InetAddr, int> m{{a, 1}, {b, 2}, {c, 3}};
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(m[InetAddr("10.0.0.1:5061")], 2);
    EXPECT_FALSE(a < a);
    // One direction alone may hold for unequal addresses; which one is left open.
    EXPECT_NE(a < b, b < a);
}

TEST(InetAddrTest, BroadcastTextIsStillAnAddress)
{
    // inet_addr cannot tell 255.255.255.255 from an error, so it goes through the resolver.
    EXPECT_EQ(InetAddr("255.255.255.255:9").haddr(), 0xffffffffu);
}

} // namespace
