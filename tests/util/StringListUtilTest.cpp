/*
 * Checks splitting, joining and searching of string lists on fixed inputs, each test being
 * independent of the other.
 */
#include "util/StringListUtil.h"

#include <gtest/gtest.h>

namespace {

using List = std::vector<std::string>;

TEST(StringListUtilTest, SplitDropsOrKeepsEmptyPieces)
{
    EXPECT_EQ(StringListUtil::split("a,,b,", ",", false), (List{"a", "b"}));
    EXPECT_EQ(StringListUtil::split("a,,b,", ",", true), (List{"a", "", "b", ""}));
    EXPECT_EQ(StringListUtil::split("", ",", false), List{});
    EXPECT_EQ(StringListUtil::split("one", ",", true), List{"one"});
}

TEST(StringListUtilTest, JoinAndSearch)
{
    const List list{"Via: a", "To: b", "Via: c"};
    EXPECT_EQ(StringListUtil::join(list, "\r\n"), "Via: a\r\nTo: b\r\nVia: c");
    EXPECT_EQ(StringListUtil::join(List{}, ","), "");
    EXPECT_TRUE(StringListUtil::contains(list, "To: b"));
    // contains compares whole elements, so "To:" is not found although "To: b" starts with it,
    // while getFirstElementContaining also accepts a match inside an element.
    EXPECT_FALSE(StringListUtil::contains(list, "To:"));
    EXPECT_EQ(StringListUtil::getFirstElementContaining(list, "Via"), "Via: a");
    EXPECT_EQ(StringListUtil::getFirstElementContaining(list, "From"), "");
}

} // namespace
