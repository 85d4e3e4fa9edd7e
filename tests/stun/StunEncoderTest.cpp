// What the encoder puts on the wire: the service's integrity dialect against golden bytes
// computed independently (tests/stun/data/make-golden.py), attribute order and padding, and a
// buffer that is too small.

#include "StunBytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace ourstun;
using namespace stuntest;

namespace {

// Copies at most 16 bytes and adds no terminator. A shorter id would leave the remaining octets as
// they were.
void setId(StunMessage& msg, const std::string& id)
{
    id.copy(reinterpret_cast<char*>(msg.header.transactionId.octet), 16);
}

// The STUN magic cookie and twelve more bytes fill the 16 octets that setId copies; the record
// keeps the cookie as part of the transaction id.
const std::string GOLDEN_ID = std::string("\x21\x12\xa4\x42", 4) + "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c";

// A Binding Request as the ICE agent sends it.
void bindingCheck(StunMessage& msg, const char* user, std::uint32_t priority, bool controlling,
                  std::uint64_t tieBreaker)
{
    msg.header.type = BindRequestMsg;
    setId(msg, GOLDEN_ID);
    msg.hasUsername = true;
    msg.username = text(user);
    msg.hasPriority = true;
    msg.priority = priority;
    // The two roles exclude each other: the controlling side sends USE-CANDIDATE and
    // ICE-CONTROLLING, the controlled side only ICE-CONTROLLED. Both take their value from the one
    // tieBreaker field.
    msg.hasUseCandidate = controlling;
    msg.hasIceControlling = controlling;
    msg.hasIceControlled = !controlling;
    msg.tieBreaker = tieBreaker;
}

// The controlling check shared by the golden, capacity, key and verbose tests. Changing a value
// here changes the expected golden bytes, and changing the length of the name also changes the 92
// bytes the capacity test counts on.
void iceCheck(StunMessage& msg)
{
    bindingCheck(msg, "alice:bob", 0x6E0001FF, true, 0x0123456789ABCDEFull);
}

// Signs exactly 64 bytes.
void sixtyFourBytesSigned(StunMessage& msg)
{
    // The sum is 20 for the header, 24 for the 19-character name with its attribute header and one
    // byte of padding, 8 for PRIORITY and 12 for ICE-CONTROLLED. That fills one SHA-1 block
    // exactly, the boundary case for hashing. A longer name or the controlling role would miss it.
    bindingCheck(msg, "user:name-of-twenty", 7, false, 42);
}

void sendIndication(StunMessage& msg)
{
    msg.header.type = SendIndication;
    setId(msg, GOLDEN_ID);
    msg.hasRemoteAddress = true;
    // The port comes first, then the IPv4 address as a number with its first octet in the highest
    // byte.
    msg.remoteAddress.address = {5004, 0xC6336407};
    msg.hasData = true;
    // Five is deliberately no multiple of four: DATA is not padded, so NONCE starts directly after
    // the fifth byte, off the usual boundary. The bytes contain a zero, which is why they are
    // copied by count and not as a string.
    msg.dataLength = 5;
    std::memcpy(msg.data, "\x80\x00\x01\x02\x03", 5);
    msg.hasNonce = true;
    msg.nonce = text("nonce");
    msg.hasRealm = true;
    msg.realm = text("realm");
}

// The same reject that the agent sends for a wrong key, 431 split into class 4 and number 31.
void integrityReject(StunMessage& msg)
{
    setId(msg, GOLDEN_ID);
    stunCreateErrorResponse(msg, 4, 31, "Integrity Check Failure");
}

// Drops the fixed 20-byte header, so expected bytes need no type, length or transaction id. Input
// shorter than that makes substr throw.
std::string attributesOf(const std::string& bytes)
{
    return bytes.substr(20);
}

} // namespace

// Each row fills a record, encodes it and compares the result with a stored file. Both sides go
// through hex so that a mismatch prints readable bytes.
TEST(StunEncoder, MatchesGoldenBytesOfTheServiceDialect)
{
    const struct {
        const char* file;
        std::function<void(StunMessage&)> build;
        const char* key;
        bool fingerprint;
    } cases[] = {
        {"golden-ice-check.hex", iceCheck, "secret-key", true},
        // Without FINGERPRINT the signed length field ends at MESSAGE-INTEGRITY.
        {"golden-ice-check-nofp.hex", iceCheck, "secret-key", false},
        {"golden-block64.hex", sixtyFourBytesSigned, "secret-key", true},
        {"golden-send-indication.hex", sendIndication, "secret-key", true},
        {"golden-error-response.hex", integrityReject, "", true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.file);
        // Encoding writes the key and the fingerprint back into the record, so a shared record
        // would carry them, and the flags of the row before, into the next row.
        auto msg = std::make_unique<StunMessage>();
        row.build(*msg);
        const std::string golden = loadHex(row.file);
        const std::string bytes = encode(*msg, row.key, row.fingerprint);
        EXPECT_EQ(hex(bytes), hex(golden));
        if (row.fingerprint) {
            // FINGERPRINT is the last attribute and its value the last four bytes of the message,
            // which must equal what the encoder stored in the record.
            EXPECT_EQ(msg->fingerprint, read32(golden, golden.size() - 4));
        }
    }
}

TEST(StunEncoder, WritesAttributesInTheFixedOrderWithTheHeaderLengthOfTheBody)
{
    // Set in another order than the wire's; a key set in the record is used like a password.
    auto ice = std::make_unique<StunMessage>();
    ice->hasIceControlling = true;
    ice->hasMessageIntegrity = true;
    ice->integrityKey = text("k");
    ice->hasUseCandidate = true;
    ice->hasPriority = true;
    ice->hasUsername = true;
    ice->username = text("a:b");
    const std::string iceBytes = encode(*ice, "", true);
    EXPECT_EQ(attributeTypes(iceBytes), (std::vector<std::uint16_t>{USERNAME, PRIORITY, USE_CANDIDATE, ICE_CONTROLLING,
                                                                    MESSAGE_INTEGRITY, FINGERPRINT}));
    // The length field at offset 2 leaves out the 20-byte header. Here the body is 8 for the
    // padded name, 8 for PRIORITY, 4 for USE-CANDIDATE, 12 for ICE-CONTROLLING, 24 for
    // MESSAGE-INTEGRITY and 8 for FINGERPRINT, so the field holds 64 and the message has 84 bytes.
    EXPECT_EQ(read16(iceBytes, 2), iceBytes.size() - 20);

    auto all = std::make_unique<StunMessage>();
    // Switches on each optional attribute at once, even both ICE roles, which no real check
    // combines, to pin their order relative to each other. MESSAGE-INTEGRITY and FINGERPRINT are
    // not in this list because the key and the last argument of encode add them. A new attribute
    // needs its flag here and its type in the expected list.
    for (bool StunMessage::*flag : {&StunMessage::hasMappedAddress,
                                    &StunMessage::hasResponseAddress,
                                    &StunMessage::hasChangeRequest,
                                    &StunMessage::hasSourceAddress,
                                    &StunMessage::hasChangedAddress,
                                    &StunMessage::hasUsername,
                                    &StunMessage::hasPassword,
                                    &StunMessage::hasErrorCode,
                                    &StunMessage::hasUnknownAttributes,
                                    &StunMessage::hasReflectedFrom,
                                    &StunMessage::hasXorMappedAddress,
                                    &StunMessage::hasServerName,
                                    &StunMessage::hasSecondaryAddress,
                                    &StunMessage::hasRefreshInterval,
                                    &StunMessage::hasPriority,
                                    &StunMessage::hasUseCandidate,
                                    &StunMessage::hasIceControlled,
                                    &StunMessage::hasIceControlling,
                                    &StunMessage::hasLifeTime,
                                    &StunMessage::hasAlternateServer,
                                    &StunMessage::hasBandwidth,
                                    &StunMessage::hasRemoteAddress,
                                    &StunMessage::hasData,
                                    &StunMessage::hasNonce,
                                    &StunMessage::hasRealm,
                                    &StunMessage::hasRelayAddress,
                                    &StunMessage::hasRequestedPort,
                                    &StunMessage::hasRequestedTransport,
                                    &StunMessage::hasTimerVal,
                                    &StunMessage::hasRequestedAddress}) {
        // unique_ptr has no operator for pointers to members, hence the raw pointer.
        all.get()->*flag = true;
    }
    const std::string allBytes = encode(*all, "key", true);
    EXPECT_EQ(attributeTypes(allBytes), (std::vector<std::uint16_t>{MAPPED_ADDRESS,
                                                                    RESPONSE_ADDRESS,
                                                                    CHANGE_REQUEST,
                                                                    SOURCE_ADDRESS,
                                                                    CHANGED_ADDRESS,
                                                                    USERNAME,
                                                                    PASSWORD,
                                                                    ERROR_CODE,
                                                                    UNKNOWN_ATTRIBUTES,
                                                                    REFLECTED_FROM,
                                                                    XOR_MAPPED_ADDRESS,
                                                                    SERVER_NAME,
                                                                    SECONDARY_ADDRESS,
                                                                    REFRESH_INTERVAL,
                                                                    PRIORITY,
                                                                    USE_CANDIDATE,
                                                                    ICE_CONTROLLED,
                                                                    ICE_CONTROLLING,
                                                                    LIFETIME,
                                                                    ALTERNATE_SERVER,
                                                                    BANDWIDTH,
                                                                    REMOTE_ADDRESS,
                                                                    DATA,
                                                                    NONCE,
                                                                    REALM,
                                                                    RELAY_ADDRESS,
                                                                    REQUESTED_PORT,
                                                                    REQUESTED_TRANSPORT,
                                                                    TIMER_VAL,
                                                                    REQUESTED_ADDRESS,
                                                                    MESSAGE_INTEGRITY,
                                                                    FINGERPRINT}));
    EXPECT_EQ(read16(allBytes, 2), allBytes.size() - 20);
}

// The padding rules differ in what the length field counts. "alice" has length 5 and three zero
// bytes outside it, while the reason "Sorry!" gets two spaces that are counted: 4 bytes of code
// plus 8 of text make 12. DATA gets no padding at all.
TEST(StunEncoder, PadsTextsWithZerosErrorReasonsWithSpacesAndDataNotAtAll)
{
    const struct {
        const char* what;
        std::function<void(StunMessage&)> set;
        // What must follow the header, byte for byte. Literals that contain zero bytes need an
        // explicit length, or the string would end at the first zero.
        std::string attributes;
    } cases[] = {
        {"USERNAME of 5", [](StunMessage& m) { m.hasUsername = true, m.username = text("alice"); },
         attr(USERNAME, "alice") + std::string(3, '\0')},
        {"USERNAME of 8", [](StunMessage& m) { m.hasUsername = true, m.username = text("alice:bo"); },
         attr(USERNAME, "alice:bo")},
        {"empty REALM", [](StunMessage& m) { m.hasRealm = true; }, attr(REALM, "")},
        {"ERROR-CODE reason of 6", [](StunMessage& m) { stunCreateErrorResponse(m, 4, 20, "Sorry!"); },
         be16(ERROR_CODE) + be16(12) + std::string("\0\0\x04\x14", 4) + "Sorry!  "},
        {"DATA of 5, PRIORITY right after",
         [](StunMessage& m) {
             m.hasData = true;
             m.dataLength = 5;
             std::memcpy(m.data, "\x01\x02\x03\x04\x05", 5);
             // Of the attributes set here, this one is written directly after DATA, so its first
             // byte shows whether any padding slipped in between.
             m.hasRelayAddress = true;
             m.relayAddress.address = {0x1234, 0x01020304};
         },
         attr(DATA, "\x01\x02\x03\x04\x05") + attr(RELAY_ADDRESS, addressValue(0x1234, 0x01020304))},
    };
    for (const auto& row : cases) {
        auto msg = std::make_unique<StunMessage>();
        row.set(*msg);
        EXPECT_EQ(hex(attributesOf(encode(*msg))), hex(row.attributes)) << row.what;
    }
}

TEST(StunEncoder, NeverWritesPastTheBufferAndRefusesWhatDoesNotFit)
{
    auto msg = std::make_unique<StunMessage>();
    iceCheck(*msg);
    const std::string whole = encode(*msg, "secret-key", true);
    // The sum is 20 for the header, 16 for the padded name, 8 for PRIORITY, 4 for USE-CANDIDATE,
    // 12 for ICE-CONTROLLING, 24 for MESSAGE-INTEGRITY and 8 for FINGERPRINT. The loop relies on
    // this layout to cut inside each of them.
    ASSERT_EQ(whole.size(), 92u);

    // Every capacity from a bare header up to one byte short: inside each attribute, inside
    // MESSAGE-INTEGRITY and inside FINGERPRINT.
    for (unsigned int capacity = 20; capacity < whole.size(); ++capacity) {
        SCOPED_TRACE(capacity);
        // The buffer is really 16 bytes larger than the whole message and filled with a marker, so
        // a write past the stated capacity lands in memory the test owns and can be seen.
        std::vector<char> buf(whole.size() + 16, '\x5A');
        testing::internal::CaptureStderr();
        const unsigned int written = stunEncodeMessage(*msg, buf.data(), capacity, text("secret-key"), true, false);
        const std::string diagnostics = testing::internal::GetCapturedStderr();
        EXPECT_EQ(written, 0u);
        EXPECT_EQ(diagnostics, "Encoding failed: message does not fit in " + std::to_string(capacity) + " bytes\n");
        // Only bytes from capacity onwards must be untouched; a refused message may leave a
        // partial encoding before that point.
        EXPECT_EQ(std::string(buf.begin() + capacity, buf.end()), std::string(buf.size() - capacity, '\x5A'));
    }
    // A capacity of exactly 92 must succeed, which rules out a limit that is one byte too strict.
    EXPECT_EQ(encode(*msg, "secret-key", true, static_cast<unsigned int>(whole.size())), whole);
}

// An oversized length must be refused with a return of 0, not cut to the slot's size. The rows set
// only the length and leave the value alone, since the encoder has to stop before it reads that
// far.
TEST(StunEncoder, RefusesALengthLargerThanItsRecordSlot)
{
    const struct {
        std::function<void(StunMessage&)> set;
        std::string password;
        // The exact diagnostic expected on stderr; empty means that the encoding must succeed.
        std::string line;
    } cases[] = {
        {[](StunMessage& m) { m.hasUsername = true, m.username.length = 256; }, "",
         "Encoding failed: Username length 256 is larger than its field\n"},
        {[](StunMessage& m) { m.hasErrorCode = true, m.errorCode.reasonLength = 300; }, "",
         "Encoding failed: ErrorCode length 300 is larger than its field\n"},
        {[](StunMessage& m) { m.hasUnknownAttributes = true, m.unknownAttributes.count = 9; }, "",
         "Encoding failed: UnknownAttribute length 9 is larger than its field\n"},
        {[](StunMessage& m) { m.hasData = true, m.dataLength = 65535; }, "",
         "Encoding failed: data length 65535 is larger than its field\n"},
        {[](StunMessage& m) { m.hasMessageIntegrity = true, m.integrityKey.length = 1000; }, "",
         "Encoding failed: integrity key length 1000 is larger than its field\n"},
        // Slots of absent attributes are not looked at.
        {[](StunMessage& m) { m.username.length = 256, m.dataLength = 65535; }, "", ""},
    };
    for (const auto& row : cases) {
        auto msg = std::make_unique<StunMessage>();
        row.set(*msg);
        // Data of 65535 bytes would not fit here either, yet the row expects the message about the
        // field. The slot is thus checked before the space in the buffer.
        std::vector<char> buf(8192);
        testing::internal::CaptureStderr();
        const unsigned int written =
            stunEncodeMessage(*msg, buf.data(), static_cast<unsigned int>(buf.size()), text(row.password), false);
        const std::string diagnostics = testing::internal::GetCapturedStderr();
        EXPECT_EQ(diagnostics, row.line);
        EXPECT_EQ(written == 0, !row.line.empty()) << row.line;
    }
}

// Encoding changes the record it is given. After one call with a password the record stays signed,
// so leaving out the password on the next call does not produce an unsigned message.
TEST(StunEncoder, StoresThePasswordAsKeyAndTheFingerprintInTheRecord)
{
    auto msg = std::make_unique<StunMessage>();
    iceCheck(*msg);
    const std::string bytes = encode(*msg, "secret-key", true);
    EXPECT_TRUE(msg->hasMessageIntegrity);
    EXPECT_EQ(std::string(msg->integrityKey.value, msg->integrityKey.length), "secret-key");
    // The checksum covers everything before the FINGERPRINT attribute, whose header and value take
    // the last 8 bytes: 84 of the 92 here. The result is then XORed with the constant that STUN
    // defines for it.
    EXPECT_EQ(msg->fingerprint, crc_octets(bytes.data(), bytes.size() - 8) ^ 0x5354554E);
    EXPECT_TRUE(verifyIntegrity(bytes.data(), static_cast<unsigned int>(bytes.size()), "secret-key", 10));

    // The record keeps the key: encoding it again without a password signs it the same way.
    EXPECT_EQ(encode(*msg, "", true), bytes);
}

// The PASSWORD attribute and the signing key both contain the word "secret", so one search of the
// output catches either of them. The searches for expected lines matter as much: without them, a
// run that printed nothing would pass.
TEST(StunEncoder, VerboseOutputNeverShowsAKeyOrAPassword)
{
    auto msg = std::make_unique<StunMessage>();
    iceCheck(*msg);
    msg->hasPassword = true;
    msg->password = text("attribute-secret");
    msg->hasMappedAddress = true;
    msg->mappedAddress.address = {3478, 0xC0000201};
    // Turns the same record into an error response. The attributes set before it must survive, as
    // the output is searched for the mapped address and later for the password line.
    stunCreateErrorResponse(*msg, 4, 1, "Unauthorized");
    std::vector<char> buf(1024);
    testing::internal::CaptureStderr();
    ASSERT_GT(stunEncodeMessage(*msg, buf.data(), 1024, text("key-secret"), true, true), 0u);
    const std::string encoding = testing::internal::GetCapturedStderr();
    EXPECT_NE(encoding.find("Encoding stun message: \n"), std::string::npos) << encoding;
    EXPECT_NE(encoding.find("Encoding MappedAddress: 192.0.2.1:3478\n"), std::string::npos) << encoding;
    EXPECT_NE(encoding.find("Encoding ErrorCode: class=4 number=1 reason=Unauthorized\n"), std::string::npos);
    EXPECT_NE(encoding.find("HMAC with password: *****\n"), std::string::npos) << encoding;
    EXPECT_EQ(encoding.find("secret"), std::string::npos) << encoding;

    // The whole buffer is passed on, so the zero bytes after the message are part of the input.
    // The key lets the parser report whether the integrity matches.
    const Parsed parsed = parse(std::string(buf.data(), 1024), true, "key-secret");
    ASSERT_TRUE(parsed.ok) << parsed.diagnostics;
    EXPECT_NE(parsed.diagnostics.find("Password = *****\n"), std::string::npos) << parsed.diagnostics;
    EXPECT_NE(parsed.diagnostics.find("MessageIntegrity hmac match= true\n"), std::string::npos);
    EXPECT_EQ(parsed.diagnostics.find("secret"), std::string::npos) << parsed.diagnostics;
}

// A buffer with no room for even a header, or a null record, counts as a caller's error and ends
// the process, whereas a buffer of 20 bytes or more that is too small only makes the encoder
// return 0. EXPECT_DEATH runs each call in a child process and matches its stderr against a
// regular expression, hence the escaped parentheses.
TEST(StunEncoderDeathTest, ProgrammingErrorsEndTheProcess)
{
    auto msg = std::make_unique<StunMessage>();
    // One byte less than the 20-byte header, the largest size that must trip the assertion.
    char small[19];
    EXPECT_DEATH(stunEncodeMessage(*msg, small, sizeof small, text(""), false), "bufLen >= sizeof\\(StunMsgHdr\\)");
    EXPECT_DEATH(stunBuildReqSimple(nullptr, text(""), false, false), "failed assertion `msg'");
}
