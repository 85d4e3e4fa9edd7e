/*
 * Computes MD5 digests over input that may arrive in pieces. Call MD5Init, then MD5Update as often
 * as needed, then MD5Final; the context carries the four state words, the bit count and the
 * unfinished block between calls. Full 64-byte blocks are mixed into the state by MD5Transform,
 * and MD5Final adds the padding and length before it writes the digest. Nothing is locked, so one
 * context must not be used by two threads at once.
 */
#include "util/MD5.h"

#include <bit>
#include <cstring>

namespace {

// Bitwise choice without a branch: where a bit of x is 1 the result takes y, elsewhere z.
constexpr uint32_t F1(uint32_t x, uint32_t y, uint32_t z)
{
    return z ^ (x & (y ^ z));
}
// The same choice with z as selector: x where z is 1, otherwise y.
constexpr uint32_t F2(uint32_t x, uint32_t y, uint32_t z)
{
    return F1(z, x, y);
}
constexpr uint32_t F3(uint32_t x, uint32_t y, uint32_t z)
{
    return x ^ y ^ z;
}
constexpr uint32_t F4(uint32_t x, uint32_t y, uint32_t z)
{
    return y ^ (x | ~z);
}

// Computes w = x + rotl(w + F(x, y, z) + data, s). Additions wrap modulo 2^32, which unsigned
// arithmetic guarantees and the algorithm relies on.
template <uint32_t (*F)(uint32_t, uint32_t, uint32_t)>
void step(uint32_t& w, uint32_t x, uint32_t y, uint32_t z, uint32_t data, int s)
{
    w += F(x, y, z) + data;
    w = std::rotl(w, s);
    w += x;
}

// Consumes the full block in ctx->in, which is left byte-swapped on a big-endian host. The copy
// into words gives MD5Transform properly aligned uint32_t values.
void transformBlock(MD5Context* ctx)
{
    uint32_t words[16];
    MD5::byteReverse(ctx->in, 16);
    std::memcpy(words, ctx->in, sizeof words);
    MD5::MD5Transform(ctx->buf, words);
}

} // namespace

void MD5::byteReverse(unsigned char* data, unsigned words)
{
    if constexpr (std::endian::native == std::endian::little) {
        (void)data;
        (void)words;
    } else {
        // Bytes 01 02 03 04 become the value 0x04030201, since MD5 reads its words low byte first.
        // A second pass restores the bytes.
        for (unsigned i = 0; i < words; ++i, data += 4) {
            const uint32_t t = static_cast<uint32_t>(data[3]) << 24 | static_cast<uint32_t>(data[2]) << 16 |
                               static_cast<uint32_t>(data[1]) << 8 | data[0];
            std::memcpy(data, &t, 4);
        }
    }
}

// Needed before each new message, also when a context is reused, because MD5Final wipes it.
void MD5::MD5Init(MD5Context* ctx)
{
    ctx->buf[0] = 0x67452301;
    ctx->buf[1] = 0xefcdab89;
    ctx->buf[2] = 0x98badcfe;
    ctx->buf[3] = 0x10325476;
    ctx->bits[0] = 0;
    ctx->bits[1] = 0;
    std::memset(ctx->in, 0, sizeof ctx->in);
}

void MD5::MD5Update(MD5Context* ctx, const unsigned char* data, unsigned len)
{
    uint32_t t = ctx->bits[0];
    ctx->bits[0] = t + (static_cast<uint32_t>(len) << 3);
    // A sum smaller than the old low word means it wrapped, so one is carried into the high word.
    if (ctx->bits[0] < t) {
        ctx->bits[1]++;
    }
    // These are the bits that the shift by 3 pushed out: a len of 0x20000000 adds 0 to the low
    // word and 1 here.
    ctx->bits[1] += len >> 29;

    // The fill level is derived from the old bit count: after 70 bytes t is 560, and 70 & 63
    // leaves 6 bytes waiting.
    unsigned used = (t >> 3) & 0x3f;
    if (used != 0) {
        const unsigned room = 64 - used;
        if (len < room) {
            std::memcpy(ctx->in + used, data, len);
            return;
        }
        std::memcpy(ctx->in + used, data, room);
        transformBlock(ctx);
        data += room;
        len -= room;
    }
    while (len >= 64) {
        std::memcpy(ctx->in, data, 64);
        transformBlock(ctx);
        data += 64;
        len -= 64;
    }
    // The remainder, 0 to 63 bytes, waits at the start of ctx->in for the next update or MD5Final.
    std::memcpy(ctx->in, data, len);
}

void MD5::MD5Final(unsigned char digest[16], MD5Context* ctx)
{
    unsigned used = (ctx->bits[0] >> 3) & 0x3f;
    unsigned char* p = ctx->in + used;
    *p++ = 0x80;
    // Bytes left after the 0x80 marker. The length needs 8 of them: with 55 bytes used it just
    // fits, with 56 only 7 remain, so this block is padded out and a second one carries the
    // length.
    unsigned room = 64 - 1 - used;
    if (room < 8) {
        std::memset(p, 0, room);
        transformBlock(ctx);
        std::memset(ctx->in, 0, 56);
    } else {
        std::memset(p, 0, room - 8);
    }
    // Only the first 56 bytes are swapped, because the two count words copied in next are already
    // in host order.
    MD5::byteReverse(ctx->in, 14);
    // Low word first, as MD5 stores the 64-bit length.
    std::memcpy(ctx->in + 56, &ctx->bits[0], 4);
    std::memcpy(ctx->in + 60, &ctx->bits[1], 4);
    uint32_t words[16];
    std::memcpy(words, ctx->in, sizeof words);
    MD5Transform(ctx->buf, words);
    // Puts the state words in low-byte-first order, so the digest is the same on every host.
    byteReverse(reinterpret_cast<unsigned char*>(ctx->buf), 4);
    std::memcpy(digest, ctx->buf, 16);
    std::memset(ctx, 0, sizeof *ctx); // the state may hold secret input
}

// Mixes one block of 16 host-order words into buf through four rounds of 16 steps. The variables
// shift by one place per call, so each step updates a different one, in the order a, d, c, b.
void MD5::MD5Transform(uint32_t buf[4], const uint32_t in[16])
{
    uint32_t a = buf[0];
    uint32_t b = buf[1];
    uint32_t c = buf[2];
    uint32_t d = buf[3];

    step<F1>(a, b, c, d, in[0] + 0xd76aa478, 7);
    step<F1>(d, a, b, c, in[1] + 0xe8c7b756, 12);
    step<F1>(c, d, a, b, in[2] + 0x242070db, 17);
    step<F1>(b, c, d, a, in[3] + 0xc1bdceee, 22);
    step<F1>(a, b, c, d, in[4] + 0xf57c0faf, 7);
    step<F1>(d, a, b, c, in[5] + 0x4787c62a, 12);
    step<F1>(c, d, a, b, in[6] + 0xa8304613, 17);
    step<F1>(b, c, d, a, in[7] + 0xfd469501, 22);
    step<F1>(a, b, c, d, in[8] + 0x698098d8, 7);
    step<F1>(d, a, b, c, in[9] + 0x8b44f7af, 12);
    step<F1>(c, d, a, b, in[10] + 0xffff5bb1, 17);
    step<F1>(b, c, d, a, in[11] + 0x895cd7be, 22);
    step<F1>(a, b, c, d, in[12] + 0x6b901122, 7);
    step<F1>(d, a, b, c, in[13] + 0xfd987193, 12);
    step<F1>(c, d, a, b, in[14] + 0xa679438e, 17);
    step<F1>(b, c, d, a, in[15] + 0x49b40821, 22);

    // The word index now advances by 5 modulo 16: 1, 6, 11, 0.
    step<F2>(a, b, c, d, in[1] + 0xf61e2562, 5);
    step<F2>(d, a, b, c, in[6] + 0xc040b340, 9);
    step<F2>(c, d, a, b, in[11] + 0x265e5a51, 14);
    step<F2>(b, c, d, a, in[0] + 0xe9b6c7aa, 20);
    step<F2>(a, b, c, d, in[5] + 0xd62f105d, 5);
    step<F2>(d, a, b, c, in[10] + 0x02441453, 9);
    step<F2>(c, d, a, b, in[15] + 0xd8a1e681, 14);
    step<F2>(b, c, d, a, in[4] + 0xe7d3fbc8, 20);
    step<F2>(a, b, c, d, in[9] + 0x21e1cde6, 5);
    step<F2>(d, a, b, c, in[14] + 0xc33707d6, 9);
    step<F2>(c, d, a, b, in[3] + 0xf4d50d87, 14);
    step<F2>(b, c, d, a, in[8] + 0x455a14ed, 20);
    step<F2>(a, b, c, d, in[13] + 0xa9e3e905, 5);
    step<F2>(d, a, b, c, in[2] + 0xfcefa3f8, 9);
    step<F2>(c, d, a, b, in[7] + 0x676f02d9, 14);
    step<F2>(b, c, d, a, in[12] + 0x8d2a4c8a, 20);

    // Here it starts at 5 and advances by 3.
    step<F3>(a, b, c, d, in[5] + 0xfffa3942, 4);
    step<F3>(d, a, b, c, in[8] + 0x8771f681, 11);
    step<F3>(c, d, a, b, in[11] + 0x6d9d6122, 16);
    step<F3>(b, c, d, a, in[14] + 0xfde5380c, 23);
    step<F3>(a, b, c, d, in[1] + 0xa4beea44, 4);
    step<F3>(d, a, b, c, in[4] + 0x4bdecfa9, 11);
    step<F3>(c, d, a, b, in[7] + 0xf6bb4b60, 16);
    step<F3>(b, c, d, a, in[10] + 0xbebfbc70, 23);
    step<F3>(a, b, c, d, in[13] + 0x289b7ec6, 4);
    step<F3>(d, a, b, c, in[0] + 0xeaa127fa, 11);
    step<F3>(c, d, a, b, in[3] + 0xd4ef3085, 16);
    step<F3>(b, c, d, a, in[6] + 0x04881d05, 23);
    step<F3>(a, b, c, d, in[9] + 0xd9d4d039, 4);
    step<F3>(d, a, b, c, in[12] + 0xe6db99e5, 11);
    step<F3>(c, d, a, b, in[15] + 0x1fa27cf8, 16);
    step<F3>(b, c, d, a, in[2] + 0xc4ac5665, 23);

    // Here it starts at 0 and advances by 7, so each round still uses every word once.
    step<F4>(a, b, c, d, in[0] + 0xf4292244, 6);
    step<F4>(d, a, b, c, in[7] + 0x432aff97, 10);
    step<F4>(c, d, a, b, in[14] + 0xab9423a7, 15);
    step<F4>(b, c, d, a, in[5] + 0xfc93a039, 21);
    step<F4>(a, b, c, d, in[12] + 0x655b59c3, 6);
    step<F4>(d, a, b, c, in[3] + 0x8f0ccc92, 10);
    step<F4>(c, d, a, b, in[10] + 0xffeff47d, 15);
    step<F4>(b, c, d, a, in[1] + 0x85845dd1, 21);
    step<F4>(a, b, c, d, in[8] + 0x6fa87e4f, 6);
    step<F4>(d, a, b, c, in[15] + 0xfe2ce6e0, 10);
    step<F4>(c, d, a, b, in[6] + 0xa3014314, 15);
    step<F4>(b, c, d, a, in[13] + 0x4e0811a1, 21);
    step<F4>(a, b, c, d, in[4] + 0xf7537e82, 6);
    step<F4>(d, a, b, c, in[11] + 0xbd3af235, 10);
    step<F4>(c, d, a, b, in[2] + 0x2ad7d2bb, 15);
    step<F4>(b, c, d, a, in[9] + 0xeb86d391, 21);

    // Adding to the previous state, not replacing it, chains this block to those before it.
    buf[0] += a;
    buf[1] += b;
    buf[2] += c;
    buf[3] += d;
}
