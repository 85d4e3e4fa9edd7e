// The parser on hand-made bytes: every malformed value is refused with its line on standard
// error, never read or written past its bounds; what it skips, tolerates and computes.

#include "StunBytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace ourstun;
using namespace stuntest;

namespace {

// A well-formed attribute of 8 bytes with the value 7. Put before or after the attribute under
// test, it shows how far the walk through the body got.
const std::string PRIORITY_ATTR = attr(PRIORITY, be32(7));

// Built with an explicit length, since a string made from a bare literal would end at its first
// zero byte.
std::string eight()
{
    return std::string(8, '\0');
}

} // namespace

// The bad attribute follows a good one, so the parser refuses in the middle of its walk and not at
// the header. Where two or more lines are expected, the value's own complaint comes first and the
// line naming the attribute last.
TEST(StunParser, RefusesEachMalformedAttributeWithItsLine)
{
    const std::string longText(256, 't');
    // Sizes sit close to the limits: 12 bytes where an IPv4 address takes 8, 19 of 20 for the
    // integrity, 4097 for DATA against the 4096 that pass. In the walk rows a length of 9 stands
    // before 8 bytes, and 0x8030, printed as 32816, is refused for its length although its type
    // would be skipped.
    const struct {
        std::string attribute;
        std::string lines;
    } cases[] = {
        {attr(MAPPED_ADDRESS, addressValue(1, 2) + "pad!"),
         "hdrLen wrong for Address\nproblem parsing MappedAddress\n"},
        {attr(MAPPED_ADDRESS, addressValue(1, 2, 2)), "ipv6 not supported\nproblem parsing MappedAddress\n"},
        {attr(RESPONSE_ADDRESS, addressValue(1, 2, 0)), "bad address family: 0\nproblem parsing ResponseAddress\n"},
        {attr(SOURCE_ADDRESS, "1234"), "hdrLen wrong for Address\nproblem parsing SourceAddress\n"},
        {attr(CHANGED_ADDRESS, ""), "hdrLen wrong for Address\nproblem parsing ChangedAddress\n"},
        {attr(REFLECTED_FROM, addressValue(1, 2, 3)), "bad address family: 3\nproblem parsing ReflectedFrom\n"},
        {attr(XOR_MAPPED_ADDRESS, addressValue(1, 2, 2)), "ipv6 not supported\nproblem parsing XorMappedAddress\n"},
        {attr(SECONDARY_ADDRESS, "1"), "hdrLen wrong for Address\nproblem parsing secondaryAddress\n"},
        {attr(ALTERNATE_SERVER, addressValue(1, 2, 255)), "bad address family: 255\nproblem parsing AlternateServer\n"},
        {attr(REMOTE_ADDRESS, "12345678901"), "hdrLen wrong for Address\nproblem parsing RemoteAddress\n"},
        {attr(RELAY_ADDRESS, addressValue(1, 2, 2)), "ipv6 not supported\nproblem parsing RelayAddress\n"},
        {attr(REQUESTED_ADDRESS, "12"), "hdrLen wrong for Address\nproblem parsing RequestedAddress\n"},
        {attr(CHANGE_REQUEST, eight()),
         "hdr length = 8 expecting 4\nIncorrect size for ChangeRequest\nproblem parsing ChangeRequest\n"},
        {attr(USERNAME, longText), "String is too large\nproblem parsing Username\n"},
        {attr(PASSWORD, longText), "String is too large\nproblem parsing Password\n"},
        {attr(SERVER_NAME, longText), "String is too large\nproblem parsing ServerName\n"},
        {attr(NONCE, longText), "String is too large\nproblem parsing Nonce\n"},
        {attr(REALM, longText), "String is too large\nproblem parsing Realm\n"},
        {attr(MESSAGE_INTEGRITY, std::string(19, 'i')),
         "MessageIntegrity must be 20 bytes\nproblem parsing MessageIntegrity\n"},
        {attr(ERROR_CODE, std::string("\0\0\x04", 3)), "problem parsing ErrorCode\n"},
        {attr(ERROR_CODE, std::string("\0\0\x04\x01", 4) + longText),
         "head on Error too large\nproblem parsing ErrorCode\n"},
        {attr(UNKNOWN_ATTRIBUTES, std::string("\x00\x30", 2)), "problem parsing UnknownAttribute\n"},
        {attr(UNKNOWN_ATTRIBUTES, std::string(20, '\x01')), "problem parsing UnknownAttribute\n"},
        {attr(REFRESH_INTERVAL, eight()), "Integer must be 4 bytes\nproblem parsing refreshInterval\n"},
        {attr(PRIORITY, std::string("\x01\x02", 2)), "Integer must be 4 bytes\nproblem parsing STUN priority\n"},
        {attr(LIFETIME, ""), "Integer must be 4 bytes\nproblem parsing TURN lifeTime\n"},
        {attr(BANDWIDTH, "12345"), "Integer must be 4 bytes\nproblem parsing TURN bandwidth\n"},
        {attr(REQUESTED_PORT, "123"), "Integer must be 4 bytes\nproblem parsing TURN requested port\n"},
        {attr(REQUESTED_TRANSPORT, eight()), "Integer must be 4 bytes\nproblem parsing TURN requested tranportport\n"},
        {attr(ICE_CONTROLLED, "1234"), "64-bit integer must be 8 bytes\nproblem parsing ICE-Controlled tie-breaker\n"},
        {attr(ICE_CONTROLLING, eight() + "1"),
         "64-bit integer must be 8 bytes\nproblem parsing ICE-Controlling tie-breaker\n"},
        {attr(DATA, std::string(4097, 'd')), "Data len is too big:4097\nproblem parsing TURN data indication\n"},
        // The walk itself: a value longer than the rest of the body, a header cut short.
        {be16(USERNAME) + be16(9) + "12345678", "claims attribute is larger than size of message (attribute type=6)\n"},
        {be16(0x8030) + be16(1), "claims attribute is larger than size of message (attribute type=32816)\n"},
        {PRIORITY_ATTR + std::string("\x00\x06\x00", 3), "claims attribute is larger than size of message \n"},
    };
    for (const auto& row : cases) {
        const Parsed parsed = parse(message(BindResponseMsg, PRIORITY_ATTR + row.attribute));
        EXPECT_FALSE(parsed.ok) << row.lines;
        EXPECT_EQ(parsed.diagnostics, row.lines);
    }
}

// The accepting side of the limits above: 255 characters of text, 8 unknown types in 16 bytes,
// 4096 bytes of data. None of these may print anything, even where the last value lacks its
// padding.
TEST(StunParser, ValuesAtTheirLimitsParse)
{
    const struct {
        const char* what;
        std::string attribute;
    } cases[] = {
        {"USERNAME of 255", attr(USERNAME, std::string(255, 'u')) + std::string(1, '\0')},
        {"ERROR-CODE with a reason of 255", attr(ERROR_CODE, std::string("\0\0\x05\x00", 4) + std::string(255, 'r'))},
        {"ERROR-CODE without reason", attr(ERROR_CODE, std::string("\0\0\x05\x00", 4))},
        {"UNKNOWN-ATTRIBUTES of 8 types", attr(UNKNOWN_ATTRIBUTES, std::string(16, '\x80'))},
        {"empty UNKNOWN-ATTRIBUTES", attr(UNKNOWN_ATTRIBUTES, "")},
        {"DATA of 4096", attr(DATA, std::string(4096, 'd'))},
        {"USE-CANDIDATE with a value", attr(USE_CANDIDATE, "xy")},
        {"text last without its padding", attr(REALM, "abcde")},
    };
    for (const auto& row : cases) {
        const Parsed parsed = parse(message(BindResponseMsg, row.attribute));
        EXPECT_TRUE(parsed.ok) << row.what << ": " << parsed.diagnostics;
        EXPECT_EQ(parsed.diagnostics, "") << row.what;
    }
    const Parsed longest =
        parse(message(BindResponseMsg, attr(USERNAME, std::string(255, 'u')) + std::string(1, '\0')));
    EXPECT_EQ(longest.msg->username.length, 255);
    const Parsed unpadded = parse(message(BindResponseMsg, PRIORITY_ATTR + attr(REALM, "abcde")));
    // Made from the bare pointer, so the parser must have put a zero byte behind the five
    // characters. The three bytes of padding are absent because the message ends here.
    EXPECT_EQ(std::string(unpadded.msg->realm.value), "abcde");
    EXPECT_EQ(unpadded.msg->priority, 7u);
}

// The declared body length rules: a buffer one byte short of it is refused, while bytes beyond it
// are ignored. A buffer without room for the 20-byte header is refused with a line of its own.
TEST(StunParser, HeaderAgainstBufferLength)
{
    const std::string whole = message(BindRequestMsg, PRIORITY_ATTR);
    const struct {
        const char* what;
        std::string bytes;
        bool ok;
        std::string lines;
    } cases[] = {
        {"19 bytes", whole.substr(0, 19), false, "Bad message\n"},
        {"empty", "", false, "Bad message\n"},
        {"header length past the buffer", whole.substr(0, whole.size() - 1), false, ""},
        // Bytes after the declared body are not read: here they would be a broken attribute.
        {"buffer longer than the header says", whole + attr(MAPPED_ADDRESS, "bad"), true, ""},
        {"header only", message(BindRequestMsg, ""), true, ""},
    };
    for (const auto& row : cases) {
        const Parsed parsed = parse(row.bytes);
        EXPECT_EQ(parsed.ok, row.ok) << row.what;
        EXPECT_EQ(parsed.diagnostics, row.lines) << row.what;
    }
    // The mismatch is silent unless the parser is verbose; its line then gives 28, the 20-byte
    // header plus the 8-byte attribute, against the 27 bytes passed in.
    const Parsed verbose = parse(whole.substr(0, whole.size() - 1), true);
    EXPECT_NE(verbose.diagnostics.find("Message header length doesn't match message size: 28 - 27\n"),
              std::string::npos)
        << verbose.diagnostics;
}

// Unknown 0x0030 makes the message fail and unknown 0x8030 is passed over. 0x0023 is passed over
// as well, although it lies below 0x8000. TIMER-VAL and a FINGERPRINT that is not 4 bytes long are
// stepped over without being stored; the 6-byte one leaves a line but the message still parses.
TEST(StunParser, SkipsWhatItNeedNotUnderstand)
{
    const struct {
        const char* what;
        std::string attribute;
        bool ok;
        std::string lines;
    } cases[] = {
        {"comprehension-required 0x0030", attr(0x0030, "abcd"), false, ""},
        {"comprehension-optional 0x8030", attr(0x8030, "abcd"), true, ""},
        {"0x0023", attr(0x0023, "abcd"), true, ""},
        {"TIMER-VAL", attr(TIMER_VAL, be32(30)), true, ""},
        {"FINGERPRINT of 20", attr(FINGERPRINT, std::string(20, 'f')), true, ""},
        {"FINGERPRINT of 6", attr(FINGERPRINT, "abcdef"), true, "Problem parsing fingerprint, length=6\n"},
    };
    for (const auto& row : cases) {
        // Here PRIORITY comes after the attribute under test, the reverse of the refusal test:
        // finding it proves that the skip moved on by the right number of bytes.
        const Parsed parsed = parse(message(BindResponseMsg, row.attribute + PRIORITY_ATTR));
        EXPECT_EQ(parsed.ok, row.ok) << row.what;
        EXPECT_EQ(parsed.diagnostics, row.lines) << row.what;
        if (row.ok) {
            EXPECT_TRUE(parsed.msg->hasPriority) << row.what << ": the walk goes on after it";
            EXPECT_FALSE(parsed.msg->hasTimerVal) << row.what;
            EXPECT_FALSE(parsed.msg->hasFingerprint) << row.what;
        }
    }
    const Parsed unknown = parse(message(BindResponseMsg, attr(0x0030, "abcd")), true);
    EXPECT_NE(unknown.diagnostics.find("Unknown attribute: 48\n"), std::string::npos) << unknown.diagnostics;

    // An arbitrary 4-byte value is stored as it stands and the message is accepted, so checking
    // the FINGERPRINT is left to whoever reads the record.
    const Parsed stored = parse(message(BindResponseMsg, attr(FINGERPRINT, be32(0xDEADBEEF))));
    EXPECT_TRUE(stored.ok);
    EXPECT_TRUE(stored.msg->hasFingerprint);
    EXPECT_EQ(stored.msg->fingerprint, 0xDEADBEEF);
}

// DATA has 3 bytes and PRIORITY starts right behind them, not at the next multiple of 4; a parser
// that rounded up would read a wrong type and length from there on. Of the two PRIORITY attributes
// the later one stays: 1 is overwritten by 2.
TEST(StunParser, DataIsFollowedDirectlyAndDuplicatesOverwrite)
{
    const Parsed parsed =
        parse(message(DataIndicationMsg, attr(DATA, "abc") + attr(PRIORITY, be32(1)) +
                                             attr(REMOTE_ADDRESS, addressValue(1, 2)) + attr(PRIORITY, be32(2))));
    ASSERT_TRUE(parsed.ok) << parsed.diagnostics;
    EXPECT_EQ(std::string(parsed.msg->data, parsed.msg->dataLength), "abc");
    EXPECT_EQ(parsed.msg->priority, 2u);
    EXPECT_EQ(parsed.msg->remoteAddress.address.ip, 2u);
}

TEST(StunParser, XorOnlyFollowsTheCookie)
{
    EXPECT_TRUE(parse(message(BindResponseMsg, "", COOKIE_ID)).msg->xorOnly);
    EXPECT_FALSE(parse(message(BindResponseMsg, "", OLD_STYLE_ID)).msg->xorOnly);
    // A cookie in the wrong byte order is no cookie.
    EXPECT_FALSE(parse(message(BindResponseMsg, "", std::string("\x42\xa4\x12\x21", 4) + "ABCDEFGHIJKL")).msg->xorOnly);

    auto tagged = std::make_unique<StunMessage>();
    // The low byte of the tag 0x103 becomes the first octet of the id: 0x103 & 0xFF is 0x03. The
    // cookie 0x2112A442 would need 0x21 there, so a tagged request does not count as one with a
    // cookie.
    stunBuildReqSimple(tagged.get(), text(""), false, false, 0x103);
    EXPECT_EQ(tagged->header.transactionId.octet[0], 0x03);
    const Parsed parsed = parse(encode(*tagged));
    ASSERT_TRUE(parsed.ok);
    EXPECT_FALSE(parsed.msg->xorOnly);
}

// The second message goes into the record of the first. Without the clearing, the user name and
// priority of the first would still be set and look as if the second had carried them.
TEST(StunParser, ParseClearsTheRecordFirst)
{
    Parsed parsed = parse(message(BindResponseMsg, attr(USERNAME, "abcd") + PRIORITY_ATTR));
    ASSERT_TRUE(parsed.ok);
    const std::string again = message(BindResponseMsg, attr(REALM, "r"));
    // An allocation of the exact message size, so that a memory checker notices a read past the
    // end.
    std::unique_ptr<char[]> copy(new char[again.size()]);
    again.copy(copy.get(), again.size());
    ASSERT_TRUE(stunParseMessage(copy.get(), static_cast<unsigned int>(again.size()), *parsed.msg, false));
    EXPECT_FALSE(parsed.msg->hasUsername);
    EXPECT_FALSE(parsed.msg->hasPriority);
    EXPECT_EQ(parsed.msg->username.length, 0);
    EXPECT_TRUE(parsed.msg->hasRealm);
}

namespace {

// Knows one user.
void lookupBob(const char* user, unsigned int userLen, char* password, unsigned int& passwordLen)
{
    // The name comes with a length, so it is not taken as a C string. For anyone but bob both
    // outputs stay as they were, and the parser then computes no integrity.
    if (std::string(user, userLen) == "bob") {
        std::memcpy(password, "bobs-key", 8);
        passwordLen = 8;
    }
}

// A simple request signed with the key. For the user bob the layout is: header 0 to 19, another
// attribute 20 to 27, USERNAME 28 to 35, MESSAGE-INTEGRITY 36 to 59, then 8 more bytes.
std::string signedBy(const std::string& user, const std::string& key, bool userFirst = true)
{
    auto msg = std::make_unique<StunMessage>();
    stunBuildReqSimple(msg.get(), text(user), false, false);
    std::string bytes = encode(*msg, key, true);
    if (!userFirst) {
        // USERNAME moved behind MESSAGE-INTEGRITY: the lookup cannot know the user yet.
        const std::string username = bytes.substr(28, 8);
        // Swaps the two neighbours by offset: the 24 bytes of integrity move to 28 and the 8 bytes
        // of USERNAME to 52. The total length is unchanged, so the length in the header still
        // fits. The offsets hold for a USERNAME attribute of 8 bytes, as bob gives.
        bytes = bytes.substr(0, 28) + bytes.substr(36, 24) + username + bytes.substr(60);
    }
    return bytes;
}

} // namespace

// The key is the password if there is one, else what the lookup gives for a USERNAME already seen,
// else there is no HMAC. Even a mismatch leaves parsed.ok true, so a caller must compare
// computedIntegrity with messageIntegrity itself.
TEST(StunParser, ComputesTheIntegrityWithThePasswordOrTheLookupButNeverRefuses)
{
    const struct {
        const char* what;
        std::string bytes;
        std::string password;
        StunPasswordLookup lookup;
        bool computed;
        bool match;
        std::string key;
    } cases[] = {
        {"the right password", signedBy("bob", "bobs-key"), "bobs-key", nullptr, true, true, "bobs-key"},
        {"a wrong password", signedBy("bob", "bobs-key"), "guess", nullptr, true, false, "guess"},
        {"the password wins over the lookup", signedBy("bob", "bobs-key"), "guess", lookupBob, true, false, "guess"},
        {"a known user", signedBy("bob", "bobs-key"), "", lookupBob, true, true, "bobs-key"},
        {"a known user, signed otherwise", signedBy("bob", "other"), "", lookupBob, true, false, "bobs-key"},
        {"an unknown user", signedBy("eve", "bobs-key"), "", lookupBob, false, false, ""},
        {"no user", signedBy("", "bobs-key"), "", lookupBob, false, false, ""},
        {"the user after the integrity", signedBy("bob", "bobs-key", false), "", lookupBob, false, false, ""},
        {"neither password nor lookup", signedBy("bob", "bobs-key"), "", nullptr, false, false, ""},
    };
    // The parser clears the record first, so 20 zero bytes mean that no HMAC was computed.
    const unsigned char zeros[20] = {};
    for (const auto& row : cases) {
        const Parsed parsed = parse(row.bytes, false, row.password, row.lookup);
        ASSERT_TRUE(parsed.ok) << row.what << ": " << parsed.diagnostics;
        EXPECT_TRUE(parsed.msg->hasMessageIntegrity) << row.what;
        const bool computed = std::memcmp(parsed.msg->computedIntegrity, zeros, 20) != 0;
        EXPECT_EQ(computed, row.computed) << row.what;
        const bool match = std::memcmp(parsed.msg->computedIntegrity, parsed.msg->messageIntegrity, 20) == 0;
        EXPECT_EQ(match, row.match) << row.what;
        EXPECT_EQ(std::string(parsed.msg->integrityKey.value, parsed.msg->integrityKey.length), row.key) << row.what;
    }
    const Parsed verbose = parse(signedBy("eve", "k"), true, "", lookupBob);
    EXPECT_NE(verbose.diagnostics.find("MessageIntegrity looku user: eve\nMessageIntegrity found passw: not found!!\n"),
              std::string::npos)
        << verbose.diagnostics;
}

// messageIntegrityPosition() looks for the attribute and verifyIntegrity() checks its value, so
// the position may be found and the check still fail. Offset 0 belongs to the message header,
// which lets 0 stand for not found.
TEST(StunRawIntegrity, FindsAndChecksTheIntegrityInRawBytes)
{
    const std::string good = signedBy("bob", "bobs-key");
    // The offset of the attribute's header: 24 bytes of MESSAGE-INTEGRITY and 8 behind it make 32
    // from the end, which is 36 in the 68 bytes of this message.
    const int position = static_cast<int>(good.size()) - 32;
    std::string flipped = good;
    // Byte 25 lies in the value of the attribute at 20, ahead of USERNAME, so types and lengths
    // stay intact: the integrity is still found but no longer fits.
    flipped[25] ^= 1;
    const std::string noIntegrity = message(BindRequestMsg, attr(USERNAME, "bob") + std::string(1, '\0'));
    const struct {
        const char* what;
        std::string bytes;
        // Cut at position + 23, the 4-byte attribute header and 19 of the 20 value bytes remain,
        // so the position is reported and the check fails. Cut at position + 3, the attribute
        // header is incomplete and the position is 0.
        int position;
        bool valid;
    } cases[] = {
        {"signed", good, position, true},
        {"a signed byte changed", flipped, position, false},
        {"no integrity", noIntegrity, 0, false},
        {"integrity value cut off", good.substr(0, position + 23), position, false},
        {"integrity header cut off", good.substr(0, position + 3), 0, false},
        {"header only", good.substr(0, 20), 0, false},
        {"shorter than a header", good.substr(0, 19), 0, false},
    };
    for (const auto& row : cases) {
        std::unique_ptr<char[]> copy(new char[row.bytes.size() + 1]);
        row.bytes.copy(copy.get(), row.bytes.size());
        const int len = static_cast<int>(row.bytes.size());
        EXPECT_EQ(messageIntegrityPosition(copy.get(), len), row.position) << row.what;
        EXPECT_EQ(verifyIntegrity(copy.get(), static_cast<unsigned int>(len), "bobs-key", 8), row.valid) << row.what;
    }
    EXPECT_FALSE(verifyIntegrity(good.data(), static_cast<unsigned int>(good.size()), "bobs-kez", 8));
    EXPECT_FALSE(verifyIntegrity(good.data(), static_cast<unsigned int>(good.size()), "", 0));
}

// In these rows a TURN packet is also a STUN packet, but the Binding types are not TURN. Size and
// cookie both count: the Allocate Response passes with 24 bytes, the 20-byte header and 4 of body,
// and fails with 23 or with the old-style id.
TEST(StunRawIntegrity, TellsStunFromRtpAndTurnFromBinding)
{
    const struct {
        const char* what;
        std::string bytes;
        bool stun;
        bool turn;
    } cases[] = {
        {"Binding Response", message(BindResponseMsg, "1234"), true, false},
        {"Binding Request", message(BindRequestMsg, "1234"), true, false},
        {"Binding Error Response", message(BindErrorResponseMsg, "1234"), true, false},
        {"Allocate Response", message(AllocateResponseMsg, "1234"), true, true},
        {"Data Indication", message(DataIndicationMsg, "1234"), true, true},
        {"23 bytes with the cookie", message(AllocateResponseMsg, "123"), false, false},
        {"old-style id", message(AllocateResponseMsg, "1234", OLD_STYLE_ID), false, false},
        {"RTP", std::string("\x80\x00\x00\x01", 4) + std::string(168, 'r'), false, false},
    };
    for (const auto& row : cases) {
        std::unique_ptr<char[]> copy(new char[row.bytes.size()]);
        row.bytes.copy(copy.get(), row.bytes.size());
        const int len = static_cast<int>(row.bytes.size());
        EXPECT_EQ(stunIsStunPacket(copy.get(), len), row.stun) << row.what;
        EXPECT_EQ(stunIsTurnPacket(copy.get(), len), row.turn) << row.what;
    }
}
