#pragma once

#include <cstddef>
#include <memory>

struct evp_mac_ctx_st;

// HMAC-MD5 in update / final form over OpenSSL's MAC context, which stays behind this class.
class HmacMd5 {
public:
    static constexpr std::size_t SIZE = 16;

    HmacMd5(const void* key, std::size_t keyLen);

    void update(const void* data, std::size_t len);
    // Writes SIZE bytes; false (and nothing written) when OpenSSL could not compute it.
    bool final(unsigned char* result);

private:
    struct Deleter {
        void operator()(evp_mac_ctx_st* context) const;
    };

    std::unique_ptr<evp_mac_ctx_st, Deleter> context_;
};
