/*
 * Checks that a user table matches ids whole and by case, and keeps an id once however often it is
 * added.
 */
#include "tunnel/UserTable.h"

#include <gtest/gtest.h>

namespace {

TEST(UserTableTest, IdsCompareExactlyAndAreHeldOnce)
{
    UserTable table;
    table.addUser("alice");
    table.addUser("alice");
    EXPECT_TRUE(table.hasUser("alice"));
    EXPECT_FALSE(table.hasUser("Alice"));
    EXPECT_FALSE(table.hasUser("alic"));
    EXPECT_FALSE(table.hasUser(""));

    table.removeUser("Alice");
    EXPECT_TRUE(table.hasUser("alice")) << "removal is case-sensitive too";
    table.removeUser("alice");
    EXPECT_FALSE(table.hasUser("alice")) << "added twice, held once: one removal clears it";
    // Removing an id that is no longer there must do no harm.
    table.removeUser("alice");
}

} // namespace
