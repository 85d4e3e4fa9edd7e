/*
 * Covers the layer that supplies what the codec tests fix by hand: a new client challenge for each
 * answer, and a time taken from the server's target information or else from the local clock. The
 * values are read back out of the finished type-3 message.
 */
#include "tunnel/base/NtlmUtil.h"
#include "NtlmTestMessages.h"

#include <gtest/gtest.h>

using namespace ntlmtest;

namespace {

// The NT response's blob of a type-3 message.
std::string blobOf(const std::string& message)
{
    // 24 holds the offset of the NT response, whose first 16 bytes are the proof.
    return message.substr(readLe(message, 24, 4) + 16);
}

TEST(NtlmUtilTest, EachAnswerHasAFreshClientChallenge)
{
    const std::optional<NtlmChallenge> challenge =
        NtlmUtil::getNtlmChallenge(type2(fromHex("0123456789abcdef"), "", TARGET_INFO));
    ASSERT_TRUE(challenge.has_value());
    const std::string first = NtlmUtil::getNtlmAuthenticationRequest("corp", "mac1", "ann", "secret", *challenge);
    const std::string second = NtlmUtil::getNtlmAuthenticationRequest("corp", "mac1", "ann", "secret", *challenge);
    ASSERT_FALSE(first.empty());
    // Only the client challenge is compared. TARGET_INFO has no timestamp, so the local time in
    // the blobs could differ and hide a repeated challenge.
    EXPECT_NE(blobOf(first).substr(16, 8), blobOf(second).substr(16, 8));
}

TEST(NtlmUtilTest, BlobTimeIsTheServersOrElseTheLocalClock)
{
    NtlmChallenge withServerTime;
    withServerTime.targetInfo = le(7, 2) + le(8, 2) + le(0x89abcdef, 4) + le(0x01234567, 4) + le(0, 4);
    const std::string served = NtlmUtil::getNtlmAuthenticationRequest("corp", "mac1", "ann", "s", withServerTime);
    EXPECT_EQ(readLe(blobOf(served), 8, 4), 0x89abcdefu);
    EXPECT_EQ(readLe(blobOf(served), 12, 4), 0x01234567u);

    // The clock is read before and after the call, so the stamp must lie between the two without a
    // tolerance.
    const uint64_t before = NtlmUtil::ntlmTime(std::chrono::system_clock::now());
    const std::string local = NtlmUtil::getNtlmAuthenticationRequest("corp", "mac1", "ann", "s", NtlmChallenge{});
    const uint64_t after = NtlmUtil::ntlmTime(std::chrono::system_clock::now());
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
    const uint64_t stamp = uint64_t{readLe(blobOf(local), 12, 4)} << 32 | readLe(blobOf(local), 8, 4);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
}

TEST(NtlmUtilTest, NtlmTimeCountsFrom1601)
{
    // 1601 to 1970 is 11644473600 seconds, in steps of 100 ns; one second more adds 10000000.
    EXPECT_EQ(NtlmUtil::ntlmTime(std::chrono::system_clock::time_point{}), 116444736000000000ull);
    EXPECT_EQ(NtlmUtil::ntlmTime(std::chrono::system_clock::time_point{std::chrono::seconds(1)}),
              116444736010000000ull);
}

TEST(NtlmUtilTest, RefusedChallengeGivesNothing)
{
    EXPECT_EQ(NtlmUtil::getNtlmChallenge(std::string(31, '\0')), std::nullopt);
}

} // namespace
