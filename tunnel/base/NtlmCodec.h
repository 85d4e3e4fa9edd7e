#pragma once

#include "tunnel/base/NtlmChallenge.h"
#include "tunnel/base/NtlmV2Response.h"

#include <string>

// Builds the NTLM messages the client sends; keeps no state. The messages grow with the names;
// a message that cannot be built is returned empty.
class NtlmCodec {
public:
    // Type 1 (negotiate): host name and domain in upper case, 8-bit. Empty when a name is too long
    // for a security buffer.
    static std::string getChalReq(const std::string& domain, const std::string& host);

    // Type 3 (authenticate) with the LMv2 and NTLMv2 responses to the challenge: domain and host
    // name in upper case, the user as given, all UTF-16LE. Empty when a name is too long for a
    // security buffer or the responses cannot be computed.
    static std::string getAuthReq(const std::string& domain, const std::string& host, const std::string& user,
                                  const std::string& password, const NtlmChallenge& challenge,
                                  const NtlmV2Response::ClientNonce& nonce);
};
