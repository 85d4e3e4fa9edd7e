#pragma once

#include <cstddef>
#include <memory>

struct evp_mac_ctx_st;

// An HMAC in update / final form over OpenSSL's MAC context, which stays behind this class. The
// digest is named as OpenSSL names it ("SHA1", "MD5").
class Hmac {
public:
    // An empty or null key is a valid key.
    Hmac(const char* digest, const void* key, std::size_t keyLen);

    void update(const void* data, std::size_t len);
    // Writes the result when it is exactly `size` bytes and answers how many were written: 0 when
    // OpenSSL could not compute it or its size differs.
    std::size_t final(unsigned char* result, std::size_t size);

private:
    struct Deleter {
        void operator()(evp_mac_ctx_st* context) const;
    };

    std::unique_ptr<evp_mac_ctx_st, Deleter> context_;
};
