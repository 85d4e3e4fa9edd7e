#pragma once

#include <cstddef>
#include <memory>

struct evp_mac_ctx_st;

// HMAC-SHA1 in update / final form over OpenSSL's MAC context, which stays behind this class.
class HmacSha1 {
public:
    static constexpr std::size_t SIZE = 20;

    // An empty key is a valid key.
    HmacSha1(const void* key, std::size_t keyLen);

    void update(const void* data, std::size_t len);
    // Writes SIZE bytes; a result of any other size is a broken invariant and ends the process.
    void final(unsigned char* result);

private:
    struct Deleter {
        void operator()(evp_mac_ctx_st* context) const;
    };

    std::unique_ptr<evp_mac_ctx_st, Deleter> context_;
};
