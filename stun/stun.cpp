/*
 * Converts STUN and TURN messages between the StunMessage record and network bytes. One attribute
 * table drives both directions: stunEncodeMessage() walks it to write the present attributes, then
 * appends the HMAC and the CRC, which must come last because they cover the bytes before them.
 * stunParseMessage() clears the record, checks the header and walks the attributes, looking each
 * type up in the same table. Integrity is computed during parsing when a key is at hand, or
 * separately over the raw buffer by verifyIntegrity(). The remaining functions build requests and
 * error replies, classify packets and supply random numbers.
 */
#include "stun/stun.h"

#include "stun/StunWriter.h"
#include "util/Hmac.h"
#include "util/QoxAssert.h"
#include "util/Utils.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string_view>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace ourstun {
namespace {

constexpr std::size_t HEADER_SIZE = sizeof(StunMsgHdr);
constexpr std::size_t ATTRIBUTE_HEADER_SIZE = 4;
constexpr std::size_t INTEGRITY_SIZE = 20;
constexpr std::size_t INTEGRITY_ATTRIBUTE_SIZE = ATTRIBUTE_HEADER_SIZE + INTEGRITY_SIZE;
constexpr std::size_t FINGERPRINT_ATTRIBUTE_SIZE = ATTRIBUTE_HEADER_SIZE + 4;
// One byte less than the array, which leaves room for the terminating zero. The reason text of
// ERROR-CODE is held to the same limit, so its array must be at least as large.
constexpr std::size_t TEXT_MAX = sizeof(StunAtrString::value) - 1;
constexpr std::size_t DATA_MAX = sizeof(StunMessage::data);
// Counts types, not bytes; code that compares it with a wire length has to double it.
constexpr std::size_t UNKNOWN_TYPES_MAX = sizeof(StunAtrUnknownList::types) / sizeof(std::uint16_t);
constexpr std::size_t ERROR_CODE_HEAD = 4;
constexpr std::uint32_t FINGERPRINT_XOR = 0x5354554E;
constexpr std::uint16_t IGNORED_ATTRIBUTE = 0x0023;
constexpr std::uint8_t FAMILY_IPV4 = 1;
constexpr std::uint8_t FAMILY_IPV6 = 2;
constexpr std::size_t HMAC_BLOCK = 64;
constexpr const char* HIDDEN = "*****";

std::size_t roundUp4(std::size_t n)
{
    // Adds 3 and clears the two low bits: 5 becomes 8, while 8 stays 8.
    return (n + 3) & ~std::size_t{3};
}

std::uint16_t read16(const unsigned char* p)
{
    // Network byte order, put together byte by byte, so neither the alignment of the buffer nor
    // the byte order of the machine matters.
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::uint32_t read32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(read16(p)) << 16 | read16(p + 2);
}

std::uint64_t read64(const unsigned char* p)
{
    return static_cast<std::uint64_t>(read32(p)) << 32 | read32(p + 4);
}

// The integrity dialect every peer of the service shares: the input zero-padded to a multiple of
// 64 bytes.
void computeHmac(unsigned char* result, const char* input, std::size_t length, const char* key, std::size_t keyLen)
{
    const unsigned char zeros[HMAC_BLOCK] = {};
    Hmac hmac("SHA1", key, keyLen);
    hmac.update(input, length);
    // The outer remainder covers a length that is already a multiple of 64. For 100 bytes 28 zeros
    // follow; for 128 the inner term is 64 and the outer remainder makes it 0.
    hmac.update(zeros, (HMAC_BLOCK - length % HMAC_BLOCK) % HMAC_BLOCK);
    const std::size_t resultSize = hmac.final(result, 20);
    QOX_ASSERT(resultSize == 20);
}

// Builds the lookup table for the reflected CRC-32 polynomial. Each entry is the result of
// shifting one byte value through eight bit steps, which lets crc_octets() handle a whole byte per
// lookup.
constexpr std::array<std::uint32_t, 256> makeCrcTable()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < table.size(); ++n) {
        std::uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[n] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> CRC_TABLE = makeCrcTable();

// The caller must have limited len to TEXT_MAX, since nothing is checked here and the zero goes
// right behind the text. parseText() refuses longer values, and parseIntegrity() cuts the key.
void copyText(StunAtrString& to, const char* from, std::size_t len)
{
    std::memcpy(to.value, from, len);
    to.value[len] = '\0';
    to.length = static_cast<std::uint16_t>(len);
}

// Goes by the stored length rather than by the terminating zero, so a text with a zero byte inside
// stays whole. The view is valid only as long as the record is.
std::string_view textOf(const StunAtrString& text)
{
    return {text.value, text.length};
}

// How each attribute the record holds is written and read. The table is in the order the encoder
// writes them; MESSAGE-INTEGRITY and FINGERPRINT close every message and are handled apart.
enum class Kind { Address, ChangeRequest, Text, ErrorCode, UnknownList, Number, UseCandidate, TieBreaker, Data };

// One row ties a wire type to its place in the record. Of the last three pointers a row sets the
// one its kind uses; they are dereferenced without a null check, so an Address, Text, Number or
// ChangeRequest row must not leave its own null. The other kinds reach their fields by name.
struct Attribute {
    std::uint16_t type;
    Kind kind;
    bool StunMessage::*present;
    const char* name;    // in the echo lines
    const char* failure; // the line that refuses a malformed value
    StunAtrAddress StunMessage::*address = nullptr;
    StunAtrString StunMessage::*text = nullptr;
    std::uint32_t StunMessage::*number = nullptr;
};

using M = StunMessage;

// Adding a row makes an attribute known to both the encoder and the parser, and its position
// decides where it appears on the wire. The two ICE rows have separate presence flags but share
// the single tieBreaker field. TIMER_VAL matters only for encoding, because parseAttribute() skips
// that type before it consults the table.
constexpr Attribute ATTRIBUTES[] = {
    {MAPPED_ADDRESS, Kind::Address, &M::hasMappedAddress, "MappedAddress", "problem parsing MappedAddress",
     &M::mappedAddress},
    {RESPONSE_ADDRESS, Kind::Address, &M::hasResponseAddress, "ResponseAddress", "problem parsing ResponseAddress",
     &M::responseAddress},
    {CHANGE_REQUEST, Kind::ChangeRequest, &M::hasChangeRequest, "ChangeRequest", "problem parsing ChangeRequest",
     nullptr, nullptr, &M::changeRequest},
    {SOURCE_ADDRESS, Kind::Address, &M::hasSourceAddress, "SourceAddress", "problem parsing SourceAddress",
     &M::sourceAddress},
    {CHANGED_ADDRESS, Kind::Address, &M::hasChangedAddress, "ChangedAddress", "problem parsing ChangedAddress",
     &M::changedAddress},
    {USERNAME, Kind::Text, &M::hasUsername, "Username", "problem parsing Username", nullptr, &M::username},
    {PASSWORD, Kind::Text, &M::hasPassword, "Password", "problem parsing Password", nullptr, &M::password},
    {ERROR_CODE, Kind::ErrorCode, &M::hasErrorCode, "ErrorCode", "problem parsing ErrorCode"},
    {UNKNOWN_ATTRIBUTES, Kind::UnknownList, &M::hasUnknownAttributes, "UnknownAttribute",
     "problem parsing UnknownAttribute"},
    {REFLECTED_FROM, Kind::Address, &M::hasReflectedFrom, "ReflectedFrom", "problem parsing ReflectedFrom",
     &M::reflectedFrom},
    {XOR_MAPPED_ADDRESS, Kind::Address, &M::hasXorMappedAddress, "XorMappedAddress", "problem parsing XorMappedAddress",
     &M::xorMappedAddress},
    {SERVER_NAME, Kind::Text, &M::hasServerName, "ServerName", "problem parsing ServerName", nullptr, &M::serverName},
    {SECONDARY_ADDRESS, Kind::Address, &M::hasSecondaryAddress, "secondaryAddress", "problem parsing secondaryAddress",
     &M::secondaryAddress},
    {REFRESH_INTERVAL, Kind::Number, &M::hasRefreshInterval, "refreshInterval", "problem parsing refreshInterval",
     nullptr, nullptr, &M::refreshInterval},
    {PRIORITY, Kind::Number, &M::hasPriority, "priority", "problem parsing STUN priority", nullptr, nullptr,
     &M::priority},
    {USE_CANDIDATE, Kind::UseCandidate, &M::hasUseCandidate, "UseCandidate", ""},
    {ICE_CONTROLLED, Kind::TieBreaker, &M::hasIceControlled, "ICE-CONTROLLED",
     "problem parsing ICE-Controlled tie-breaker"},
    {ICE_CONTROLLING, Kind::TieBreaker, &M::hasIceControlling, "ICE-CONTROLLING",
     "problem parsing ICE-Controlling tie-breaker"},
    {LIFETIME, Kind::Number, &M::hasLifeTime, "lifeTime", "problem parsing TURN lifeTime", nullptr, nullptr,
     &M::lifeTime},
    {ALTERNATE_SERVER, Kind::Address, &M::hasAlternateServer, "AlternateServer", "problem parsing AlternateServer",
     &M::alternateServer},
    {BANDWIDTH, Kind::Number, &M::hasBandwidth, "bandwidth", "problem parsing TURN bandwidth", nullptr, nullptr,
     &M::bandwidth},
    {REMOTE_ADDRESS, Kind::Address, &M::hasRemoteAddress, "RemoteAddress", "problem parsing RemoteAddress",
     &M::remoteAddress},
    {DATA, Kind::Data, &M::hasData, "data", "problem parsing TURN data indication"},
    {NONCE, Kind::Text, &M::hasNonce, "Nonce", "problem parsing Nonce", nullptr, &M::nonce},
    {REALM, Kind::Text, &M::hasRealm, "Realm", "problem parsing Realm", nullptr, &M::realm},
    {RELAY_ADDRESS, Kind::Address, &M::hasRelayAddress, "RelayAddress", "problem parsing RelayAddress",
     &M::relayAddress},
    {REQUESTED_PORT, Kind::Number, &M::hasRequestedPort, "requestedPort", "problem parsing TURN requested port",
     nullptr, nullptr, &M::requestedPort},
    {REQUESTED_TRANSPORT, Kind::Number, &M::hasRequestedTransport, "requestedTransport",
     "problem parsing TURN requested tranportport", nullptr, nullptr, &M::requestedTransport},
    {TIMER_VAL, Kind::Number, &M::hasTimerVal, "timerVal", "", nullptr, nullptr, &M::timerVal},
    {REQUESTED_ADDRESS, Kind::Address, &M::hasRequestedAddress, "RequestedAddress", "problem parsing RequestedAddress",
     &M::requestedAddress},
};

const Attribute* findAttribute(std::uint16_t type)
{
    for (const Attribute& attribute : ATTRIBUTES) {
        if (attribute.type == type) {
            return &attribute;
        }
    }
    return nullptr;
}

// ---- Encoding

// The longest value a record slot may declare for an attribute, or none for fixed-size values.
std::size_t slotCapacity(const Attribute& attribute)
{
    switch (attribute.kind) {
    case Kind::Text:
    case Kind::ErrorCode:
        return TEXT_MAX;
    case Kind::UnknownList:
        return UNKNOWN_TYPES_MAX;
    case Kind::Data:
        return DATA_MAX;
    default:
        // Fixed-size values have no declared length in the record, so this limit can never be
        // exceeded.
        return SIZE_MAX;
    }
}

// Uses the same unit as slotCapacity(): entries for the unknown list, bytes for the rest.
std::size_t slotLength(const StunMessage& msg, const Attribute& attribute)
{
    switch (attribute.kind) {
    case Kind::Text:
        return (msg.*attribute.text).length;
    case Kind::ErrorCode:
        return msg.errorCode.reasonLength;
    case Kind::UnknownList:
        return msg.unknownAttributes.count;
    case Kind::Data:
        return msg.dataLength;
    default:
        return 0;
    }
}

// A length beyond its slot would have the encoder read past the record.
bool slotsHold(const StunMessage& msg, const StunAtrString& password)
{
    for (const Attribute& attribute : ATTRIBUTES) {
        if (msg.*attribute.present && slotLength(msg, attribute) > slotCapacity(attribute)) {
            std::cerr << "Encoding failed: " << attribute.name << " length " << slotLength(msg, attribute)
                      << " is larger than its field" << std::endl;
            return false;
        }
    }
    // The key is not in the table and needs its own check. The choice mirrors stunEncodeMessage(),
    // where a password that is not empty replaces the key held in the record.
    const std::size_t keyLength = password.length > 0 ? password.length : msg.integrityKey.length;
    if ((password.length > 0 || msg.hasMessageIntegrity) && keyLength > TEXT_MAX) {
        std::cerr << "Encoding failed: integrity key length " << keyLength << " is larger than its field" << std::endl;
        return false;
    }
    return true;
}

void encodeAddress(StunWriter& out, const Attribute& attribute, const StunAtrAddress& value, bool verbose)
{
    if (verbose) {
        std::cerr << "Encoding " << attribute.name << ": " << value.address << std::endl;
    }
    // The eight bytes are pad, family, a 16-bit port and a 32-bit address. An XOR-MAPPED-ADDRESS
    // is written just as the record holds it, so any XOR has to be applied beforehand.
    out.putAttributeHeader(attribute.type, 8);
    out.put8(value.pad);
    // Written whatever value.family says, because the record holds IPv4 addresses only.
    out.put8(FAMILY_IPV4);
    out.put16(value.address.port);
    out.put32(value.address.ip);
}

void encodeText(StunWriter& out, const Attribute& attribute, const StunAtrString& value, bool verbose)
{
    if (verbose) {
        const bool secret = attribute.type == PASSWORD;
        std::cerr << "Encoding " << attribute.name << ": " << (secret ? HIDDEN : textOf(value)) << std::endl;
    }
    // The header carries the length without padding, while zeros fill up to the next multiple of
    // 4. A 5-byte text declares 5 and occupies 8, which is the step valueStep() takes when
    // reading.
    out.putAttributeHeader(attribute.type, value.length);
    out.putBytes(value.value, value.length);
    out.putFill(0, roundUp4(value.length) - value.length);
}

void encodeErrorCode(StunWriter& out, const StunAtrErrorCode& value, bool verbose)
{
    if (verbose) {
        std::cerr << "Encoding ErrorCode: class=" << int{value.errorClass} << " number=" << int{value.number}
                  << " reason=" << std::string_view(value.reason, value.reasonLength) << std::endl;
    }
    const std::size_t padded = roundUp4(value.reasonLength);
    // Unlike a text, the declared length includes the padding. The reason "Denied" has 6 bytes and
    // is filled with two spaces to 8, so the header says 12, and a parser that reads it back gets
    // an 8-byte reason.
    out.putAttributeHeader(ERROR_CODE, static_cast<std::uint16_t>(ERROR_CODE_HEAD + padded));
    out.put16(value.reserved);
    out.put8(value.errorClass);
    out.put8(value.number);
    out.putBytes(value.reason, value.reasonLength);
    out.putFill(' ', padded - value.reasonLength);
}

void encodeUnknownList(StunWriter& out, const StunAtrUnknownList& value, bool verbose)
{
    if (verbose) {
        std::cerr << "Encoding UnknownAttribute: " << value.count << " types" << std::endl;
    }
    out.putAttributeHeader(UNKNOWN_ATTRIBUTES, static_cast<std::uint16_t>(2 * value.count));
    for (std::size_t i = 0; i < value.count; ++i) {
        out.put16(value.types[i]);
    }
}

void encodeNumber(StunWriter& out, const Attribute& attribute, std::uint32_t value, bool verbose)
{
    if (verbose) {
        std::cerr << "Encoding " << attribute.name << ": " << value << std::endl;
    }
    out.putAttributeHeader(attribute.type, 4);
    out.put32(value);
}

void encodeTieBreaker(StunWriter& out, const Attribute& attribute, std::uint64_t value, bool verbose)
{
    if (verbose) {
        std::cerr << "Encoding " << attribute.name << ": tie-breaker = " << value << std::endl;
    }
    out.putAttributeHeader(attribute.type, 8);
    out.put64(value);
}

void encodeData(StunWriter& out, const StunMessage& msg, bool verbose)
{
    if (verbose) {
        std::cerr << "Encoding data of length: " << msg.dataLength << std::endl;
    }
    // No padding follows the payload, in line with valueStep(), which moves on by the bare length
    // for this type.
    out.putAttributeHeader(DATA, msg.dataLength);
    out.putBytes(msg.data, msg.dataLength);
}

void encodeAttribute(StunWriter& out, const Attribute& attribute, const StunMessage& msg, bool verbose)
{
    switch (attribute.kind) {
    case Kind::Address:
        encodeAddress(out, attribute, msg.*attribute.address, verbose);
        break;
    case Kind::ChangeRequest:
    case Kind::Number:
        encodeNumber(out, attribute, msg.*attribute.number, verbose);
        break;
    case Kind::Text:
        encodeText(out, attribute, msg.*attribute.text, verbose);
        break;
    case Kind::ErrorCode:
        encodeErrorCode(out, msg.errorCode, verbose);
        break;
    case Kind::UnknownList:
        encodeUnknownList(out, msg.unknownAttributes, verbose);
        break;
    case Kind::UseCandidate:
        if (verbose) {
            std::cerr << "Encoding UseCandidate" << std::endl;
        }
        // The attribute has no value; its presence alone carries the meaning.
        out.putAttributeHeader(attribute.type, 0);
        break;
    case Kind::TieBreaker:
        encodeTieBreaker(out, attribute, msg.tieBreaker, verbose);
        break;
    case Kind::Data:
        encodeData(out, msg, verbose);
        break;
    }
}

// The length field already counts what follows the HMAC: that is what the peers check.
void encodeIntegrity(StunWriter& out, StunMessage& msg, bool fingerprint, bool verbose)
{
    const std::size_t following = fingerprint ? FINGERPRINT_ATTRIBUTE_SIZE : 0;
    // After an overflow the buffer is incomplete and an HMAC over it would be worthless. The
    // caller notices the failure at the end and returns 0.
    if (out.failed()) {
        return;
    }
    if (verbose) {
        std::cerr << "HMAC with password: " << HIDDEN << std::endl;
    }
    // Taken before the attribute header is written, because the HMAC covers only what precedes its
    // own attribute. With 28 bytes so far the length field becomes 28 - 20 + 24 = 32, or 40 when a
    // fingerprint follows.
    const std::size_t signedLength = out.size();
    out.setBodyLength(signedLength - HEADER_SIZE + INTEGRITY_ATTRIBUTE_SIZE + following);
    unsigned char hmac[INTEGRITY_SIZE];
    computeHmac(hmac, out.data(), signedLength, msg.integrityKey.value, msg.integrityKey.length);
    out.putAttributeHeader(MESSAGE_INTEGRITY, INTEGRITY_SIZE);
    out.putBytes(hmac, sizeof hmac);
}

void encodeFingerprint(StunWriter& out, StunMessage& msg)
{
    if (out.failed()) {
        return;
    }
    // The length must be final before the CRC is taken, since the header is part of what it
    // covers. A message of 52 bytes gets 52 + 8 - 20 = 40, the same value encodeIntegrity()
    // announced.
    out.setBodyLength(out.size() + FINGERPRINT_ATTRIBUTE_SIZE - HEADER_SIZE);
    msg.fingerprint = crc_octets(out.data(), out.size()) ^ FINGERPRINT_XOR;
    out.putAttributeHeader(FINGERPRINT, 4);
    out.put32(msg.fingerprint);
}

// ---- Parsing

struct ParseInput {
    const char* buf;
    bool verbose;
    const char* password;
    unsigned int passwordLen;
    StunPasswordLookup lookup;
};

// Always returns false, so that a caller can report and fail in one statement. It prints even when
// verbose is off.
bool refuse(const char* why)
{
    std::cerr << why << std::endl;
    return false;
}

bool parseAddress(const unsigned char* value, std::size_t len, StunAtrAddress& to)
{
    // The exact size check is what makes the fixed offsets below valid. A value of another length
    // or family fails the whole message, not just this attribute.
    if (len != 8) {
        return refuse("hdrLen wrong for Address");
    }
    to.pad = value[0];
    to.family = value[1];
    if (to.family == FAMILY_IPV6) {
        return refuse("ipv6 not supported");
    }
    if (to.family != FAMILY_IPV4) {
        std::cerr << "bad address family: " << int{to.family} << std::endl;
        return false;
    }
    // Both numbers end up in host order. No XOR is undone here, so an XOR-MAPPED-ADDRESS is still
    // encoded in the record and its reader has to decode it.
    to.address.port = read16(value + 2);
    to.address.ip = read32(value + 4);
    return true;
}

bool parseChangeRequest(const unsigned char* value, std::size_t len, std::uint32_t& to)
{
    if (len != 4) {
        std::cerr << "hdr length = " << len << " expecting " << 4 << std::endl;
        return refuse("Incorrect size for ChangeRequest");
    }
    to = read32(value);
    return true;
}

bool parseText(const unsigned char* value, std::size_t len, StunAtrString& to)
{
    if (len > TEXT_MAX) {
        return refuse("String is too large");
    }
    copyText(to, reinterpret_cast<const char*>(value), len);
    return true;
}

bool parseErrorCode(const unsigned char* value, std::size_t len, StunAtrErrorCode& to)
{
    // Without the four leading bytes there is no class or number to read; the check also keeps the
    // subtractions below from wrapping around.
    if (len < ERROR_CODE_HEAD) {
        return false;
    }
    if (len - ERROR_CODE_HEAD > TEXT_MAX) {
        return refuse("head on Error too large");
    }
    to.reserved = read16(value);
    to.errorClass = value[2];
    to.number = value[3];
    // Everything after the first four bytes counts as reason, including any padding the sender put
    // into the length.
    to.reasonLength = static_cast<std::uint16_t>(len - ERROR_CODE_HEAD);
    std::memcpy(to.reason, value + ERROR_CODE_HEAD, to.reasonLength);
    to.reason[to.reasonLength] = '\0';
    return true;
}

bool parseUnknownList(const unsigned char* value, std::size_t len, StunAtrUnknownList& to)
{
    // The limit is in bytes, two for each type, and keeps the loop below inside the array.
    if (len % 4 != 0 || len > 2 * UNKNOWN_TYPES_MAX) {
        return false;
    }
    to.count = static_cast<std::uint16_t>(len / 2);
    for (std::size_t i = 0; i < to.count; ++i) {
        to.types[i] = read16(value + 2 * i);
    }
    return true;
}

bool parseNumber(const unsigned char* value, std::size_t len, std::uint32_t& to)
{
    if (len != 4) {
        return refuse("Integer must be 4 bytes");
    }
    to = read32(value);
    return true;
}

bool parseTieBreaker(const unsigned char* value, std::size_t len, std::uint64_t& to)
{
    if (len != 8) {
        return refuse("64-bit integer must be 8 bytes");
    }
    to = read64(value);
    return true;
}

bool parseData(const unsigned char* value, std::size_t len, StunMessage& msg)
{
    // Checked before the copy, because a 16-bit attribute length could otherwise run past the
    // record's data array.
    if (len > DATA_MAX) {
        std::cerr << "Data len is too big:" << len << std::endl;
        return false;
    }
    msg.dataLength = static_cast<std::uint16_t>(len);
    std::memcpy(msg.data, value, len);
    return true;
}

bool parseValue(const Attribute& attribute, const unsigned char* value, std::size_t len, StunMessage& msg)
{
    switch (attribute.kind) {
    case Kind::Address:
        return parseAddress(value, len, msg.*attribute.address);
    case Kind::ChangeRequest:
        return parseChangeRequest(value, len, msg.*attribute.number);
    case Kind::Text:
        return parseText(value, len, msg.*attribute.text);
    case Kind::ErrorCode:
        return parseErrorCode(value, len, msg.errorCode);
    case Kind::UnknownList:
        return parseUnknownList(value, len, msg.unknownAttributes);
    case Kind::Number:
        return parseNumber(value, len, msg.*attribute.number);
    case Kind::UseCandidate:
        return true;
    case Kind::TieBreaker:
        return parseTieBreaker(value, len, msg.tieBreaker);
    case Kind::Data:
        return parseData(value, len, msg);
    }
    return false;
}

void echoValue(const Attribute& attribute, const StunMessage& msg)
{
    switch (attribute.kind) {
    case Kind::Address:
        std::cerr << attribute.name << " = " << (msg.*attribute.address).address << std::endl;
        break;
    case Kind::ChangeRequest:
    case Kind::Number:
        std::cerr << attribute.name << " = " << msg.*attribute.number << std::endl;
        break;
    case Kind::Text:
        std::cerr << attribute.name << " = " << (attribute.type == PASSWORD ? HIDDEN : textOf(msg.*attribute.text))
                  << std::endl;
        break;
    case Kind::ErrorCode:
        // Class and number are separate bytes on the wire: class 4 with number 1 prints as 401.
        std::cerr << "ErrorCode = " << msg.errorCode.errorClass * 100 + msg.errorCode.number << " "
                  << std::string_view(msg.errorCode.reason, msg.errorCode.reasonLength) << std::endl;
        break;
    case Kind::UnknownList:
        std::cerr << "UnknownAttribute = " << msg.unknownAttributes.count << " types" << std::endl;
        break;
    case Kind::UseCandidate:
        std::cerr << "UseCandidate = true" << std::endl;
        break;
    case Kind::TieBreaker:
        std::cerr << attribute.name << ": tie-breaker = " << msg.tieBreaker << std::endl;
        break;
    case Kind::Data:
        std::cerr << "data len = " << msg.dataLength << std::endl;
        break;
    }
}

bool parseKnown(const ParseInput& in, const Attribute& attribute, const unsigned char* value, std::size_t len,
                StunMessage& msg)
{
    // Set before the value is checked, so after a failed parse the flag can stand beside a field
    // that was not filled. When an attribute occurs twice, the later value overwrites the earlier
    // one.
    msg.*attribute.present = true;
    if (!parseValue(attribute, value, len, msg)) {
        std::cerr << attribute.failure << std::endl;
        return false;
    }
    if (in.verbose) {
        echoValue(attribute, msg);
    }
    return true;
}

// The key for the received HMAC: the caller's password, else the lookup's for the USERNAME
// parsed so far. Answers its length, 0 for none.
std::size_t integrityKey(const ParseInput& in, const StunMessage& msg, char (&found)[sizeof(StunAtrString::value)],
                         const char*& key)
{
    if (in.password != nullptr && in.passwordLen > 0) {
        key = in.password;
        return in.passwordLen;
    }
    // Attributes are parsed in wire order, so the lookup works only if USERNAME came before
    // MESSAGE-INTEGRITY.
    if (in.lookup == nullptr || !msg.hasUsername) {
        return 0;
    }
    if (in.verbose) {
        std::cerr << "MessageIntegrity looku user: " << textOf(msg.username) << std::endl;
    }
    unsigned int length = 0;
    in.lookup(msg.username.value, msg.username.length, found, length);
    if (in.verbose) {
        std::cerr << "MessageIntegrity found passw: " << (length > 0 ? HIDDEN : "not found!!") << std::endl;
    }
    // Points into the caller's buffer, which has to outlive the use of the key. The reported
    // length is capped at the size of that buffer, so the HMAC cannot read beyond it.
    key = found;
    return std::min<std::size_t>(length, sizeof found);
}

bool parseIntegrity(const ParseInput& in, std::size_t position, const unsigned char* value, std::size_t len,
                    StunMessage& msg)
{
    msg.hasMessageIntegrity = true;
    if (len != INTEGRITY_SIZE) {
        refuse("MessageIntegrity must be 20 bytes");
        return refuse("problem parsing MessageIntegrity");
    }
    std::memcpy(msg.messageIntegrity, value, INTEGRITY_SIZE);
    char found[sizeof(StunAtrString::value)] = {};
    const char* key = nullptr;
    const std::size_t keyLen = integrityKey(in, msg, found, key);
    // With no key there is nothing to compute. The message is still accepted, with the received
    // HMAC stored and computedIntegrity left as the reset record had it.
    if (keyLen == 0) {
        return true;
    }
    // Covers the bytes from the header up to this attribute, with the header's length field
    // exactly as received. A mismatch does not fail the parse: both values stay in the record, and
    // comparing them is up to the caller.
    computeHmac(msg.computedIntegrity, in.buf, position, key, keyLen);
    // Keeps the key in the record, where stunEncodeMessage() picks it up if the same record is
    // encoded without a password. The cut leaves room for the terminating zero.
    copyText(msg.integrityKey, key, std::min(keyLen, TEXT_MAX));
    if (in.verbose) {
        const bool match = std::memcmp(msg.computedIntegrity, msg.messageIntegrity, INTEGRITY_SIZE) == 0;
        std::cerr << "MessageIntegrity hmac match= " << (match ? "true" : "false") << std::endl;
    }
    return true;
}

// Never fails a message.
void parseFingerprint(const unsigned char* value, std::size_t len, StunMessage& msg)
{
    // The value is stored as received, with the XOR constant still applied. A value of 20 bytes is
    // passed over without a message; other lengths are reported, and parsing goes on in either
    // case.
    if (len == 4) {
        msg.hasFingerprint = true;
        msg.fingerprint = read32(value);
    } else if (len != INTEGRITY_SIZE) {
        std::cerr << "Problem parsing fingerprint, length=" << len << std::endl;
    }
}

// The caller has already made sure that the value lies inside the message. False ends the whole
// parse, so a type that is merely ignored has to return true.
bool parseAttribute(const ParseInput& in, std::size_t position, std::uint16_t type, std::size_t len, StunMessage& msg)
{
    const unsigned char* value = reinterpret_cast<const unsigned char*>(in.buf) + position + ATTRIBUTE_HEADER_SIZE;
    if (type == MESSAGE_INTEGRITY) {
        return parseIntegrity(in, position, value, len, msg);
    }
    if (type == FINGERPRINT) {
        parseFingerprint(value, len, msg);
        return true;
    }
    // Values the engine has no use for.
    if (type == TIMER_VAL || type == IGNORED_ATTRIBUTE) {
        return true;
    }
    if (const Attribute* attribute = findAttribute(type)) {
        return parseKnown(in, *attribute, value, len, msg);
    }
    // STUN reserves the lower half of the type range for attributes the receiver must understand,
    // so an unknown one there fails the message. From 0x8000 on they are optional and skipped:
    // 0x7FFF is refused, 0x8000 is not.
    if (type < 0x8000) {
        if (in.verbose) {
            std::cerr << "Unknown attribute: " << type << std::endl;
        }
        return false;
    }
    return true;
}

// Texts and ERROR-CODE are padded to a multiple of 4; every other value is followed directly.
std::size_t valueStep(std::uint16_t type, std::size_t len)
{
    const Attribute* attribute = findAttribute(type);
    const bool padded = attribute != nullptr && (attribute->kind == Kind::Text || attribute->kind == Kind::ErrorCode);
    return padded ? roundUp4(len) : len;
}

bool parseAttributes(const ParseInput& in, StunMessage& msg)
{
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(in.buf);
    // Follows the header's length rather than the size of the datagram; stunParseMessage() has
    // checked that this many bytes are there.
    const std::size_t end = HEADER_SIZE + msg.header.length;
    std::size_t position = HEADER_SIZE;
    while (position < end) {
        const std::size_t remaining = end - position;
        if (remaining < ATTRIBUTE_HEADER_SIZE) {
            return refuse("claims attribute is larger than size of message ");
        }
        const std::uint16_t type = read16(bytes + position);
        const std::size_t len = read16(bytes + position + 2);
        // Keeps the value inside the message before anything reads it. With 10 bytes remaining, a
        // length of 6 is the largest that passes.
        if (len + ATTRIBUTE_HEADER_SIZE > remaining) {
            std::cerr << "claims attribute is larger than size of message "
                      << "(attribute type=" << type << ")" << std::endl;
            return false;
        }
        if (!parseAttribute(in, position, type, len, msg)) {
            return false;
        }
        // Padding may carry the position past the end, which simply ends the loop. A final 5-byte
        // text whose padding the header does not count moves it 3 bytes beyond. The step is at
        // least 4, so even empty values make progress.
        position += ATTRIBUTE_HEADER_SIZE + valueStep(type, len);
    }
    return true;
}

// Needs four readable bytes. The cookie takes the place of the first four bytes of the transaction
// id.
bool startsWithCookie(const unsigned char* id)
{
    return read32(id) == MAGIC_COOKIE;
}

std::uint64_t timeStampCounter()
{
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

} // namespace

unsigned int stunEncodeMessage(StunMessage& msg, char* buf, unsigned int bufLen, const StunAtrString& password,
                               bool fingerprint, bool verbose)
{
    QOX_ASSERT(bufLen >= sizeof(StunMsgHdr));
    if (verbose) {
        std::cerr << "Encoding stun message: " << std::endl;
    }
    // Must run before any attribute is written, since the encoders trust the lengths in the
    // record.
    if (!slotsHold(msg, password)) {
        return 0;
    }
    StunWriter out(buf, bufLen);
    out.put16(msg.header.type);
    // Placeholder for the body length, which is unknown until the attributes are written.
    // setBodyLength() fills it in later.
    out.put16(0);
    out.putBytes(msg.header.transactionId.octet, sizeof msg.header.transactionId.octet);
    for (const Attribute& attribute : ATTRIBUTES) {
        if (msg.*attribute.present) {
            encodeAttribute(out, attribute, msg, verbose);
        }
    }
    // This changes the caller's record: the password becomes its integrity key and the flag is
    // set. Encoding the record again with an empty password therefore signs it with the same key.
    if (password.length > 0) {
        msg.integrityKey = password;
        msg.hasMessageIntegrity = true;
    }
    if (msg.hasMessageIntegrity) {
        encodeIntegrity(out, msg, fingerprint, verbose);
    }
    // Has to follow the integrity attribute, whose HMAC was computed with a length field that
    // already includes these 8 bytes.
    if (fingerprint) {
        encodeFingerprint(out, msg);
    }
    // One check is enough here because the writer remembers an overflow. The buffer may hold a
    // partial message at this point, so a result of 0 means its contents must not be sent.
    if (out.failed()) {
        std::cerr << "Encoding failed: message does not fit in " << bufLen << " bytes" << std::endl;
        return 0;
    }
    // Needed for a message with neither integrity nor fingerprint, whose length field is still 0.
    // For the others it writes the value that is already there.
    out.setBodyLength(out.size() - HEADER_SIZE);
    return static_cast<unsigned int>(out.size());
}

unsigned int stunEncodeMessage(StunMessage& msg, char* buf, unsigned int bufLen, const StunAtrString& password,
                               bool verbose)
{
    return stunEncodeMessage(msg, buf, bufLen, password, false, verbose);
}

bool stunParseMessage(const char* buf, unsigned int len, StunMessage& msg, bool verbose, const char* password,
                      unsigned int passwordLen, StunPasswordLookup lookup)
{
    // Clears whatever an earlier message left behind, so flags and values come from this buffer
    // alone. After a failure the record holds what was parsed up to that point.
    msg = StunMessage{};
    if (verbose) {
        std::cerr << "Received stun message: " << len << " bytes" << std::endl;
    }
    if (buf == nullptr || len < HEADER_SIZE) {
        return refuse("Bad message");
    }
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(buf);
    msg.header.type = read16(bytes);
    msg.header.length = read16(bytes + 2);
    std::memcpy(msg.header.transactionId.octet, bytes + 4, sizeof msg.header.transactionId.octet);
    if (verbose) {
        std::cerr << "\t message Type: " << msg.header.type << std::endl;
    }
    // Only a buffer that is too short is refused; bytes beyond the declared length are ignored. A
    // header that declares 8 needs at least 28 bytes.
    if (len < HEADER_SIZE + msg.header.length) {
        if (verbose) {
            std::cerr << "Message header length doesn't match message size: " << HEADER_SIZE + msg.header.length
                      << " - " << len << std::endl;
        }
        return false;
    }
    if (!parseAttributes(ParseInput{buf, verbose, password, passwordLen, lookup}, msg)) {
        return false;
    }
    msg.xorOnly = startsWithCookie(msg.header.transactionId.octet);
    return true;
}

void stunBuildReqSimple(StunMessage* msg, const StunAtrString& username, bool changePort, bool changeIp,
                        unsigned int id)
{
    QOX_ASSERT(msg);
    *msg = StunMessage{};
    msg->header.type = BindRequestMsg;
    unsigned char* octets = msg->header.transactionId.octet;
    for (int i = 0; i < 4; ++i) {
        // Stores the cookie with its highest byte first, the order in which read32() reads it
        // back.
        octets[i] = static_cast<unsigned char>(MAGIC_COOKIE >> (24 - 8 * i));
    }
    for (int word = 1; word < 4; ++word) {
        const unsigned int r = stunRand();
        for (int i = 0; i < 4; ++i) {
            octets[4 * word + i] = static_cast<unsigned char>(r >> (8 * i));
        }
    }
    // Only the low byte of id is used, and it replaces the first byte of the cookie. An id of 0
    // leaves the cookie whole, which stunIsStunPacket() needs to recognise the message.
    if (id != 0) {
        octets[0] = static_cast<unsigned char>(id);
    }
    msg->hasChangeRequest = true;
    // The attribute is present even if neither change is asked for; its value is then 0.
    msg->changeRequest = (changeIp ? CHANGE_IP_FLAG : 0) | (changePort ? CHANGE_PORT_FLAG : 0);
    if (username.length > 0) {
        msg->hasUsername = true;
        msg->username = username;
    }
}

// Fills in the type and the error only, so the transaction id already in msg is kept and can match
// the reply to its request. Class and number are passed separately: 401 is class 4 and number 1.
void stunCreateErrorResponse(StunMessage& msg, int errorClass, int number, const char* reason)
{
    msg.header.type = BindErrorResponseMsg;
    msg.hasErrorCode = true;
    msg.errorCode.errorClass = static_cast<std::uint8_t>(errorClass);
    msg.errorCode.number = static_cast<std::uint8_t>(number);
    // A longer reason is cut to the limit, and a null one becomes an empty text. The copy below
    // then reads from an empty literal, because memcpy() must not be given a null pointer even for
    // zero bytes.
    const std::size_t length = reason != nullptr ? strnlen(reason, TEXT_MAX) : 0;
    std::memcpy(msg.errorCode.reason, reason != nullptr ? reason : "", length);
    msg.errorCode.reason[length] = '\0';
    msg.errorCode.reasonLength = static_cast<std::uint16_t>(length);
}

// Answers the offset of the attribute's header, or 0 if there is none. Zero cannot be mistaken for
// a hit, since the first attribute begins after the message header.
int messageIntegrityPosition(const char* buf, int len)
{
    if (buf == nullptr || len < static_cast<int>(HEADER_SIZE)) {
        return 0;
    }
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(buf);
    const std::size_t size = static_cast<std::size_t>(len);
    std::size_t position = HEADER_SIZE;
    // Only the four header bytes are known to be inside the buffer. The value may be cut off, so a
    // caller has to check its extent, as verifyIntegrity() does.
    while (position + ATTRIBUTE_HEADER_SIZE <= size) {
        if (read16(bytes + position) == MESSAGE_INTEGRITY) {
            return static_cast<int>(position);
        }
        position += ATTRIBUTE_HEADER_SIZE + roundUp4(read16(bytes + position + 2));
    }
    return 0;
}

bool verifyIntegrity(const char* buf, unsigned int len, const char* key, int keyLen)
{
    const int position = messageIntegrityPosition(buf, static_cast<int>(std::min<unsigned int>(len, INT_MAX)));
    // A match near the end may lack part of its 24 bytes, and the comparison below would then read
    // past the buffer.
    if (position == 0 || position + INTEGRITY_ATTRIBUTE_SIZE > len) {
        return false;
    }
    unsigned char hmac[INTEGRITY_SIZE];
    // Hashes the header as it stands in the buffer, so its length field must still be the one the
    // sender signed. A negative key length is treated as 0.
    computeHmac(hmac, buf, static_cast<std::size_t>(position), key, keyLen > 0 ? static_cast<std::size_t>(keyLen) : 0);
    return std::memcmp(hmac, buf + position + ATTRIBUTE_HEADER_SIZE, INTEGRITY_SIZE) == 0;
}

bool stunIsStunPacket(const char* buf, int len)
{
    // The length is tested before the cookie at bytes 4 to 7 is read. A bare 20-byte header does
    // not qualify, even with the right cookie.
    return buf != nullptr && len >= 24 && startsWithCookie(reinterpret_cast<const unsigned char*>(buf) + 4);
}

bool stunIsTurnPacket(const char* buf, int len)
{
    if (!stunIsStunPacket(buf, len)) {
        return false;
    }
    const std::uint16_t type = read16(reinterpret_cast<const unsigned char*>(buf));
    // Decided by exclusion: a packet with the cookie counts as TURN unless it is one of the three
    // Binding types, so types unknown to the engine count as well.
    return type != BindRequestMsg && type != BindResponseMsg && type != BindErrorResponseMsg;
}

unsigned int stunRand()
{
    // Static initialisation runs once even when threads race to the first call.
    static const bool seeded = [] {
        // The counter only supplies a varying start value, and the cast keeps its low bits, which
        // change fastest.
        Utils::srand(static_cast<unsigned int>(timeStampCounter()));
        return true;
    }();
    (void)seeded;
    return static_cast<unsigned int>(Utils::rand());
}

int stunRandomPort()
{
    const unsigned int r = stunRand();
    // Setting bit 14 and clearing bit 15 confines the result to 16384 through 32767. For r =
    // 0x1234 the low byte stays 0x34 and the high byte becomes 0x52, giving 0x5234 or 21044.
    return static_cast<int>(((r & 0xFF) | ((((r >> 8) | 0x40) & 0xFF) << 8)) & 0x7FFF);
}

std::uint64_t stunGetSystemTimeSecs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The usual CRC-32, with all bits set at the start and inverted at the end; empty input gives 0.
// The XOR that STUN adds for FINGERPRINT is left to encodeFingerprint().
std::uint32_t crc_octets(const void* octets, std::size_t len)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(octets);
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 0; i < len; ++i) {
        crc = CRC_TABLE[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFF;
}

std::ostream& operator<<(std::ostream& out, const StunAddress4& address)
{
    const std::uint32_t ip = address.ip;
    return out << (ip >> 24 & 0xFF) << '.' << (ip >> 16 & 0xFF) << '.' << (ip >> 8 & 0xFF) << '.' << (ip & 0xFF) << ':'
               << address.port;
}

std::ostream& operator<<(std::ostream& out, const UInt128& id)
{
    for (std::size_t i = 0; i < sizeof id.octet; ++i) {
        // The conversion to int makes each byte print as a number; without it the stream would
        // write it as a character.
        out << (i > 0 ? ":" : "") << int{id.octet[i]};
    }
    return out;
}

} // namespace ourstun
