/*
 * Checks the MD5 wrapper against known digests. Each case goes through one helper that runs init,
 * a series of updates and final on a fresh context, then turns the 16 raw bytes into hex for
 * comparison. Because the helper takes the piece size as a parameter, the same text can be hashed
 * whole or in fragments, and the digest must not depend on the split.
 */
#include "util/MD5.h"
#include "util/StringUtil.h"

#include <gtest/gtest.h>

namespace {

std::string md5Hex(const std::string& text, size_t chunk)
{
    MD5Context ctx;
    MD5::MD5Init(&ctx);
    // Empty text never enters the loop, so its digest comes from init followed directly by final.
    for (size_t at = 0; at < text.size(); at += chunk) {
        const std::string part = text.substr(at, chunk);
        MD5::MD5Update(&ctx, reinterpret_cast<const unsigned char*>(part.data()), static_cast<unsigned>(part.size()));
    }
    unsigned char digest[16];
    MD5::MD5Final(digest, &ctx);
    return StringUtil::toHexString(digest, 16);
}

// RFC 1321, appendix A.5, fed in one piece and in awkward chunk sizes across block borders.
TEST(MD5Test, RfcTestSuite)
{
    const std::pair<std::string, std::string> suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : suite) {
        // With 63, the 80-byte text arrives as 63 and 17 bytes, so the second update straddles the
        // 64-byte block border.
        for (size_t chunk : {size_t{1000}, size_t{1}, size_t{7}, size_t{63}}) {
            EXPECT_EQ(md5Hex(text, chunk), digest) << '"' << text << "\" in chunks of " << chunk;
        }
    }
}

TEST(MD5Test, PaddingBordersAroundOneBlock)
{
    // 55, 56 and 64 bytes put the length field into the first or a second block.
    EXPECT_EQ(md5Hex(std::string(55, 'a'), 100), "ef1772b6dff9a122358552954ad0df65");
    // Padding needs one marker byte and eight length bytes: 55 + 9 fills 64 exactly, while 56 + 9
    // is 65 and spills over.
    EXPECT_EQ(md5Hex(std::string(56, 'a'), 100), "3b0c8ac703f828b04c6c197006d17218");
    EXPECT_EQ(md5Hex(std::string(64, 'a'), 100), "014842d480b571495a4a0363793f7367");
}

} // namespace
