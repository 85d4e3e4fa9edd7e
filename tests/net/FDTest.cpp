#include "net/FD.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<int> members(FD& s)
{
    std::vector<int> out;
    for (int h = s.first(); h != -1; h = s.next())
        out.push_back(h);
    return out;
}

TEST(FDTest, HandlesAbove1023AreOutsideTheSet)
{
    FD s;
    EXPECT_FALSE(s.set(1024));
    EXPECT_FALSE(s.isSet(1024));
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.maxHandle(), -1);
    EXPECT_TRUE(s.set(1023));
    EXPECT_EQ(s.maxHandle(), 1023);
}

TEST(FDTest, IteratesInAscendingOrderAndRestarts)
{
    FD s;
    s.set(700);
    s.set(3);
    EXPECT_EQ(members(s), (std::vector<int>{3, 700}));
    EXPECT_EQ(s.next(), -1);
    EXPECT_EQ(s.first(), 3);
    s.set(0);
    s.set(63);
    s.set(64);
    EXPECT_EQ(members(s), (std::vector<int>{0, 3, 63, 64, 700}));
}

TEST(FDTest, SetAlgebra)
{
    FD a, b;
    a.set(5);
    a.set(9);
    b.set(9);
    b.set(11);
    EXPECT_TRUE(a.hasCommon(b));
    a.sub(b);
    EXPECT_EQ(members(a), std::vector<int>{5});
    EXPECT_FALSE(a.hasCommon(b));
    a.add(b);
    EXPECT_EQ(members(a), (std::vector<int>{5, 9, 11}));
    a.clr(9);
    EXPECT_FALSE(a.isSet(9));
    a.zero();
    EXPECT_TRUE(a.empty());
}

} // namespace
