/*
 * Adds logging, randomness and the clock to the stateless NTLM code. A handshake first sends the
 * type-1 request, then decodes the proxy's type-2 answer, and passes the result into the type-3
 * request. Each step returns an empty value on failure after logging why, so the caller only has
 * to test for that.
 */
#include "tunnel/base/NtlmUtil.h"

#include "tunnel/base/NtlmCodec.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

#include <openssl/rand.h>

const char* const NtlmUtil::CLASSNAME = "NtlmUtil";

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr uint64_t EPOCH_DIFFERENCE = 11644473600;
constexpr uint64_t TICKS_PER_SECOND = 10000000;

} // namespace

std::string NtlmUtil::getNtlmChallengeRequest(const std::string& domain, const std::string& host)
{
    std::string message = NtlmCodec::getChalReq(domain, host);
    if (message.empty()) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "getNtlmChallengeRequest", "Domain or host name too long for NTLM");
    }
    return message;
}

std::optional<NtlmChallenge> NtlmUtil::getNtlmChallenge(std::string_view type2)
{
    std::string refusal;
    std::optional<NtlmChallenge> challenge = NtlmChallenge::parse(type2, &refusal);
    if (!challenge) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "getNtlmChallenge", "Refusing NTLM challenge: " + refusal);
    }
    return challenge;
}

std::string NtlmUtil::getNtlmAuthenticationRequest(const std::string& domain, const std::string& host,
                                                   const std::string& user, const std::string& password,
                                                   const NtlmChallenge& challenge)
{
    NtlmV2Response::ClientNonce nonce;
    // Only 1 means success. On failure the challenge could still be all zeros, thus the same in
    // each response, so no message is built.
    if (RAND_bytes(nonce.challenge.data(), static_cast<int>(nonce.challenge.size())) != 1) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "getNtlmAuthenticationRequest", "No random client challenge");
        return {};
    }
    // The server checks the time against its own clock; its own time cannot be skewed.
    nonce.timestamp = challenge.timestamp().value_or(ntlmTime(std::chrono::system_clock::now()));
    std::string message = NtlmCodec::getAuthReq(domain, host, user, password, challenge, nonce);
    if (message.empty()) {
        VDC_TRACE(TGroup::TUNNEL, TLevel::WARNING, "getNtlmAuthenticationRequest",
                  "Cannot build the NTLM response (names too long or no MD4/HMAC-MD5)");
    }
    return message;
}

uint64_t NtlmUtil::ntlmTime(std::chrono::system_clock::time_point time)
{
    // Microseconds since 1970; times 10 below gives ticks of 100 ns.
    const auto sinceUnixEpoch = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch());
    // One second after the start of 1970 gives 116444736010000000. A time before 1970 has a
    // negative count, but the unsigned sum wraps back to the right value.
    return EPOCH_DIFFERENCE * TICKS_PER_SECOND + static_cast<uint64_t>(sinceUnixEpoch.count()) * 10;
}
