/*
 * Runs directory listing, creation and removal against a temporary directory, including a path
 * that does not exist at first.
 */
#include "util/QOXDir.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using testsupport::TempDir;

// Reads until null, which also rewinds the listing for the next call. The multiset ignores the
// order of entries, which the system does not promise, yet still shows duplicates.
std::multiset<std::string> readAll(QOXDir& dir)
{
    std::multiset<std::string> names;
    for (const char* name = dir.read(); name != nullptr; name = dir.read()) {
        names.insert(name);
    }
    return names;
}

TEST(QOXDirTest, ReadListsEveryEntryAndStartsOverAfterTheEnd)
{
    TempDir temp;
    temp.write("one", "");
    temp.write("two", "");
    QOXDir dir(temp.str().c_str());
    const std::multiset<std::string> expected{".", "..", "one", "two"};
    EXPECT_EQ(readAll(dir), expected);
    EXPECT_EQ(readAll(dir), expected);
}

TEST(QOXDirTest, MissingDirectory)
{
    TempDir temp;
    QOXDir dir(temp.file("missing").c_str());
    EXPECT_EQ(dir.read(), nullptr);
    EXPECT_FALSE(dir.exists());
    EXPECT_FALSE(dir.remove());
    EXPECT_TRUE(dir.create());
    EXPECT_TRUE(dir.exists());
    EXPECT_TRUE(dir.remove());
}

} // namespace
