#pragma once

#include "tunnel/base/NtlmChallenge.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The NTLM steps of the proxy authentication: the type-1 request, the challenge out of the
// proxy's type-2 answer, and the type-3 answer to it (NTLMv2 and LMv2).
class NtlmUtil {
public:
    static const char* const CLASSNAME;

    // Empty when the names are too long for the message.
    static std::string getNtlmChallengeRequest(const std::string& domain, const std::string& host);

    // The decoded type-2 message; nullopt (the reason logged) when it is refused.
    static std::optional<NtlmChallenge> getNtlmChallenge(std::string_view type2);

    // With a fresh random client challenge, and the server's time when the challenge carries one,
    // else the local clock. Empty (the reason logged) when it cannot be built.
    static std::string getNtlmAuthenticationRequest(const std::string& domain, const std::string& host,
                                                    const std::string& user, const std::string& password,
                                                    const NtlmChallenge& challenge);

    // 100 ns ticks since 1601-01-01, the time form of NTLM.
    static uint64_t ntlmTime(std::chrono::system_clock::time_point time);
};
