/*
 * Checks Base64 in both directions with the RFC vectors, every byte value and input holding
 * foreign characters. Decoding reports no error: it returns the bytes completed before the first
 * character outside the alphabet.
 */
#include "util/Base64.h"

#include <gtest/gtest.h>

namespace {

std::string encode(const std::string& text)
{
    return Base64::encode(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()));
}

// RFC 4648, section 10.
TEST(Base64Test, RfcTestVectors)
{
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(encode(plain), encoded) << plain;
        EXPECT_EQ(Base64::decode(encoded), plain) << encoded;
    }
}

TEST(Base64Test, BinaryRoundTrip)
{
    // 256 bytes are 85 groups of three and one byte over, so the padded ending is covered too.
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes += static_cast<char>(i);
    }
    EXPECT_EQ(Base64::decode(encode(bytes)), bytes);
}

TEST(Base64Test, DecodingStopsQuietlyAtTheFirstForeignCharacter)
{
    EXPECT_EQ(Base64::decode("Zm9v\nYmFy"), "foo");
    EXPECT_EQ(Base64::decode("Zm9vYmFy=Zm9v"), "foobar");
    EXPECT_EQ(Base64::decode("Zm9vY"), "foo"); // a single leftover character gives nothing
    // Two leftover characters carry 12 bits, enough for one more byte, the b.
    EXPECT_EQ(Base64::decode("Zm9vYm"), "foob");
    EXPECT_EQ(Base64::decode("Zm\xe9v"), "f");
    // The explicit length keeps the NUL inside the string instead of ending it there.
    EXPECT_EQ(Base64::decode(std::string("Zm\0v", 4)), "f");
}

TEST(Base64Test, AlphabetTest)
{
    EXPECT_TRUE(Base64::is_base64('a'));
    EXPECT_TRUE(Base64::is_base64('+'));
    EXPECT_TRUE(Base64::is_base64('/'));
    EXPECT_FALSE(Base64::is_base64('='));
    EXPECT_FALSE(Base64::is_base64('-'));
}

} // namespace
