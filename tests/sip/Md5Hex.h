#pragma once

#include <openssl/evp.h>

#include <cstdio>
#include <string>

namespace siptest {

// The MD5 digest of the text in lowercase hex, as the proxy's own branches carry it; made with
// OpenSSL, not with the engine's own digest.
inline std::string md5Hex(const std::string& text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

} // namespace siptest
