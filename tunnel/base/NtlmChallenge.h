#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What a type-2 (challenge) message gives the client: the server challenge, and the target
// information the NTLMv2 response must carry back.
struct NtlmChallenge {
    std::array<unsigned char, 8> serverChallenge{};
    uint32_t flags = 0;
    // The target information block as received (AV pairs), possibly empty.
    std::string targetInfo;

    // Nullopt, with the reason in *refusal, when the message is not a type-2 message, is shorter
    // than the fields its flags announce, or has target information pointing outside it.
    static std::optional<NtlmChallenge> parse(std::string_view message, std::string* refusal);

    // The server's time from the target information (100 ns ticks since 1601), when it sent one.
    std::optional<uint64_t> timestamp() const;
};
