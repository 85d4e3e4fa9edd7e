/*
 * Parses type-2 messages into challenge, flags and target information, and looks up a timestamp in
 * that information. The parsing tests start from one valid message and overwrite or cut parts of
 * it, so that a result can be put down to the part changed. A refused message must give both
 * nullopt and a reason. The timestamp test sets targetInfo directly and does without a message.
 */
#include "tunnel/base/NtlmChallenge.h"
#include "NtlmTestMessages.h"

#include <gtest/gtest.h>

using namespace ntlmtest;

namespace {

const std::string CHALLENGE = fromHex("0123456789abcdef");
const std::string TARGET_NAME("D\0o\0m\0", 6);

// Replaces as many bytes as it inserts, so the message keeps its length and its other offsets
// still hold. It works on a copy, which leaves the valid message intact for the next case.
std::string withField(std::string message, std::size_t at, const std::string& bytes)
{
    return message.replace(at, bytes.size(), bytes);
}

TEST(NtlmChallengeTest, ReadsChallengeFlagsAndTargetInfo)
{
    std::string refusal;
    const std::optional<NtlmChallenge> challenge =
        NtlmChallenge::parse(type2(CHALLENGE, TARGET_NAME, TARGET_INFO), &refusal);
    ASSERT_TRUE(challenge.has_value()) << refusal;
    EXPECT_EQ(std::string(challenge->serverChallenge.begin(), challenge->serverChallenge.end()), CHALLENGE);
    EXPECT_EQ(challenge->flags, 0x00890205u);
    EXPECT_EQ(challenge->targetInfo, TARGET_INFO);
    EXPECT_EQ(challenge->timestamp(), std::nullopt);
}

TEST(NtlmChallengeTest, RefusesMalformedMessages)
{
    // 48 fixed bytes, 6 of target name and 36 of target information make 90, with the information
    // at offset 54. A length of 37 therefore ends at 91, one past the end. Offset 0xffffffff plus
    // 36 wraps to 35 in 32 bits, which would seem to lie inside.
    const std::string valid = type2(CHALLENGE, TARGET_NAME, TARGET_INFO);
    const struct {
        const char* name;
        std::string message;
    } cases[] = {
        {"empty", ""},
        {"only up to the challenge", valid.substr(0, 32)},
        {"one byte short of the fixed fields", valid.substr(0, 47)},
        {"wrong signature", withField(valid, 0, "NTLMSSX")},
        {"type 3", withField(valid, 8, le(3, 4))},
        {"target info one byte past the end", withField(valid, 40, le(TARGET_INFO.size() + 1, 2))},
        {"target info offset past the end", withField(valid, 44, le(valid.size() + 1, 4))},
        {"target info offset wraps", withField(valid, 44, le(0xffffffff, 4))},
        {"payloads cut off", valid.substr(0, valid.size() - 1)},
    };
    for (const auto& c : cases) {
        std::string refusal;
        EXPECT_EQ(NtlmChallenge::parse(c.message, &refusal), std::nullopt) << c.name;
        EXPECT_FALSE(refusal.empty()) << c.name;
    }
}

// The target name is not used; target information is read only where the flags announce it.
TEST(NtlmChallengeTest, ReadsMessagesWithoutTargetInformationOrWithAnUnsetTargetName)
{
    const std::string valid = type2(CHALLENGE, TARGET_NAME, TARGET_INFO);
    // Clears flag 0x00800000, which announces target information. Without it a message may end at
    // byte 32, a length refused above while the flag is set. In the last case bytes 40 to 47 are
    // text, so they must not be read as a length and an offset.
    const std::string withoutTargetInfo = withField(valid, 20, le(0x00090205, 4));
    const struct {
        const char* name;
        std::string message;
        std::string targetInfo;
    } cases[] = {
        {"target name past the end", withField(valid, 12, le(valid.size(), 2)), TARGET_INFO},
        {"target name offset never set", withField(valid, 16, le(0xaaaaaaae, 4)), TARGET_INFO},
        {"older form ending after the challenge", withoutTargetInfo.substr(0, 32), ""},
        {"older form with a context and a bare target name",
         withField(withoutTargetInfo.substr(0, 40), 16, le(0xaaaaaaae, 4)) + "WORKGROUP", ""},
    };
    for (const auto& c : cases) {
        std::string refusal;
        const std::optional<NtlmChallenge> challenge = NtlmChallenge::parse(c.message, &refusal);
        ASSERT_TRUE(challenge.has_value()) << c.name << ": " << refusal;
        EXPECT_EQ(std::string(challenge->serverChallenge.begin(), challenge->serverChallenge.end()), CHALLENGE)
            << c.name;
        EXPECT_EQ(challenge->targetInfo, c.targetInfo) << c.name;
    }
}

TEST(NtlmChallengeTest, TimestampFromTargetInfo)
{
    // Low half first, so the value is 0x0123456789abcdef. The first case cuts the 4-byte end
    // marker off TARGET_INFO to keep pair 7 in the list; the second leaves it in, which hides the
    // pair.
    const std::string stamp = le(0x89abcdef, 4) + le(0x01234567, 4);
    const struct {
        const char* name;
        std::string targetInfo;
        std::optional<uint64_t> expected;
    } cases[] = {
        {"after other pairs", TARGET_INFO.substr(0, 32) + le(7, 2) + le(8, 2) + stamp + le(0, 4),
         0x0123456789abcdefull},
        {"after the end of the list", TARGET_INFO + le(7, 2) + le(8, 2) + stamp, std::nullopt},
        {"value cut off", le(7, 2) + le(8, 2) + stamp.substr(0, 7), std::nullopt},
        {"pair longer than the block", le(2, 2) + le(0xffff, 2) + le(7, 2) + le(8, 2) + stamp, std::nullopt},
        {"wrong length", le(7, 2) + le(4, 2) + stamp.substr(0, 4) + le(0, 4), std::nullopt},
    };
    for (const auto& c : cases) {
        NtlmChallenge challenge;
        challenge.targetInfo = c.targetInfo;
        EXPECT_EQ(challenge.timestamp(), c.expected) << c.name;
    }
}

} // namespace
