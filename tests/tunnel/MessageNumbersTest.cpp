/*
 * Checks the order in which message numbers are handed out: up by one to 65535, then on from 1.
 * The shared engine counter is held to the same rule.
 */
#include "tunnel/MessageNumbers.h"
#include "tunnel/TunnelMsgUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

std::vector<int> take(MessageNumbers& numbers, int count)
{
    std::vector<int> taken;
    for (int i = 0; i < count; ++i)
        taken.push_back(numbers.next());
    return taken;
}

TEST(MessageNumbersTest, StartAt200)
{
    MessageNumbers numbers;
    EXPECT_EQ(take(numbers, 3), (std::vector<int>{200, 201, 202}));
}

TEST(MessageNumbersTest, After65535TheNextIsOneAndNumberingGoesOn)
{
    MessageNumbers numbers(65534);
    EXPECT_EQ(take(numbers, 5), (std::vector<int>{65534, 65535, 1, 2, 3}));
}

TEST(MessageNumbersTest, AfterTheFirstWrapTheLowNumbersAreUsedAndZeroNever)
{
    MessageNumbers numbers(65535);
    // One number before the wrap and a whole round of 65535 after it, so index i holds i from 1 on
    // and the last entry is 65535 again.
    const std::vector<int> wrapped = take(numbers, 65536);
    EXPECT_EQ(wrapped.front(), 65535);
    EXPECT_EQ(wrapped[1], 1);
    EXPECT_EQ(wrapped[199], 199);
    EXPECT_EQ(wrapped.back(), 65535);
    EXPECT_EQ(std::count(wrapped.begin(), wrapped.end(), 0), 0);
}

TEST(MessageNumbersTest, TheEngineCounterHandsOutConsecutiveNumbers)
{
    const int first = TunnelMsgUtil::getNextMsgNo();
    const int second = TunnelMsgUtil::getNextMsgNo();
    EXPECT_GE(first, 1);
    // The counter is shared by the process, so its start is unknown here and just the step can be
    // checked.
    EXPECT_EQ(second, first == MessageNumbers::LAST ? 1 : first + 1);
}

} // namespace
