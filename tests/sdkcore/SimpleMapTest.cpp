/*
 * Exercises a map that keeps entries in insertion order and finds them by key or position. The
 * constructor flag decides whether a repeated key replaces the earlier entry or is added beside
 * it.
 */
#include "sdk/core/SimpleMap.h"

#include <gtest/gtest.h>

namespace {
// The tests compare the addresses of these, never their numbers.
int a = 1, b = 2, c = 3;
}

TEST(SimpleMap, WithoutDuplicatesPutReplacesAndMovesTheKeyToTheEnd)
{
    SimpleMap map(false);
    map.put("x", &a);
    map.put("y", &b);
    EXPECT_EQ(map.put("x", &c), &c);

    EXPECT_EQ(map.size(), 2);
    EXPECT_EQ(map.get("x"), &c);
    // Putting x again took it out of position 0, so y moved to 0 and x now sits at 1.
    EXPECT_EQ(map.get(0), &b);
    EXPECT_EQ(map.get(1), &c);
}

TEST(SimpleMap, WithDuplicatesTheOldestEntryIsFoundFirst)
{
    SimpleMap map(true);
    map.put("k", &a);
    map.put("k", &b);
    EXPECT_EQ(map.size(), 2);
    EXPECT_EQ(map.get("k"), &a);
    EXPECT_EQ(map.remove("k"), &a);
    EXPECT_EQ(map.get("k"), &b);
    EXPECT_EQ(map.size(), 1);
}

TEST(SimpleMap, RemovingByPositionMovesLaterEntriesUp)
{
    SimpleMap map(false);
    map.put("a", &a);
    map.put("b", &b);
    map.put("c", &c);
    EXPECT_EQ(map.remove(1), &b);
    EXPECT_EQ(map.get(1), &c);
    EXPECT_EQ(map.get("b"), nullptr);
}

TEST(SimpleMap, MissingKeysAndPositionsGiveNullAndChangeNothing)
{
    SimpleMap map(false);
    map.put("Key", &a);
    EXPECT_EQ(map.get("key"), nullptr); // case counts
    // With one entry, size() is 1, the first position past the end.
    EXPECT_EQ(map.get(map.size()), nullptr);
    EXPECT_EQ(map.get(-1), nullptr);
    EXPECT_EQ(map.remove(-1), nullptr);
    EXPECT_EQ(map.remove(1), nullptr);
    EXPECT_EQ(map.remove("other"), nullptr);
    EXPECT_EQ(map.size(), 1);
    EXPECT_EQ(map.get("Key"), &a);
}
