/*
 * Lays out the type-1 and type-3 messages as a fixed header followed by the payloads it points to.
 * The sizes are checked first, then the offsets are computed, the header is written in its fixed
 * field order, and the payloads are appended in the order the offsets assume. Changing a header
 * field or the payload order means changing the offsets with it.
 */
#include "tunnel/base/NtlmCodec.h"

#include "tunnel/base/NtlmText.h"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string_view>

namespace {

// The explicit length keeps the closing zero byte, which belongs to the signature.
constexpr std::string_view SIGNATURE("NTLMSSP\0", 8);
constexpr uint32_t NEGOTIATE_TYPE = 1;
constexpr uint32_t AUTHENTICATE_TYPE = 3;
constexpr uint32_t NEGOTIATE_UNICODE = 0x1;
constexpr uint32_t NEGOTIATE_OEM = 0x2;
constexpr uint32_t REQUEST_TARGET = 0x4;
constexpr uint32_t NEGOTIATE_NTLM = 0x200;
constexpr uint32_t NEGOTIATE_OEM_DOMAIN_SUPPLIED = 0x1000;
constexpr uint32_t NEGOTIATE_OEM_WORKSTATION_SUPPLIED = 0x2000;
constexpr uint32_t NEGOTIATE_ALWAYS_SIGN = 0x8000;
constexpr uint32_t NEGOTIATE_128 = 0x20000000;
constexpr uint32_t NEGOTIATE_56 = 0x80000000;
constexpr uint32_t NEGOTIATE_FLAGS = NEGOTIATE_UNICODE | NEGOTIATE_OEM | REQUEST_TARGET | NEGOTIATE_NTLM |
                                     NEGOTIATE_OEM_DOMAIN_SUPPLIED | NEGOTIATE_OEM_WORKSTATION_SUPPLIED |
                                     NEGOTIATE_ALWAYS_SIGN | NEGOTIATE_128 | NEGOTIATE_56;
constexpr uint32_t AUTHENTICATE_FLAGS = NEGOTIATE_UNICODE | REQUEST_TARGET | NEGOTIATE_NTLM | NEGOTIATE_ALWAYS_SIGN;
constexpr std::size_t NEGOTIATE_HEADER_SIZE = 32;
constexpr std::size_t AUTHENTICATE_HEADER_SIZE = 64;

// Writes the lowest byte first: 0x1234 in 2 bytes gives 34 12. Bits above size are dropped
// silently, so the caller checks the range.
void appendLe(std::string& out, uint32_t value, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

// Writes the 8 bytes of a security buffer; the second length is the allocated size, here equal to
// the first. fitBuffers must have passed, or a length of 65536 would go out as 0.
void appendBuffer(std::string& out, std::size_t length, std::size_t offset)
{
    appendLe(out, static_cast<uint32_t>(length), 2);
    appendLe(out, static_cast<uint32_t>(length), 2);
    appendLe(out, static_cast<uint32_t>(offset), 4);
}

std::string start(uint32_t type)
{
    std::string out(SIGNATURE);
    appendLe(out, type, 4);
    return out;
}

// A security buffer's length has 16 bits.
bool fitBuffers(std::initializer_list<std::string_view> payloads)
{
    for (const std::string_view payload : payloads) {
        if (payload.size() > std::numeric_limits<uint16_t>::max()) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string NtlmCodec::getChalReq(const std::string& domain, const std::string& host)
{
    const std::string upperDomain = NtlmText::toUpper(domain);
    const std::string upperHost = NtlmText::toUpper(host);
    if (!fitBuffers({upperDomain, upperHost})) {
        return {};
    }
    std::string message = start(NEGOTIATE_TYPE);
    appendLe(message, NEGOTIATE_FLAGS, 4);
    // The domain field comes first in the header but its payload last. With host "PC" and domain
    // "CORP" the host lies at 32 and the domain at 34.
    appendBuffer(message, upperDomain.size(), NEGOTIATE_HEADER_SIZE + upperHost.size());
    appendBuffer(message, upperHost.size(), NEGOTIATE_HEADER_SIZE);
    return message + upperHost + upperDomain;
}

std::string NtlmCodec::getAuthReq(const std::string& domain, const std::string& host, const std::string& user,
                                  const std::string& password, const NtlmChallenge& challenge,
                                  const NtlmV2Response::ClientNonce& nonce)
{
    // Widened before the size check, since the limit applies to the bytes sent: a name may have at
    // most 32767 characters.
    const std::string wideDomain = NtlmText::toUtf16Le(NtlmText::toUpper(domain));
    const std::string wideUser = NtlmText::toUtf16Le(user);
    const std::string wideHost = NtlmText::toUtf16Le(NtlmText::toUpper(host));
    // The server checks the proof against the names as this message carries them.
    const std::optional<NtlmV2Response::Key> key =
        NtlmV2Response::responseKey(user, NtlmText::toUpper(domain), password);
    const std::optional<NtlmV2Response> response =
        key ? NtlmV2Response::compute(*key, challenge.serverChallenge, nonce, challenge.targetInfo) : std::nullopt;
    // The LM response needs no check, as it has 24 bytes whatever the names are.
    if (!response || !fitBuffers({wideDomain, wideUser, wideHost, response->ntResponse()})) {
        return {};
    }
    const std::string& lm = response->lmResponse();
    const std::string& nt = response->ntResponse();
    // Each payload starts where the one before it ends. Domain "CORP" (8 bytes), user "bob" (6)
    // and host "PC" (4) put the user at 72, the host at 78, the LM response at 82 and the NT
    // response at 106.
    const std::size_t userAt = AUTHENTICATE_HEADER_SIZE + wideDomain.size();
    const std::size_t hostAt = userAt + wideUser.size();
    const std::size_t lmAt = hostAt + wideHost.size();
    const std::size_t ntAt = lmAt + lm.size();
    const std::size_t end = ntAt + nt.size();

    std::string message = start(AUTHENTICATE_TYPE);
    // Signature and type take 12 bytes, the six buffers 48 and the flags 4, which makes the 64
    // bytes that the offsets start from.
    appendBuffer(message, lm.size(), lmAt);
    appendBuffer(message, nt.size(), ntAt);
    appendBuffer(message, wideDomain.size(), AUTHENTICATE_HEADER_SIZE);
    appendBuffer(message, wideUser.size(), userAt);
    appendBuffer(message, wideHost.size(), hostAt);
    // No session key is sent: an empty buffer pointing at the end of the message.
    appendBuffer(message, 0, end);
    appendLe(message, AUTHENTICATE_FLAGS, 4);
    return message + wideDomain + wideUser + wideHost + lm + nt;
}
