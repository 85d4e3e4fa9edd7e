/*
 * Checks that hex() gives lower-case hex tokens of exactly the asked length, and that 8000 tokens
 * made on four threads all differ.
 */
#include "sipstack/RandomToken.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

using sipstack::RandomToken;

TEST(RandomTokenTest, LowerCaseHexOfTheAskedLength)
{
    // 15 is the odd case, since two hex digits make up a byte.
    for (const std::size_t length : {1u, 8u, 15u, 32u}) {
        const std::string token = RandomToken::hex(length);
        EXPECT_EQ(token.size(), length);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    }
}

// Tokens from several threads (each with its own buffer of the kernel's bytes) never repeat.
TEST(RandomTokenTest, ThreadsNeverShareTokens)
{
    std::vector<std::vector<std::string>> made(4);
    std::vector<std::thread> threads;
    // Each thread fills its own vector, so no lock is needed; the joins come before the vectors
    // are read.
    for (auto& tokens : made) {
        threads.emplace_back([&tokens] {
            for (int i = 0; i < 2000; ++i)
                tokens.push_back(RandomToken::hex(16));
        });
    }
    for (std::thread& t : threads)
        t.join();
    std::set<std::string> distinct;
    for (const auto& tokens : made)
        distinct.insert(tokens.begin(), tokens.end());
    // Sixteen hex digits are 64 bits, so a repeat by chance is next to impossible.
    EXPECT_EQ(distinct.size(), 4u * 2000u);
}
