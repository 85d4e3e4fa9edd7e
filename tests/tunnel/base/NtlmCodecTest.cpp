/*
 * Checks the bytes of the type-1 and type-3 messages that NtlmCodec builds. The type-3 tests hand
 * in the challenge and the client nonce themselves, so nothing in the answer is left to chance and
 * its payloads can be compared exactly. Lengths and offsets are read back from the message, and
 * field() follows them to the payloads.
 */
#include "tunnel/base/NtlmCodec.h"
#include "NtlmTestMessages.h"

#include <gtest/gtest.h>

using namespace ntlmtest;

namespace {

TEST(NtlmCodecTest, NegotiateMessageGoldenBytes)
{
    // The domain's length and offset come first, but its payload comes last: 0x20 is 32 for MAC1
    // and 0x24 is 36 for CORP. Both names are sent in upper case.
    EXPECT_EQ(toHex(NtlmCodec::getChalReq("corp", "mac1")), "4e544c4d53535000"
                                                            "01000000"
                                                            "07b200a0"
                                                            "0400040024000000"
                                                            "0400040020000000"
                                                            "4d414331"
                                                            "434f5250");
}

TEST(NtlmCodecTest, NegotiateMessageGrowsWithLongNames)
{
    // 300 and the domain offset 332 (32 + 300) need more than one byte, so a length or offset cut
    // to 8 bits would show. A name of 70000 does not fit the 2-byte length at all and gives an
    // empty message.
    const std::string host(300, 'h');
    const std::string message = NtlmCodec::getChalReq("corp", host);
    ASSERT_EQ(message.size(), 32u + 300 + 4);
    EXPECT_EQ(readLe(message, 16, 2), 4u);
    EXPECT_EQ(readLe(message, 20, 4), 332u);
    EXPECT_EQ(message.substr(332), "CORP");
    EXPECT_EQ(NtlmCodec::getChalReq("corp", std::string(70000, 'h')), "");
}

// One security buffer of a message, checked to lie inside it.
std::string field(const std::string& message, std::size_t at)
{
    // Length at +0, the same length again at +2, offset at +4. A buffer that runs past the end
    // fails the test and gives an empty string, since substr would throw for an offset beyond the
    // message.
    const std::size_t length = readLe(message, at, 2);
    EXPECT_EQ(readLe(message, at + 2, 2), length) << "at " << at;
    const std::size_t offset = readLe(message, at + 4, 4);
    EXPECT_LE(offset + length, message.size()) << "at " << at;
    return offset + length <= message.size() ? message.substr(offset, length) : "";
}

TEST(NtlmCodecTest, AuthenticateMessageCarriesTheResponses)
{
    NtlmChallenge challenge;
    const std::string serverChallenge = fromHex("0123456789abcdef");
    std::copy(serverChallenge.begin(), serverChallenge.end(), challenge.serverChallenge.begin());
    challenge.targetInfo = TARGET_INFO;
    NtlmV2Response::ClientNonce nonce;
    nonce.challenge.fill(0xaa);
    nonce.timestamp = 0x0123456789abcdefull;

    const std::string message = NtlmCodec::getAuthReq("corp", "mac1", "ann", "secret", challenge, nonce);
    // Proof 16, fixed part of the blob 28, target information 36 and 4 closing zeros: 84. The
    // whole message is then 194 bytes.
    const std::size_t ntSize = 16 + 28 + TARGET_INFO.size() + 4;
    ASSERT_EQ(message.size(), 64u + 8 + 6 + 8 + 24 + ntSize);
    EXPECT_EQ(message.substr(0, 12), std::string("NTLMSSP\0\3\0\0\0", 12));
    EXPECT_EQ(readLe(message, 60, 4), 0x00008205u);

    // Payloads in the order domain, user, host, LM, NT, each right after the one before.
    const std::size_t order[] = {28, 36, 44, 12, 20};
    // The offsets come out as 64, 72, 78, 86 and 110, and the NT response ends at 194.
    std::size_t expectedOffset = 64;
    for (const std::size_t at : order) {
        EXPECT_EQ(readLe(message, at + 4, 4), expectedOffset) << "at " << at;
        expectedOffset += readLe(message, at, 2);
    }
    // The buffer at 52 is empty, yet its offset still points to the end of the message.
    EXPECT_EQ(readLe(message, 52, 2), 0u);
    EXPECT_EQ(readLe(message, 56, 4), message.size());

    EXPECT_EQ(field(message, 28), std::string("C\0O\0R\0P\0", 8));
    EXPECT_EQ(field(message, 36), std::string("a\0n\0n\0", 6));
    // The zero before the digit is written as \000, because \01 would be read as one character
    // with value 1.
    EXPECT_EQ(field(message, 44), std::string("M\0A\0C\0001\0", 8));

    const std::string lm = field(message, 12);
    ASSERT_EQ(lm.size(), 24u);
    EXPECT_EQ(lm.substr(16), std::string(8, '\xaa'));

    const std::string nt = field(message, 20);
    ASSERT_EQ(nt.size(), ntSize);
    // The blob follows the 16-byte proof. Its time is read in two halves because readLe returns 32
    // bits.
    const std::string blob = nt.substr(16);
    EXPECT_EQ(toHex(blob.substr(0, 8)), "0101000000000000");
    EXPECT_EQ(readLe(blob, 8, 4), 0x89abcdefu);
    EXPECT_EQ(readLe(blob, 12, 4), 0x01234567u);
    EXPECT_EQ(blob.substr(16, 8), std::string(8, '\xaa'));
    EXPECT_EQ(blob.substr(24, 4), std::string(4, '\0'));
    EXPECT_EQ(blob.substr(28, TARGET_INFO.size()), TARGET_INFO);
    EXPECT_EQ(blob.substr(28 + TARGET_INFO.size()), std::string(4, '\0'));
}

TEST(NtlmCodecTest, ProofDependsOnTheNamesAsSent)
{
    NtlmChallenge challenge;
    challenge.targetInfo = TARGET_INFO;
    // One nonce for all three answers, so that a difference between them can come only from the
    // names or the password.
    const NtlmV2Response::ClientNonce nonce;
    // The domain goes out in upper case, so its case given here must not change the proof.
    const std::string lower = NtlmCodec::getAuthReq("corp", "mac1", "ann", "secret", challenge, nonce);
    const std::string upper = NtlmCodec::getAuthReq("CORP", "mac1", "ann", "secret", challenge, nonce);
    const std::string otherPassword = NtlmCodec::getAuthReq("corp", "mac1", "ann", "Secret", challenge, nonce);
    EXPECT_EQ(field(lower, 20), field(upper, 20));
    EXPECT_NE(field(lower, 20), field(otherPassword, 20));
}

} // namespace
