/*
 * Exercises reading, comparing, editing and writing SIP URIs, and the name-addr and Via header
 * values that go with them. Each test stands alone: it builds values from literal text or by
 * default, may change them through setters, and compares accessors or toString() with exact
 * expected results, so parameter order and escaping are held fixed too. Text that cannot be read
 * has to throw ParseError from the constructor. Port 0 stands for "no port given", both when read
 * and when set.
 */
#include "sipstack/Uri.h"
#include "sipstack/NameAddr.h"
#include "sipstack/ParseError.h"
#include "sipstack/Via.h"

#include <gtest/gtest.h>

using namespace sipstack;

TEST(Uri, EqualityOfRfc3261Section19_1_4)
{
    struct Pair {
        const char* a;
        const char* b;
        bool equal;
    };
    // A parameter present on both sides must match; one present on a single side is ignored unless
    // it is transport, maddr, user, ttl or method. Header fields after the question mark count
    // even when only one side has them. Hosts, parameter names and the transport value ignore
    // case, and an escape equals its plain character (%61 is 'a'). The user part does keep case,
    // which alone makes the SIP:ALICE row unequal.
    const std::vector<Pair> table{
        {"sip:%61lice@atlanta.com;transport=TCP", "sip:alice@AtLanTa.CoM;Transport=tcp", true},
        {"sip:carol@chicago.com", "sip:carol@chicago.com;newparam=5", true},
        {"sip:carol@chicago.com", "sip:carol@chicago.com;security=on", true},
        {"sip:carol@chicago.com;newparam=5", "sip:carol@chicago.com;security=on", true},
        {"sip:biloxi.com;transport=tcp;method=REGISTER?to=sip:bob%40biloxi.com",
         "sip:biloxi.com;method=REGISTER;transport=tcp?to=sip:bob%40biloxi.com", true},
        {"sip:alice@atlanta.com?subject=project%20x&priority=urgent",
         "sip:alice@atlanta.com?priority=urgent&subject=project%20x", true},
        {"SIP:ALICE@AtLanTa.CoM;Transport=udp", "sip:alice@AtLanTa.CoM;Transport=UDP", false},
        {"sip:bob@biloxi.com", "sip:bob@biloxi.com:5060", false},
        {"sip:bob@biloxi.com", "sip:bob@biloxi.com;transport=udp", false},
        {"sip:bob@biloxi.com", "sip:bob@biloxi.com:6000;transport=tcp", false},
        {"sip:carol@chicago.com", "sip:carol@chicago.com?Subject=next%20meeting", false},
        {"sip:bob@phone21.boxesbybob.com", "sip:bob@192.0.2.4", false},
        // Equality is not transitive.
        {"sip:carol@chicago.com;security=on", "sip:carol@chicago.com;security=off", false},
        // Beyond the examples: schemes, maddr, user/ttl/method on one side only.
        {"sip:bob@biloxi.com", "sips:bob@biloxi.com", false},
        {"sip:bob@biloxi.com", "sip:bob@biloxi.com;maddr=192.0.2.1", false},
        {"sip:bob@biloxi.com", "sip:bob@biloxi.com;user=phone", false},
        {"sip:bob@biloxi.com", "sip:bob@biloxi.com;ttl=1", false},
        {"sip:bob@biloxi.com", "sip:bob@biloxi.com;method=INVITE", false},
        {"sip:bob@biloxi.com", "sip:biloxi.com", false},
        {"sip:bob:secret@biloxi.com", "sip:bob@biloxi.com", false},
        {"sip:bob@biloxi.com;lr", "sip:bob@biloxi.com", true},
        {"tel:+1-201-555-0123", "tel:+1-201-555-0123", true},
        {"tel:+1-201-555-0123", "sip:+1-201-555-0123@example.com", false},
    };
    for (const Pair& pair : table) {
        const Uri a(pair.a);
        const Uri b(pair.b);
        EXPECT_EQ(a == b, pair.equal) << pair.a << " vs " << pair.b;
        // The swapped order catches a comparison that walks only the left side's parameters: bob
        // against bob;ttl=1 has none on the left to look up.
        EXPECT_EQ(b == a, pair.equal) << pair.b << " vs " << pair.a;
        EXPECT_EQ(a != b, !pair.equal);
    }
}

TEST(Uri, PartsAndAddressOfRecord)
{
    const Uri full("sip:alice@192.0.2.10:5062;transport=udp;maddr=239.255.255.1");
    EXPECT_EQ(full.scheme(), "sip");
    EXPECT_EQ(full.user(), "alice");
    EXPECT_EQ(full.host(), "192.0.2.10");
    EXPECT_EQ(full.port(), 5062);
    EXPECT_EQ(full.param("maddr"), "239.255.255.1");
    EXPECT_EQ(full.getAor(), "alice@192.0.2.10:5062");
    EXPECT_EQ(full.getAorNoPort(), "alice@192.0.2.10");

    const Uri noUser("sip:10.0.0.1:5060");
    EXPECT_EQ(noUser.getAor(), "10.0.0.1:5060");
    // Without a user, getAor() has no '@' but getAorNoPort() keeps one, so cutting the port off
    // the first result does not give the second.
    EXPECT_EQ(noUser.getAorNoPort(), "@10.0.0.1");
    const Uri noPort("sips:bob@biloxi.example.com");
    EXPECT_EQ(noPort.scheme(), "sips");
    EXPECT_EQ(noPort.port(), 0);
    EXPECT_EQ(noPort.getAor(), "bob@biloxi.example.com");

    // A tel URI has no host: the number is held as the user, and host() is empty rather than an
    // error.
    const Uri tel("tel:+1-201-555-0123;phone-context=example.com");
    EXPECT_EQ(tel.scheme(), "tel");
    EXPECT_EQ(tel.user(), "+1-201-555-0123");
    EXPECT_EQ(tel.host(), "");
    EXPECT_EQ(tel.toString(), "tel:+1-201-555-0123;phone-context=example.com");
}

TEST(Uri, HostPortAndParametersSetInPlace)
{
    Uri uri("sip:198.51.100.7");
    uri.setHost("127.0.0.1");
    uri.setPort(5070);
    uri.setParam("lr");
    uri.setParam("keep-crlf");
    uri.setParam("transport", "tcp");
    // Parameters are written in the order they were set, and one set without a value gets no
    // equals sign.
    EXPECT_EQ(uri.toString(), "sip:127.0.0.1:5070;lr;keep-crlf;transport=tcp");
    EXPECT_TRUE(uri.hasParam("LR"));
    EXPECT_FALSE(uri.hasParam("maddr"));
    // Removal ignores the case of the name, as the lookup above does, so this drops the transport
    // set in lower case.
    uri.removeParam("Transport");
    uri.setPort(0);
    uri.setUser("alice");
    EXPECT_EQ(uri.toString(), "sip:alice@127.0.0.1;lr;keep-crlf");
    // The explicit length keeps all five bytes, since a plain literal would end at the NUL after
    // 'a'. Writing escapes the NUL and the space, and reading must give the same bytes back.
    uri.setUser(std::string("a\0b c", 5));
    EXPECT_EQ(uri.toString(), "sip:a%00b%20c@127.0.0.1;lr;keep-crlf");
    EXPECT_EQ(Uri(uri.toString()).user(), std::string("a\0b c", 5));

    const Uri copy = uri;
    uri.setHost("192.0.2.1");
    EXPECT_EQ(copy.host(), "127.0.0.1");
    EXPECT_EQ(Uri().toString(), "sip:");
}

TEST(Uri, BadTextThrowsParseError)
{
    for (const char* text : {"", "no scheme here", "sip:host:99999999999", "soap.beep://192.0.2.103:3002", "%C0%80"}) {
        // The braces matter: as a statement, Uri(text) would declare a default-constructed
        // variable named text and throw nothing.
        EXPECT_THROW(Uri{text}, ParseError) << text;
    }
    for (const char* text : {"", "<sip:unclosed", "\"quote <sip:a@b>"}) {
        EXPECT_THROW(NameAddr{std::string_view(text)}, ParseError) << text;
    }
    // The last entry names a protocol and transport but lacks the host that a Via must carry.
    for (const char* text : {"", "garbage", "SIP/2.0/UDP"}) {
        EXPECT_THROW(Via{std::string_view(text)}, ParseError) << text;
    }
}

TEST(NameAddr, ReadsAndWritesNameAddrs)
{
    NameAddr addr(std::string_view("\"Bob B\" <sip:bob@biloxi.example.com;transport=tcp>;tag=a6c85cf;expires=60"));
    // Parameters inside the angle brackets belong to the URI and those behind them to the
    // name-addr, so transport is asked of uri() and tag of addr itself.
    EXPECT_EQ(addr.uri().param("transport"), "tcp");
    EXPECT_EQ(addr.param("tag"), "a6c85cf");
    EXPECT_EQ(addr.expires(), 60u);
    addr.removeParam("expires");
    addr.setParam("+sip.ice");
    EXPECT_EQ(addr.toString(), "\"Bob B\" <sip:bob@biloxi.example.com;transport=tcp>;tag=a6c85cf;+sip.ice");
    // A missing expires is an exception, not a zero or a default, so callers have to check for it
    // or catch.
    EXPECT_THROW(addr.expires(), ParseError);
    EXPECT_TRUE(NameAddr(std::string_view("*")).isAllContacts());
    EXPECT_EQ(NameAddr(Uri("sip:a@b")).toString(), "<sip:a@b>");
}

TEST(Via, ReadsAndWritesVias)
{
    Via via(std::string_view("SIP/2.0/TCP 192.0.2.7:5070;branch=z9hG4bKx;rport=4000;received=198.51.100.3"));
    EXPECT_EQ(via.transport(), "TCP");
    EXPECT_EQ(via.sentHost(), "192.0.2.7");
    EXPECT_EQ(via.sentPort(), 5070);
    EXPECT_EQ(via.param("rport"), "4000");
    EXPECT_TRUE(via.hasMagicCookie());
    via.setTransport("UDP");
    // Only what follows the magic cookie is replaced: z9hG4bKx becomes z9hG4bK5f2c, in the same
    // place among the parameters.
    via.setBranchTransactionId("5f2c");
    via.setSentPort(0);
    EXPECT_EQ(via.toString(), "SIP/2.0/UDP 192.0.2.7;branch=z9hG4bK5f2c;rport=4000;received=198.51.100.3");
    EXPECT_FALSE(Via(std::string_view("SIP/2.0/UDP h;branch=1234")).hasMagicCookie());
    // Every default-constructed Via needs a branch of its own, because the branch is what tells
    // transactions apart.
    EXPECT_NE(Via().branch(), Via().branch());
}
