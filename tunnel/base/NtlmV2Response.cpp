/*
 * Computes the NTLMv2 and LMv2 answers to a server challenge. responseKey turns user, domain and
 * password into a key; compute uses that key for the proofs over the challenges and for the
 * session base key. A failed hash or MAC travels on as nullopt, so a half-computed response is
 * never returned.
 */
#include "tunnel/base/NtlmV2Response.h"

#include "tunnel/base/MD4Hash.h"
#include "tunnel/base/NtlmText.h"
#include "util/Hmac.h"

#include <initializer_list>

namespace {

// Only a view: the array must outlive it.
std::string_view bytes(const auto& array)
{
    return std::string_view(reinterpret_cast<const char*>(array.data()), array.size());
}

// The parts are hashed as if joined, which saves building one string of them.
std::optional<NtlmV2Response::Key> hmacMd5(const NtlmV2Response::Key& key,
                                           std::initializer_list<std::string_view> parts)
{
    Hmac mac("MD5", key.data(), key.size());
    for (const std::string_view part : parts) {
        mac.update(part.data(), part.size());
    }
    NtlmV2Response::Key result;
    return mac.final(result.data(), result.size()) == result.size() ? std::optional(result) : std::nullopt;
}

std::optional<NtlmV2Response::Key> md4(std::string_view data)
{
    MD4Hash hash;
    NtlmV2Response::Key digest;
    // Stays 0 when init fails, so the size test below also catches a missing MD4.
    unsigned int length = 0;
    if (hash.init() == 1) {
        hash.update(data.data(), static_cast<unsigned int>(data.size()));
        hash.final(digest.data(), &length);
    }
    return length == digest.size() ? std::optional(digest) : std::nullopt;
}

std::string littleEndian64(uint64_t value)
{
    std::string out(8, '\0');
    for (char& byte : out) {
        byte = static_cast<char>(value & 0xff);
        value >>= 8;
    }
    return out;
}

// Response version 1, highest version 1, reserved, time, client challenge, reserved, target
// information, reserved.
std::string blob(const NtlmV2Response::ClientNonce& nonce, std::string_view targetInfo)
{
    // The fixed parts add up to 32 bytes; target information of 100 bytes makes a blob of 132.
    std::string out("\x01\x01", 2);
    out.append(6, '\0');
    out += littleEndian64(nonce.timestamp);
    out += bytes(nonce.challenge);
    out.append(4, '\0');
    out += targetInfo;
    out.append(4, '\0');
    return out;
}

} // namespace

std::optional<NtlmV2Response::Key> NtlmV2Response::responseKey(std::string_view user, std::string_view domain,
                                                               std::string_view password)
{
    const std::optional<Key> ntHash = md4(NtlmText::toUtf16Le(password));
    if (!ntHash) {
        return std::nullopt;
    }
    // Only the user is upper-cased here. The domain is hashed as passed, so the caller must pass
    // it in the letter case the message carries.
    return hmacMd5(*ntHash, {NtlmText::toUtf16Le(NtlmText::toUpper(user) + std::string(domain))});
}

std::optional<NtlmV2Response> NtlmV2Response::compute(const Key& responseKey, const Challenge& serverChallenge,
                                                      const ClientNonce& nonce, std::string_view targetInfo)
{
    const std::string temp = blob(nonce, targetInfo);
    // The proof covers exactly the bytes sent after it, so the same temp must be used in both
    // places.
    const std::optional<Key> proof = hmacMd5(responseKey, {bytes(serverChallenge), temp});
    const std::optional<Key> lmProof = hmacMd5(responseKey, {bytes(serverChallenge), bytes(nonce.challenge)});
    // Without a proof there is no session key either, so the check below need not test the proof
    // itself.
    const std::optional<Key> sessionBaseKey = proof ? hmacMd5(responseKey, {bytes(*proof)}) : std::nullopt;
    if (!lmProof || !sessionBaseKey) {
        return std::nullopt;
    }
    NtlmV2Response response;
    response.lmResponse_ = std::string(bytes(*lmProof)) + std::string(bytes(nonce.challenge));
    // The proof must stay in front: ntProofStr takes the first 16 bytes.
    response.ntResponse_ = std::string(bytes(*proof)) + temp;
    response.sessionBaseKey_ = *sessionBaseKey;
    return response;
}
