/*
 * Decodes a type-2 message into the server challenge, the flags and a copy of the target
 * information, which timestamp later searches for the server's time. All numbers go through
 * readLe, which does not check bounds, so each read follows a length check that covers it.
 */
#include "tunnel/base/NtlmChallenge.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char SIGNATURE[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};
constexpr uint32_t CHALLENGE_TYPE = 2;
constexpr std::size_t FLAGS_FIELD = 20;
constexpr std::size_t CHALLENGE_FIELD = 24;
// Up to the challenge: all a message without target information needs.
constexpr std::size_t CHALLENGE_END = 32;
constexpr std::size_t TARGET_INFO_FIELD = 40;
constexpr std::size_t TARGET_INFO_END = 48;
constexpr uint32_t NEGOTIATE_TARGET_INFO = 0x00800000;
constexpr uint16_t AV_EOL = 0;
constexpr uint16_t AV_TIMESTAMP = 7;

// Builds the number from the last byte down to the first: 02 00 00 00 gives 2. The caller must
// make sure that at + size lies inside the bytes; size is at most 4, the width of the result.
uint32_t readLe(std::string_view bytes, std::size_t at, std::size_t size)
{
    uint32_t value = 0;
    for (std::size_t i = size; i-- > 0;) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

// The payload a security buffer names, or nullopt when it reaches past the message.
std::optional<std::string_view> securityBuffer(std::string_view message, std::size_t field)
{
    // A security buffer is 8 bytes: length (2), allocated size (2, not read here) and offset from
    // the message start (4).
    const std::size_t length = readLe(message, field, 2);
    const std::size_t offset = readLe(message, field + 4, 4);
    // Compares the length with what is left after the offset, so no sum can wrap. In a 60-byte
    // message, offset 48 with length 12 passes and length 13 does not.
    if (offset > message.size() || length > message.size() - offset) {
        return std::nullopt;
    }
    return message.substr(offset, length);
}

} // namespace

std::optional<NtlmChallenge> NtlmChallenge::parse(std::string_view message, std::string* refusal)
{
    if (message.size() < CHALLENGE_END) {
        *refusal = "message of " + std::to_string(message.size()) + " bytes is shorter than its fields";
        return std::nullopt;
    }
    if (std::memcmp(message.data(), SIGNATURE, sizeof SIGNATURE) != 0 || readLe(message, 8, 4) != CHALLENGE_TYPE) {
        *refusal = "not a challenge message";
        return std::nullopt;
    }
    NtlmChallenge challenge;
    std::copy_n(message.begin() + CHALLENGE_FIELD, challenge.serverChallenge.size(), challenge.serverChallenge.begin());
    challenge.flags = readLe(message, FLAGS_FIELD, 4);
    // The target name is never used, so its fields are not read: some servers leave them unset.
    // Target information exists only where the flags announce it (older servers send none).
    if ((challenge.flags & NEGOTIATE_TARGET_INFO) == 0) {
        return challenge;
    }
    // The buffer occupies bytes 40 to 47, past the 32 bytes checked so far.
    if (message.size() < TARGET_INFO_END) {
        *refusal = "message of " + std::to_string(message.size()) + " bytes is shorter than its fields";
        return std::nullopt;
    }
    const std::optional<std::string_view> targetInfo = securityBuffer(message, TARGET_INFO_FIELD);
    if (!targetInfo) {
        *refusal = "the target information points outside the message";
        return std::nullopt;
    }
    // Copied, because the view points into the caller's message.
    challenge.targetInfo = std::string(*targetInfo);
    return challenge;
}

std::optional<uint64_t> NtlmChallenge::timestamp() const
{
    std::size_t at = 0;
    // Each pair is an id (2 bytes), a length (2) and the value. A rest shorter than 4 bytes ends
    // the search, which also keeps the subtraction below from wrapping.
    while (at + 4 <= targetInfo.size()) {
        const uint32_t id = readLe(targetInfo, at, 2);
        const std::size_t length = readLe(targetInfo, at + 2, 2);
        const std::size_t value = at + 4;
        if (id == AV_EOL || length > targetInfo.size() - value) {
            break;
        }
        if (id == AV_TIMESTAMP && length == 8) {
            // The low half comes first in the block; widening before the shift keeps the high
            // half.
            return uint64_t{readLe(targetInfo, value + 4, 4)} << 32 | readLe(targetInfo, value, 4);
        }
        // Moves on by at least 4 bytes, so the loop ends even with empty values.
        at = value + length;
    }
    return std::nullopt;
}
