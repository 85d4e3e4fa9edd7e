#pragma once

#include <cstdint>

// Digest state of RFC 1321: four state words, the bit count and the pending input block.
struct MD5Context {
    uint32_t buf[4];
    uint32_t bits[2];
    unsigned char in[64];
};

// The MD5 message digest (RFC 1321) in init / update / final form.
class MD5 {
public:
    MD5() = default;
    ~MD5() = default;

    static void MD5Init(MD5Context* ctx);
    static void MD5Update(MD5Context* ctx, const unsigned char* data, unsigned len);
    static void MD5Final(unsigned char digest[16], MD5Context* ctx);
    static void MD5Transform(uint32_t buf[4], const uint32_t in[16]);
    // Converts words between little-endian storage and host order; nothing to do on x86.
    static void byteReverse(unsigned char* data, unsigned words);
};
