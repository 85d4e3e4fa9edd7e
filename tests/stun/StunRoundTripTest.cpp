// Every attribute the record holds comes back from the wire as it was set: values chosen with
// the high bits set so that a lost byte, a sign or a byte-order slip shows.

#include "StunBytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

using namespace ourstun;
using namespace stuntest;

namespace {

// Proves that the STUN encoder and parser agree on the attributes in one table. Each row pairs a
// function that fills one part of a StunMessage with one that checks the same part after parsing,
// and the small row makers build such pairs from pointers to members. The first test sends each
// row through encode and parse in a message of its own; the second puts all rows into one message
// and adds the integrity value and the fingerprint. Rows must not disturb each other's fields,
// since the second test checks them all against one parsed message.
struct RoundTrip {
    const char* what;
    std::function<void(StunMessage&)> set;
    std::function<void(const StunMessage&)> check;
};

// The family is fixed at 1, which stands for IPv4, and ip holds the first octet in its top byte:
// 0xC0A80101 is 192.168.1.1.
StunAtrAddress address(std::uint16_t port, std::uint32_t ip, std::uint8_t pad = 0)
{
    StunAtrAddress a;
    a.pad = pad;
    a.family = 1;
    a.address = {port, ip};
    return a;
}

// The family is compared with the literal 1 rather than with the expected record. The pad byte has
// to survive the trip as well, which the ALTERNATE-SERVER row tests with 0xAB.
void expectAddress(const StunAtrAddress& actual, const StunAtrAddress& expected)
{
    EXPECT_EQ(actual.pad, expected.pad);
    EXPECT_EQ(actual.family, 1);
    EXPECT_EQ(actual.address.port, expected.address.port);
    EXPECT_EQ(actual.address.ip, expected.address.ip);
}

void expectText(const StunAtrString& actual, const StunAtrString& expected)
{
    EXPECT_EQ(std::string(actual.value, actual.length), std::string(expected.value, expected.length));
    // The parser must leave a terminator behind the text, so the 255-character NONCE row needs a
    // value array of at least 256.
    EXPECT_EQ(actual.value[actual.length], '\0');
}

// One attribute with its own slot: set it, and on the way back compare it with expectSame.
template <class Value>
RoundTrip slotRow(const char* what, bool StunMessage::*has, Value StunMessage::*slot, const Value& value,
                  void (*expectSame)(const Value&, const Value&))
{
    // Both lambdas capture by copy, which copies the object behind the value reference; the row
    // can therefore outlive the temporaries that address() and text() return.
    return {what,
            [=](StunMessage& m) {
                m.*has = true;
                m.*slot = value;
            },
            [=](const StunMessage& m) {
                EXPECT_TRUE(m.*has);
                expectSame(m.*slot, value);
            }};
}

RoundTrip addressRow(const char* what, bool StunMessage::*has, StunAtrAddress StunMessage::*slot,
                     const StunAtrAddress& value)
{
    return slotRow(what, has, slot, value, expectAddress);
}

RoundTrip textRow(const char* what, bool StunMessage::*has, StunAtrString StunMessage::*slot, const std::string& value)
{
    return slotRow(what, has, slot, text(value), expectText);
}

RoundTrip numberRow(const char* what, bool StunMessage::*has, std::uint32_t StunMessage::*slot, std::uint32_t value)
{
    // The value type is named explicitly because a lambda does not convert to a function pointer
    // during template argument deduction; without it the call would not compile.
    return slotRow<std::uint32_t>(what, has, slot, value,
                                  [](const std::uint32_t& a, const std::uint32_t& b) { EXPECT_EQ(a, b); });
}

// The two ICE roles share one slot.
RoundTrip tieBreakerRow(const char* what, bool StunMessage::*has)
{
    // The eight bytes all differ, so swapping the two 32-bit halves changes the value. Both roles
    // write the same number, which lets the two rows share a message without spoiling each other's
    // check.
    return slotRow<std::uint64_t>(what, has, &StunMessage::tieBreaker, 0xFEDCBA9876543210ull,
                                  [](const std::uint64_t& a, const std::uint64_t& b) { EXPECT_EQ(a, b); });
}

std::vector<RoundTrip> rows()
{
    using M = StunMessage;
    // The address 0 with port 0 in the last row checks that presence travels through the has flag
    // and not through a non-zero value.
    std::vector<RoundTrip> rows = {
        addressRow("MAPPED-ADDRESS", &M::hasMappedAddress, &M::mappedAddress, address(0xFEDC, 0xC0A80101)),
        addressRow("RESPONSE-ADDRESS", &M::hasResponseAddress, &M::responseAddress, address(1, 0xFFFFFFFE)),
        numberRow("CHANGE-REQUEST", &M::hasChangeRequest, &M::changeRequest, CHANGE_IP_FLAG | CHANGE_PORT_FLAG),
        addressRow("SOURCE-ADDRESS", &M::hasSourceAddress, &M::sourceAddress, address(3478, 0x0A000001)),
        addressRow("CHANGED-ADDRESS", &M::hasChangedAddress, &M::changedAddress, address(3479, 0x7F000002)),
        textRow("USERNAME", &M::hasUsername, &M::username, "user:remote"),
        textRow("PASSWORD", &M::hasPassword, &M::password, "pass"),
        {"ERROR-CODE",
         [](StunMessage& m) {
             m.hasErrorCode = true;
             // Two different bytes, so that an exchange of them would show. Class 4 and number 1
             // below together mean code 401.
             m.errorCode.reserved = 0x0102;
             m.errorCode.errorClass = 4;
             m.errorCode.number = 1;
             std::strcpy(m.errorCode.reason, "Unauthorized");
             // The length counts the 12 letters without the terminator that strcpy adds.
             m.errorCode.reasonLength = 12;
         },
         [](const StunMessage& m) {
             EXPECT_TRUE(m.hasErrorCode);
             EXPECT_EQ(m.errorCode.reserved, 0x0102);
             EXPECT_EQ(m.errorCode.errorClass, 4);
             EXPECT_EQ(m.errorCode.number, 1);
             EXPECT_EQ(std::string(m.errorCode.reason, m.errorCode.reasonLength), "Unauthorized");
         }},
        {"UNKNOWN-ATTRIBUTES",
         [](StunMessage& m) {
             m.hasUnknownAttributes = true;
             m.unknownAttributes = {{0x0030, 0x8031, 0xFFFF, 0x0001}, 4};
         },
         [](const StunMessage& m) {
             EXPECT_TRUE(m.hasUnknownAttributes);
             // A wrong count ends this check here, since the comparisons below would then speak
             // about entries that were not parsed.
             ASSERT_EQ(m.unknownAttributes.count, 4);
             EXPECT_EQ(m.unknownAttributes.types[0], 0x0030);
             EXPECT_EQ(m.unknownAttributes.types[1], 0x8031);
             EXPECT_EQ(m.unknownAttributes.types[2], 0xFFFF);
             EXPECT_EQ(m.unknownAttributes.types[3], 0x0001);
         }},
        addressRow("REFLECTED-FROM", &M::hasReflectedFrom, &M::reflectedFrom, address(65535, 0x01020304)),
        addressRow("XOR-MAPPED-ADDRESS", &M::hasXorMappedAddress, &M::xorMappedAddress, address(0xA147, 0xE112A643)),
        textRow("SERVER-NAME", &M::hasServerName, &M::serverName, "relay 7"),
        addressRow("SECONDARY-ADDRESS", &M::hasSecondaryAddress, &M::secondaryAddress, address(9, 0x08080808)),
        numberRow("REFRESH-INTERVAL", &M::hasRefreshInterval, &M::refreshInterval, 0x80000001),
        numberRow("PRIORITY", &M::hasPriority, &M::priority, 0xFEDCBA98),
        {"USE-CANDIDATE", [](StunMessage& m) { m.hasUseCandidate = true; },
         [](const StunMessage& m) { EXPECT_TRUE(m.hasUseCandidate); }},
        tieBreakerRow("ICE-CONTROLLED", &M::hasIceControlled),
        tieBreakerRow("ICE-CONTROLLING", &M::hasIceControlling),
        numberRow("LIFETIME", &M::hasLifeTime, &M::lifeTime, 600),
        addressRow("ALTERNATE-SERVER", &M::hasAlternateServer, &M::alternateServer, address(443, 0xC6336407, 0xAB)),
        numberRow("BANDWIDTH", &M::hasBandwidth, &M::bandwidth, 0xFFFFFFFF),
        addressRow("REMOTE-ADDRESS", &M::hasRemoteAddress, &M::remoteAddress, address(5004, 0xC0000201)),
        {"DATA",
         [](StunMessage& m) {
             m.hasData = true;
             // Fills the whole array, so the row also tests the largest payload the record can
             // hold.
             m.dataLength = sizeof m.data;
             for (std::size_t i = 0; i < sizeof m.data; ++i) {
                 // The cast keeps the low 8 bits: index 36 gives 252, and index 37 gives 259,
                 // which is kept as 3. As 7 is odd, the pattern repeats only after 256 bytes, so a
                 // smaller shift shows.
                 m.data[i] = static_cast<char>(i * 7);
             }
         },
         [](const StunMessage& m) {
             EXPECT_TRUE(m.hasData);
             ASSERT_EQ(m.dataLength, sizeof m.data);
             for (std::size_t i = 0; i < sizeof m.data; ++i) {
                 // Stops at the first wrong byte instead of reporting each one that follows it.
                 ASSERT_EQ(m.data[i], static_cast<char>(i * 7)) << "byte " << i;
             }
         }},
        textRow("NONCE", &M::hasNonce, &M::nonce, std::string(255, 'n')),
        textRow("REALM", &M::hasRealm, &M::realm, "example.org"),
        addressRow("RELAY-ADDRESS", &M::hasRelayAddress, &M::relayAddress, address(49152, 0xCB007101)),
        numberRow("REQUESTED-PORT", &M::hasRequestedPort, &M::requestedPort, 0x0000FFFF),
        numberRow("REQUESTED-TRANSPORT", &M::hasRequestedTransport, &M::requestedTransport, 1),
        addressRow("REQUESTED-ADDRESS", &M::hasRequestedAddress, &M::requestedAddress, address(0, 0)),
    };
    return rows;
}

// The holder owns the message and must outlive the returned pointer. make_unique value-initializes
// the message before the header is filled.
StunMessage* freshMessage(std::unique_ptr<StunMessage>& holder)
{
    holder = std::make_unique<StunMessage>();
    holder->header.type = AllocateRequestMsg;
    // copy writes at most 16 bytes and adds no terminator, so it stays within the id.
    COOKIE_ID.copy(reinterpret_cast<char*>(holder->header.transactionId.octet), 16);
    return holder.get();
}

void expectHeader(const StunMessage& parsed, const StunMessage& sent)
{
    EXPECT_EQ(parsed.header.type, sent.header.type);
    EXPECT_EQ(std::memcmp(parsed.header.transactionId.octet, sent.header.transactionId.octet, 16), 0);
    // Expected of the parser whatever the sent message holds in this flag.
    EXPECT_TRUE(parsed.xorOnly);
}

} // namespace

TEST(StunRoundTrip, EachAttributeAloneComesBackAsSet)
{
    for (const RoundTrip& row : rows()) {
        SCOPED_TRACE(row.what);
        std::unique_ptr<StunMessage> holder;
        StunMessage& msg = *freshMessage(holder);
        row.set(msg);
        const std::string bytes = encode(msg);
        // With an empty string, bytes.size() - 20 below would wrap round to a huge number, so the
        // test stops first.
        ASSERT_FALSE(bytes.empty());
        const Parsed parsed = parse(bytes);
        ASSERT_TRUE(parsed.ok) << parsed.diagnostics;
        // The length field in the header leaves out the 20 bytes of the header itself.
        EXPECT_EQ(parsed.msg->header.length, bytes.size() - 20);
        expectHeader(*parsed.msg, msg);
        row.check(*parsed.msg);
    }
}

TEST(StunRoundTrip, AllAttributesTogetherWithIntegrityAndFingerprint)
{
    std::unique_ptr<StunMessage> holder;
    StunMessage& msg = *freshMessage(holder);
    // The same row objects set and check, so the rows need to be built only once.
    const std::vector<RoundTrip> all = rows();
    for (const RoundTrip& row : all) {
        row.set(msg);
    }
    const std::string bytes = encode(msg, "the key", true);
    ASSERT_FALSE(bytes.empty());

    const Parsed parsed = parse(bytes, false, "the key");
    ASSERT_TRUE(parsed.ok) << parsed.diagnostics;
    expectHeader(*parsed.msg, msg);
    for (const RoundTrip& row : all) {
        SCOPED_TRACE(row.what);
        row.check(*parsed.msg);
    }
    EXPECT_TRUE(parsed.msg->hasMessageIntegrity);
    // 20 bytes is the size of an HMAC-SHA1 result: what the parser computed with its key must
    // equal what the message carried.
    EXPECT_EQ(std::memcmp(parsed.msg->computedIntegrity, parsed.msg->messageIntegrity, 20), 0);
    expectText(parsed.msg->integrityKey, text("the key"));
    EXPECT_TRUE(parsed.msg->hasFingerprint);
    // The test itself sets no fingerprint, so this comparison relies on encode leaving the value
    // it wrote in msg.
    EXPECT_EQ(parsed.msg->fingerprint, msg.fingerprint);
}
