/*
 * Computes MD4 digests through OpenSSL. In the constructor each step runs only if the one before
 * succeeded, so a null context_ stands for a failure anywhere in the chain. init tests for that,
 * and started_ then tells update and final whether a digest is running.
 */
#include "tunnel/base/MD4Hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

void MD4Hash::Deleter::operator()(ossl_lib_ctx_st* library) const
{
    OSSL_LIB_CTX_free(library);
}

void MD4Hash::Deleter::operator()(ossl_provider_st* provider) const
{
    OSSL_PROVIDER_unload(provider);
}

void MD4Hash::Deleter::operator()(evp_md_st* method) const
{
    EVP_MD_free(method);
}

void MD4Hash::Deleter::operator()(evp_md_ctx_st* context) const
{
    EVP_MD_CTX_free(context);
}

MD4Hash::MD4Hash() : library_(OSSL_LIB_CTX_new())
{
    if (!library_) {
        return;
    }
    provider_.reset(OSSL_PROVIDER_load(library_.get(), "legacy"));
    if (!provider_) {
        return;
    }
    method_.reset(EVP_MD_fetch(library_.get(), "MD4", nullptr));
    if (method_) {
        context_.reset(EVP_MD_CTX_new());
    }
}

// Members go in reverse order of declaration, so the library context outlives the provider and the
// method taken from it.
MD4Hash::~MD4Hash() = default;

int MD4Hash::init()
{
    started_ = context_ && EVP_DigestInit_ex2(context_.get(), method_.get(), nullptr) == 1;
    return started_ ? 1 : 0;
}

void MD4Hash::update(const char* data, unsigned int length)
{
    if (started_ && length > 0) {
        // After a failed update, final gives length 0 rather than a digest of part of the data.
        started_ = EVP_DigestUpdate(context_.get(), data, length) == 1;
    }
}

void MD4Hash::final(unsigned char* digest, unsigned int* length)
{
    *length = 0;
    if (started_ && EVP_DigestFinal_ex(context_.get(), digest, length) != 1) {
        *length = 0;
    }
    started_ = false;
}
