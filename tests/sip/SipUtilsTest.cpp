/*
 * Checks the SIP helper functions against literal texts and expected results. The message tests
 * build a small request with request(), pass it through parse(), and then inspect, change or
 * re-encode the object they get back. The mapping tests walk a local table of rows and print the
 * row's input when a check fails. Each test makes its own messages, so the tests share no state
 * and can run in any order.
 */
#include "sip/SipUtils.h"

#include "sdk/core/CallEndReason.h"
#include "sip/DumpSip.h"
#include "support/LineEnds.h"
#include "util/TLevel.h"

#include <gtest/gtest.h>

#include <optional>

#include <memory>
#include <string>
#include <vector>

using sipstack::SdpContents;
using sipstack::SipMessage;
using sipstack::TokenHeader;
using testsupport::crlf;

namespace {

// The method goes into both the request line and CSeq, which have to agree. Extra headers are
// inserted just before Content-Length, so each of them must end with its own "\n" or it would run
// into that line.
std::string request(const std::string& method, const std::string& extraHeaders = "")
{
    return crlf("" + method +
                " sip:bob@192.0.2.20 SIP/2.0\n"
                "Via: SIP/2.0/UDP 10.0.0.5:5062;branch=z9hG4bKa1;rport\n"
                "Max-Forwards: 70\n"
                "From: <sip:alice@example.com>;tag=1\n"
                "To: <sip:bob@example.com>\n"
                "Call-ID: c1@10.0.0.5\n"
                "CSeq: 7 " +
                method + "\n" + extraHeaders + "Content-Length: 0\n\n");
}

// ASSERT_NE needs a function that returns void, so a failed parse is only recorded here and null
// is returned. Callers assert again before they dereference the result.
std::unique_ptr<SipMessage> parse(const std::string& text)
{
    std::unique_ptr<SipMessage> message = SipUtils::parseSipMessage(text);
    EXPECT_NE(message, nullptr) << text;
    return message;
}

TEST(SipUtilsTest, ParsesSipTextFromOutsideOnly)
{
    const std::unique_ptr<SipMessage> message = parse(request("REGISTER"));
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(message->isExternal());
    // The text must survive the round trip byte for byte: header order, spelling and line ends
    // included.
    EXPECT_EQ(SipUtils::toString(*message), request("REGISTER"));

    // Text that is no SIP message gives null: nothing at all, a bare word, a status line whose
    // code is not a number, and a lone blank line.
    for (const char* text : {"", "hello", "SIP/2.0 abc\r\n\r\n", "\r\n\r\n"}) {
        EXPECT_EQ(SipUtils::parseSipMessage(text), nullptr) << text;
    }
    EXPECT_EQ(SipUtils::parseSipMessage(static_cast<const char*>(nullptr)), nullptr);
}

TEST(SipUtilsTest, ResponsesNameTheProductOnlyWhenOneIsSet)
{
    const std::unique_ptr<SipMessage> invite = parse(request("INVITE"));
    ASSERT_NE(invite, nullptr);

    // The reason phrase comes from the status code alone, and an empty product name leaves the
    // Server header out altogether.
    const std::unique_ptr<SipMessage> plain = SipUtils::makeResponse(*invite, 486, "");
    EXPECT_EQ(plain->statusCode(), 486);
    EXPECT_EQ(plain->reason(), "Busy Here");
    EXPECT_EQ(plain->callId(), "c1@10.0.0.5");
    EXPECT_FALSE(plain->hasHeader("Server"));

    const std::unique_ptr<SipMessage> named = SipUtils::makeResponse(*invite, 200, "Tunnel Phone");
    EXPECT_EQ(named->reason(), "OK");
    // Comparing the whole list also proves that there is just one Server header. The helper adds
    // the slash and the version to the bare name, so this literal must change whenever that
    // version does.
    EXPECT_EQ(named->headerValues("Server"), std::vector<std::string>{"Tunnel Phone/3.0.0-0078"});
}

TEST(SipUtilsTest, FailureStatusGivesCallEndReason)
{
    struct Row {
        std::vector<int> codes;
        // Reasons are compared by address, so the lookup has to return the shared constant itself,
        // not an equal copy.
        CallEndReason* reason;
    };
    // Codes of different classes can share a reason, such as 486 and 600 for busy. The last row
    // covers what must fall through to UNKNOWN: non-failures, gaps between mapped codes such as
    // 409, and 404 + 1000 = 1404, which must not pass for a 404.
    const Row rows[] = {
        {{400, 402, 405, 406, 413, 414, 416, 420, 421, 423, 481, 482, 483, 487, 488, 491, 493, 502, 505, 513},
         CallEndReason::BAD_SIP_MESSAGE},
        {{401, 407}, CallEndReason::AUTHENTICATION_FAILURE},
        {{403, 603}, CallEndReason::USER_REJECTED},
        {{404, 410, 484, 485, 604}, CallEndReason::USER_NOT_FOUND},
        {{408, 504}, CallEndReason::EXTERNAL_TIMEOUT},
        {{415, 606}, CallEndReason::BAD_SDP},
        {{480}, CallEndReason::USER_TEMPORARY_UNAVAILABLE},
        {{486, 600}, CallEndReason::USER_BUSY},
        {{500, 501, 503}, CallEndReason::EXTERNAL_SERVER_UNAVAILABLE},
        {{0, -1, 100, 200, 302, 399, 404 + 1000, 409, 422, 489, 580, 599, 601, 605, 607, 700}, CallEndReason::UNKNOWN},
    };
    for (const Row& row : rows) {
        for (int code : row.codes) {
            EXPECT_EQ(SipUtils::getCallEndReason(code), row.reason) << code;
        }
    }
}

TEST(SipUtilsTest, TraceLevelKeepsFrequentMessagesAtDebug)
{
    const std::unique_ptr<SipMessage> info = parse(request("INFO"));
    const std::unique_ptr<SipMessage> invite = parse(request("INVITE"));
    ASSERT_NE(info, nullptr);
    ASSERT_NE(invite, nullptr);
    struct Row {
        const char* what;
        std::unique_ptr<SipMessage> message;
        int level;
    };
    // A response is judged by its status and the method it answers: 200 to INFO stays at DEBUG,
    // 180 to INVITE is INFO, and 100 is DEBUG for both. The rows own their messages while info and
    // invite are still needed for the responses, so the request rows hold copies made from the
    // encoded text.
    const Row rows[] = {
        {"INFO request", SipMessage::make(info->encode()), TLevel::DEBUG},
        {"200 to INFO", SipUtils::makeResponse(*info, 200, ""), TLevel::DEBUG},
        {"100 to INVITE", SipUtils::makeResponse(*invite, 100, ""), TLevel::DEBUG},
        {"INVITE", SipMessage::make(invite->encode()), TLevel::INFO},
        {"180 to INVITE", SipUtils::makeResponse(*invite, 180, ""), TLevel::INFO},
        {"100 to INFO", SipUtils::makeResponse(*info, 100, ""), TLevel::DEBUG},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(SipUtils::getTraceLevel(*row.message), row.level) << row.what;
    }
}

TEST(SipUtilsTest, LogTextsKeepPeerLineBreaksEscaped)
{
    // The tab shows that only line breaks are escaped; it must come out of the dump unchanged.
    const std::unique_ptr<SipMessage> invite = parse(request("INVITE", "Subject: a\tb\n"));
    ASSERT_NE(invite, nullptr);
    const std::string dump = dumpSip(invite.get());
    EXPECT_EQ(dump.find_first_of("\r\n"), std::string::npos);
    // The doubled backslashes stand for the visible characters \r\n in the dump, not for a real
    // line break.
    EXPECT_NE(dump.find("CSeq: 7 INVITE\\r\\nSubject: a\tb\\r\\n"), std::string::npos) << dump;
    // dumpSip also takes SDP, so the cast says which kind of null pointer is meant.
    EXPECT_EQ(dumpSip(static_cast<const SipMessage*>(nullptr)), "");

    const std::unique_ptr<SdpContents> sdp = SdpContents::parse(crlf("v=0\no=- 1 1 IN IP4 10.0.0.5\ns=-\nt=0 0\n"));
    ASSERT_NE(sdp, nullptr);
    EXPECT_EQ(dumpSip(sdp.get()), "v=0\\r\\no=- 1 1 IN IP4 10.0.0.5\\r\\ns=-\\r\\nt=0 0\\r\\n");

    EXPECT_EQ(SipUtils::brief(*invite).find_first_of("\r\n"), std::string::npos);
    EXPECT_NE(SipUtils::brief(*invite).find("SipReq: INVITE sip:bob@192.0.2.20"), std::string::npos);
}

TEST(SipUtilsTest, OptionTags)
{
    // The two Require lines are read as one list in order: a, b, a.
    const std::unique_ptr<SipMessage> message =
        parse(request("INVITE", "Require: a, b\nRequire: a\nSupported: timer, com.tessaron.DirectMedia\n"));
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(SipUtils::isRequired(*message, "b"));
    // Option tags are matched with case, here and for the Supported tag below.
    EXPECT_FALSE(SipUtils::isRequired(*message, "B"));
    EXPECT_FALSE(SipUtils::isRequired(*message, "timer"));
    EXPECT_TRUE(SipUtils::isSupported(*message, SipUtils::DirectMedia));
    EXPECT_FALSE(SipUtils::isSupported(*message, "com.tessaron.directmedia"));

    // Only the first match goes: a, b, a becomes b, a. Removing the absent c afterwards changes
    // nothing.
    SipUtils::removeRequire(*message, "a");
    EXPECT_EQ(message->tokens(TokenHeader::Require), (std::vector<std::string>{"b", "a"}));
    SipUtils::removeRequire(*message, "c");
    EXPECT_EQ(message->tokens(TokenHeader::Require), (std::vector<std::string>{"b", "a"}));

    const std::unique_ptr<SipMessage> single = parse(request("INVITE", "Require: b\n"));
    ASSERT_NE(single, nullptr);
    SipUtils::removeRequire(*single, "b");
    // Taking out the last tag must remove the header too, so that no empty Require line is sent.
    EXPECT_FALSE(single->exists(TokenHeader::Require));
    EXPECT_EQ(single->encode().find("Require"), std::string::npos);

    const std::unique_ptr<SipMessage> none = parse(request("INVITE"));
    ASSERT_NE(none, nullptr);
    // Removing from a message without Require must not create the header; the encoded text stays
    // as it was.
    SipUtils::removeRequire(*none, "b");
    EXPECT_FALSE(SipUtils::isRequired(*none, "b"));
    EXPECT_EQ(none->encode(), request("INVITE"));
}

TEST(SipUtilsTest, ReceivedAddressOfAVia)
{
    struct Row {
        const char* via;
        const char* expected;
    };
    // A received value replaces the host and an rport value replaces the port, each on its own; an
    // rport without a value changes nothing. A host name is not looked up and gives 0.0.0.0. A
    // port that is out of range or not a number leaves the address without one: rport=99999 does
    // not fall back to 5062.
    const Row rows[] = {
        {"SIP/2.0/UDP 10.0.0.5:5062;branch=z9hG4bKa", "10.0.0.5:5062"},
        {"SIP/2.0/UDP 10.0.0.5:5062;branch=z9hG4bKa;rport", "10.0.0.5:5062"},
        {"SIP/2.0/UDP 10.0.0.5:5062;branch=z9hG4bKa;received=192.0.2.1", "192.0.2.1:5062"},
        {"SIP/2.0/UDP 10.0.0.5:5062;branch=z9hG4bKa;received=192.0.2.1;rport=61000", "192.0.2.1:61000"},
        {"SIP/2.0/UDP 10.0.0.5;branch=z9hG4bKa;rport=61000", "10.0.0.5:61000"},
        {"SIP/2.0/UDP 10.0.0.5;branch=z9hG4bKa", "10.0.0.5"},
        {"SIP/2.0/UDP phone.example:5062;branch=z9hG4bKa", "0.0.0.0:5062"},
        {"SIP/2.0/UDP 10.0.0.5:5062;branch=z9hG4bKa;rport=99999", "10.0.0.5"},
        {"SIP/2.0/UDP 10.0.0.5:70000;branch=z9hG4bKa", "10.0.0.5"},
        {"SIP/2.0/UDP 10.0.0.5:5o6;branch=z9hG4bKa", "10.0.0.5"},
    };
    for (const Row& row : rows) {
        char text[32];
        SipUtils::receivedAddr(sipstack::Via(row.via)).addr_to_string(text, sizeof text);
        EXPECT_STREQ(text, row.expected) << row.via;
    }
}

TEST(SipUtilsTest, AddressTests)
{
    EXPECT_TRUE(SipUtils::isNumericIp(sipstack::Uri("sip:bob@192.0.2.1:5060")));
    EXPECT_FALSE(SipUtils::isNumericIp(sipstack::Uri("sip:bob@example.com")));
    // 300 does not fit in an octet, so this host counts as a name although it is all digits and
    // dots.
    EXPECT_FALSE(SipUtils::isNumericIp(sipstack::Uri("sip:bob@192.0.2.300")));

    const std::vector<sipstack::SdpConnection> lines = {sipstack::SdpConnection::ipv4("10.0.0.5"),
                                                        sipstack::SdpConnection::ipv4("192.0.2.1")};
    EXPECT_TRUE(SipUtils::containsMediaAddress(lines, "192.0.2.1"));
    EXPECT_FALSE(SipUtils::containsMediaAddress(lines, "192.0.2.10"));
    EXPECT_FALSE(SipUtils::containsMediaAddress({}, ""));
}

TEST(SipUtilsTest, ServerAddressesSplitIntoHostAndPort)
{
    struct Row {
        const char* text;
        const char* host;
        std::optional<int> port;
    };
    // The host ends at the first ':' and the port follows the last one, so "a:b:5080" gives a and
    // 5080. A port that is no number gives 0, which stays distinct from nullopt for no port at
    // all.
    const Row rows[] = {
        {"sip.example.com", "sip.example.com", std::nullopt},
        {"sip.example.com:5070", "sip.example.com", 5070},
        {"sip.example.com:none", "sip.example.com", 0},
        {"a:b:5080", "a", 5080},
        // A ':' that starts the text ends no host: the whole text is the host.
        {":5070", ":5070", std::nullopt},
    };
    for (const Row& row : rows) {
        const SipUtils::HostPort split = SipUtils::splitHostPort(row.text);
        EXPECT_EQ(split.host, row.host) << row.text;
        EXPECT_EQ(split.port, row.port) << row.text;
    }
}

TEST(SipUtilsTest, IceUpdatedOffers)
{
    // The profile is matched without regard to case but as a whole, so a longer suffix or a
    // transport in front rules it out.
    EXPECT_TRUE(SipUtils::isRtp("RTP/AVP"));
    EXPECT_TRUE(SipUtils::isRtp("rtp/savp"));
    EXPECT_FALSE(SipUtils::isRtp("RTP/SAVPF"));
    EXPECT_FALSE(SipUtils::isRtp("TCP/RTP/AVP"));

    const std::string head = "v=0\no=- 1 1 IN IP4 10.0.0.5\ns=-\nc=IN IP4 10.0.0.5\nt=0 0\n";
    const std::string audioRemote = "m=audio 5000 RTP/AVP 0\na=remote-candidates:1 10.0.0.6 6000\n";
    const std::string audioPlain = "m=audio 5000 RTP/AVP 0\n";
    const std::string videoRemote = "m=video 5002 rtp/savp 96\na=remote-candidates:1 10.0.0.6 6002\n";
    const std::string sharing = "m=application 5004 TCP/APPSHARE 0\n";
    struct Row {
        const char* what;
        std::string media;
        bool updated;
    };
    // The answer is true only if there is at least one RTP medium and every RTP medium has remote
    // candidates. The mixed rows put the medium without them first and last, so checking a single
    // one is not enough.
    const Row rows[] = {
        {"one RTP medium with remote candidates", audioRemote, true},
        {"two RTP media with remote candidates", audioRemote + videoRemote, true},
        {"only one of two RTP media", audioRemote + "m=video 5002 RTP/AVP 96\n", false},
        {"the first without", audioPlain + videoRemote, false},
        {"non-RTP media are not asked", sharing + audioRemote, true},
        {"only non-RTP media", sharing, false},
        {"no media", "", false},
    };
    for (const Row& row : rows) {
        const std::unique_ptr<SdpContents> sdp = SdpContents::parse(crlf(head + row.media));
        ASSERT_NE(sdp, nullptr) << row.what;
        EXPECT_EQ(SipUtils::isIceReInvite(sdp.get()), row.updated) << row.what;
    }
    EXPECT_FALSE(SipUtils::isIceReInvite(nullptr));
}

} // namespace
