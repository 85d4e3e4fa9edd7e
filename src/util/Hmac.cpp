/*
 * Computes a keyed digest through an OpenSSL MAC context: the constructor keys it, update feeds
 * data in pieces and final delivers the result. A failure in the constructor or in update drops
 * the context; later updates then do nothing and final answers 0, so one check at the end is
 * enough.
 */
#include "util/Hmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <string>

void Hmac::Deleter::operator()(evp_mac_ctx_st* context) const
{
    EVP_MAC_CTX_free(context);
}

Hmac::Hmac(const char* digest, const void* key, std::size_t keyLen)
{
    // The context keeps its own reference to the algorithm.
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr);
    context_.reset(mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr);
    EVP_MAC_free(mac);
    if (!context_) {
        return;
    }
    std::string digestName(digest);
    // Size 0 lets OpenSSL measure the string itself. The parameter only points at digestName,
    // which must live until the init call below.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName.data(), 0),
                                 OSSL_PARAM_construct_end()};
    // A null key would leave the context without one.
    const unsigned char noKey = 0;
    const unsigned char* keyBytes = key != nullptr ? static_cast<const unsigned char*>(key) : &noKey;
    if (EVP_MAC_init(context_.get(), keyBytes, key != nullptr ? keyLen : 0, params) != 1) {
        context_.reset();
    }
}

void Hmac::update(const void* data, std::size_t len)
{
    if (context_ && len > 0 && EVP_MAC_update(context_.get(), static_cast<const unsigned char*>(data), len) != 1) {
        context_.reset();
    }
}

std::size_t Hmac::final(unsigned char* result, std::size_t size)
{
    // Computed locally first, so a size mismatch leaves the caller's buffer untouched: SHA1 gives
    // 20 bytes, and asking for 16 answers 0.
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t outSize = 0;
    if (!context_ || EVP_MAC_final(context_.get(), out, &outSize, sizeof out) != 1 || outSize != size) {
        return 0;
    }
    std::copy(out, out + size, result);
    return size;
}
