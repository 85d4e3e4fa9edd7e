// The SDP coding of ICE candidates and RTCP addresses, as peers write them.

#include "sip/SipUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One less than this is the ICE priority computed for type preference 0 and component 1: 0 * 2^24
// + 65535 * 256 + (256 - 1) = 16777215.
constexpr unsigned TWO_24 = 1u << 24;

// A plain copy of all nine fields, so that a row can list them in braces and a test can check
// those that sameCandidate lets differ, such as the priority.
struct Fields {
    std::string foundation;
    unsigned component;
    std::string transport;
    unsigned priority;
    std::string address;
    unsigned port;
    std::string type;
    std::string relatedAddress;
    unsigned relatedPort;
};

Fields fieldsOf(const AlternateMediaAddress& c)
{
    // Filled by position, so the order must follow Fields: swapping two numbers such as priority
    // and port would still compile.
    return {c.foundation, c.component, c.transport,      c.priority,   c.address,
            c.port,       c.type,      c.relatedAddress, c.relatedPort};
}

// Uses EXPECT throughout, so one run reports each field that differs, with the text in what naming
// the row.
void expectFields(const AlternateMediaAddress& c, const Fields& f, const std::string& what)
{
    const Fields got = fieldsOf(c);
    EXPECT_EQ(got.foundation, f.foundation) << what;
    EXPECT_EQ(got.component, f.component) << what;
    EXPECT_EQ(got.transport, f.transport) << what;
    EXPECT_EQ(got.priority, f.priority) << what;
    EXPECT_EQ(got.address, f.address) << what;
    EXPECT_EQ(got.port, f.port) << what;
    EXPECT_EQ(got.type, f.type) << what;
    EXPECT_EQ(got.relatedAddress, f.relatedAddress) << what;
    EXPECT_EQ(got.relatedPort, f.relatedPort) << what;
}

// The first six pieces go by position and the rest are read as pairs of key and value. The fourth
// piece decides the order of the third and fourth: if it reads as a number other than 0 it is the
// priority, otherwise it is the transport and the priority comes from the third.
TEST(SipUtilsCodecTest, DecodesCandidateValues)
{
    struct Row {
        const char* value;
        Fields expected;
    };
    const Row rows[] = {
        {"1 1 UDP 126 10.0.0.5 5000 typ host", {"1", 1, "UDP", 126, "10.0.0.5", 5000, "host", "", 0}},
        // The older order, and no type: the type stays "local", whose preference is 0.
        {"1 1 126 UDP 10.0.0.5 5000", {"1", 1, "UDP", 126, "10.0.0.5", 5000, "local", "", 0}},
        // A fourth piece of 0 means the older order: priority from "UDP" (0, computed), transport "0".
        {"1 1 UDP 0 10.0.0.5 5000 typ host", {"1", 1, "0", TWO_24 - 1, "10.0.0.5", 5000, "host", "", 0}},
        {"a 1 UDP 5 1.2.3.4 9 typ srflx raddr 10.0.0.5 rport 5000",
         {"a", 1, "UDP", 5, "1.2.3.4", 9, "srflx", "10.0.0.5", 5000}},
        {"a 2 UDP 5 1.2.3.4 9 raddr 10.0.0.5 rport 5000", {"a", 2, "UDP", 5, "1.2.3.4", 9, "local", "10.0.0.5", 5000}},
        {"a 1 UDP 5 1.2.3.4 9 rport 5000", {"a", 1, "UDP", 5, "1.2.3.4", 9, "local", "", 5000}},
        // A trailing key without its value is ignored.
        {"a 1 UDP 5 1.2.3.4 9 typ", {"a", 1, "UDP", 5, "1.2.3.4", 9, "local", "", 0}},
        {"a 1 UDP 5 1.2.3.4 9 typ relay raddr", {"a", 1, "UDP", 5, "1.2.3.4", 9, "relay", "", 0}},
        // Two blanks make an empty piece: everything after it moves one place on.
        {"1 1  UDP 126 10.0.0.5 5000", {"1", 1, "UDP", TWO_24 - 1, "126", 10, "local", "", 0}},
        {"1 1 UDP 126 10.0.0.5 5000 typ host ", {"1", 1, "UDP", 126, "10.0.0.5", 5000, "host", "", 0}},
        // Numbers read their leading digits; an overlong one saturates instead of wrapping.
        {"1 2x UDP 99999999999 10.0.0.5 5000abc", {"1", 2, "UDP", 4294967295u, "10.0.0.5", 5000, "local", "", 0}},
        {"1 1 UDP 7 host.example 5000 typ tessar", {"1", 1, "UDP", 7, "host.example", 5000, "tessar", "", 0}},
    };
    for (const Row& row : rows) {
        expectFields(SipUtils::decodeCandidate(row.value), row.expected, row.value);
    }
}

// Six pieces are the least a candidate needs. With fewer, nothing of what was read is kept, not
// even the foundation, and the type stays empty instead of becoming "local".
TEST(SipUtilsCodecTest, ShortCandidateValuesGiveTheEmptyCandidate)
{
    // The last value ends in a blank where the port should be, and that blank must not count as a
    // sixth piece.
    for (const char* value : {"", " ", "1", "1 1 UDP 126 10.0.0.5", "1 1 UDP 126 10.0.0.5 "}) {
        const AlternateMediaAddress decoded = SipUtils::decodeCandidate(value);
        EXPECT_FALSE(decoded.isValid()) << value;
        expectFields(decoded, {"", 0, "UDP", 0, "", 0, "", "", 0}, value);
    }
}

// Goes from object to text, back to an object and to text again, since the first and second text
// may differ.
TEST(SipUtilsCodecTest, EncodesCandidatesAndReadsThemBack)
{
    struct Row {
        AlternateMediaAddress candidate;
        const char* value;
        // What the decoded candidate encodes to: a value without type reads back as "local".
        const char* reencoded;
    };
    // The srflx row passes priority 0 and gets the computed one: 100 * 2^24 + 65535 * 256 + 255 =
    // 1694498815. The others keep the priority they were given.
    const Row rows[] = {
        {AlternateMediaAddress("1", 1, "10.0.0.5", 5000, 126, "host", "UDP", "", 0),
         "1 1 UDP 126 10.0.0.5 5000 typ host", "1 1 UDP 126 10.0.0.5 5000 typ host"},
        {AlternateMediaAddress("2", 1, "192.0.2.1", 6000, 0, "srflx", "UDP", "192.0.2.10", 49170),
         "2 1 UDP 1694498815 192.0.2.1 6000 typ srflx raddr 192.0.2.10 rport 49170",
         "2 1 UDP 1694498815 192.0.2.1 6000 typ srflx raddr 192.0.2.10 rport 49170"},
        {AlternateMediaAddress("3", 2, "10.0.0.5", 5001, 9, "", "UDP", "", 0), "3 2 UDP 9 10.0.0.5 5001",
         "3 2 UDP 9 10.0.0.5 5001 typ local"},
        // The related port alone is not written: it goes with the related address.
        {AlternateMediaAddress("4", 1, "10.0.0.5", 5000, 9, "relay", "udp", "", 4000),
         "4 1 udp 9 10.0.0.5 5000 typ relay", "4 1 udp 9 10.0.0.5 5000 typ relay"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(SipUtils::encodeCandidate(row.candidate), row.value);
        const AlternateMediaAddress back = SipUtils::decodeCandidate(row.value);
        // Must hold although the third row comes back with type "local" for an empty one, and the
        // fourth with related port 0 for 4000.
        EXPECT_TRUE(sameCandidate(back, row.candidate)) << row.value;
        // Compared with the candidate's own field, which shows that a priority passed as 0 is
        // already replaced when the candidate is built, not while it is encoded.
        EXPECT_EQ(back.priority, row.candidate.priority) << row.value;
        EXPECT_EQ(SipUtils::encodeCandidate(back), row.reencoded);
    }
}

// The value is a run of triples: component, address, port. An incomplete triple at the end is
// dropped, so seven pieces give two candidates and the lone "3" is lost.
TEST(SipUtilsCodecTest, RemoteCandidates)
{
    const std::vector<AlternateMediaAddress> decoded =
        SipUtils::decodeRemoteCandidates("1 10.0.0.5 5000 2 10.0.0.5 5001 3");
    // An ASSERT, because the lines below index the vector and would read past its end if fewer
    // came back.
    ASSERT_EQ(decoded.size(), 2u);
    // Type and priority are not part of this attribute, so they stay empty and 0: no priority is
    // computed here as it is for a full candidate.
    expectFields(decoded[0], {"", 1, "UDP", 0, "10.0.0.5", 5000, "", "", 0}, "first");
    expectFields(decoded[1], {"", 2, "UDP", 0, "10.0.0.5", 5001, "", "", 0}, "second");
    EXPECT_EQ(SipUtils::encodeRemoteCandidates(decoded), "1 10.0.0.5 5000 2 10.0.0.5 5001");

    EXPECT_EQ(SipUtils::encodeRemoteCandidates({}), "");
    for (const char* value : {"", "1 10.0.0.5", "1 10.0.0.5 "}) {
        EXPECT_TRUE(SipUtils::decodeRemoteCandidates(value).empty()) << value;
    }
}

// The port comes first. The address is taken from the value if it has one, with or without "IN
// IP4" before it, and otherwise from the default.
TEST(SipUtilsCodecTest, RtcpAttribute)
{
    struct Row {
        const char* value;
        const char* defaultAddress;
        const char* expected;
    };
    const Row rows[] = {
        {"5001", "10.0.0.5", "10.0.0.5:5001"},
        {"5001 IN IP4 192.0.2.1", "10.0.0.5", "192.0.2.1:5001"},
        {"5001 192.0.2.1", "10.0.0.5", "192.0.2.1:5001"},
        {"", "10.0.0.5", "10.0.0.5"},
        {"5001 IN IP4 media.example", "10.0.0.5", "0.0.0.0:5001"},
        {"5001", "relay.example", "0.0.0.0:5001"},
        {"x IN IP4 192.0.2.1", "10.0.0.5", "192.0.2.1"},
    };
    for (const Row& row : rows) {
        char text[32];
        SipUtils::decodeRtcpAttribute(row.value, row.defaultAddress).addr_to_string(text, sizeof text);
        EXPECT_STREQ(text, row.expected) << row.value;
    }
    EXPECT_EQ(SipUtils::encodeFullRtcpAttribute(InetAddr(5001, "192.0.2.1")), "5001 IN IP4 192.0.2.1");
    // The full form carries its own address, so the default plays no part in the way back.
    const InetAddr back =
        SipUtils::decodeRtcpAttribute(SipUtils::encodeFullRtcpAttribute(InetAddr(6001, "10.1.2.3")), "");
    EXPECT_EQ(back, InetAddr(6001, "10.1.2.3"));
}

} // namespace
