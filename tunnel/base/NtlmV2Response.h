#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The NTLMv2 and LMv2 responses of a client to a server challenge.
class NtlmV2Response {
public:
    using Key = std::array<unsigned char, 16>;
    using Challenge = std::array<unsigned char, 8>;

    // What the client adds of its own: a fresh random challenge and its time (100 ns ticks since
    // 1601). Passed in, so that a response can be reproduced.
    struct ClientNonce {
        Challenge challenge{};
        uint64_t timestamp = 0;
    };

    // NTOWFv2 over the names as they go into the message. Nullopt when OpenSSL offers no MD4.
    static std::optional<Key> responseKey(std::string_view user, std::string_view domain, std::string_view password);

    // Nullopt when OpenSSL could not compute a MAC.
    static std::optional<NtlmV2Response> compute(const Key& responseKey, const Challenge& serverChallenge,
                                                 const ClientNonce& nonce, std::string_view targetInfo);

    // HMAC of both challenges followed by the client challenge: 24 bytes.
    const std::string& lmResponse() const { return lmResponse_; }
    // The proof followed by the blob (time, client challenge, target information).
    const std::string& ntResponse() const { return ntResponse_; }
    std::string_view ntProofStr() const { return std::string_view(ntResponse_).substr(0, 16); }
    const Key& sessionBaseKey() const { return sessionBaseKey_; }

private:
    NtlmV2Response() = default;

    std::string lmResponse_;
    std::string ntResponse_;
    Key sessionBaseKey_{};
};
