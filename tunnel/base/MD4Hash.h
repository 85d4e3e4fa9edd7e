#pragma once

#include <memory>

struct ossl_lib_ctx_st;
struct ossl_provider_st;
struct evp_md_st;
struct evp_md_ctx_st;

// MD4 in init / update / final form. OpenSSL 3 keeps MD4 in its legacy provider, which is loaded
// into a library context of this object's own, so that the rest of the process keeps the default
// algorithm set.
class MD4Hash {
public:
    static constexpr unsigned int SIZE = 16;

    MD4Hash();
    ~MD4Hash();
    MD4Hash(const MD4Hash&) = delete;
    MD4Hash& operator=(const MD4Hash&) = delete;

    // 1 when a digest was started; 0 when this OpenSSL offers no MD4, and then final gives nothing.
    int init();
    void update(const char* data, unsigned int length);
    // Writes SIZE bytes and sets length to SIZE; length 0 when no digest was started.
    void final(unsigned char* digest, unsigned int* length);

private:
    struct Deleter {
        void operator()(ossl_lib_ctx_st* library) const;
        void operator()(ossl_provider_st* provider) const;
        void operator()(evp_md_st* method) const;
        void operator()(evp_md_ctx_st* context) const;
    };

    std::unique_ptr<ossl_lib_ctx_st, Deleter> library_;
    std::unique_ptr<ossl_provider_st, Deleter> provider_;
    std::unique_ptr<evp_md_st, Deleter> method_;
    std::unique_ptr<evp_md_ctx_st, Deleter> context_;
    bool started_ = false;
};
