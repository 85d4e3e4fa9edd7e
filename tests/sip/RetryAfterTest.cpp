#include "sip/call/RetryAfter.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>

// Every random number gives 0 to 10 seconds, and the whole of that range is used.
TEST(RetryAfter, SpreadsOverZeroToTenSeconds)
{
    std::set<unsigned> seen;
    for (int random = 0; random < 1000; ++random) {
        const unsigned seconds = RetryAfter::seconds(random);
        EXPECT_LE(seconds, 10u) << random;
        seen.insert(seconds);
    }
    for (const int random : {INT_MAX, INT_MAX - 1, INT_MIN, -1}) {
        EXPECT_LE(RetryAfter::seconds(random), 10u) << random;
    }
    EXPECT_EQ(seen.size(), 11u);
}
