#pragma once

#include <optional>
#include <string>

namespace tunnelpeer {

// The fields of an NTLM authenticate (type 3) message as a proxy reads them, decoded here
// independently of the engine's NTLM code so that the two cannot share a fault.
struct NtlmAuthenticateMessage {
    std::string lmResponse;
    std::string ntResponse;
    // The names decoded from UTF-16LE; nullopt when a field is not valid UTF-16LE of ASCII.
    std::optional<std::string> domain;
    std::optional<std::string> user;
    std::optional<std::string> workstation;

    // nullopt unless the bytes begin with the NTLMSSP signature, say type 3, and every field
    // lies inside them.
    static std::optional<NtlmAuthenticateMessage> parse(const std::string& bytes);
    // The bytes of the last "Proxy-Authorization: NTLM <base64>" header in a request stream
    // (header name in any letter case); empty when there is none.
    static std::string lastProxyToken(const std::string& requests);
    // The NTLMv2 blob behind the 16-byte proof: signature 01 01 00 00, four reserved zero bytes,
    // then time stamp and client challenge (8 bytes each).
    bool hasNtlmV2Blob() const;
};

} // namespace tunnelpeer
