/*
 * Compares what SystemInfo reports after init with direct uname and getuid calls.
 */
#include "util/SystemInfo.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <unistd.h>

namespace {

TEST(SystemInfoTest, ReportsWhatUnameSays)
{
    ASSERT_EQ(SystemInfo::init(), 0);
    struct utsname expected {};
    ASSERT_EQ(::uname(&expected), 0);
    EXPECT_EQ(SystemInfo::getHostname(), expected.nodename);
    // A fixed name instead of expected.sysname, so this test passes only on Linux.
    EXPECT_EQ(SystemInfo::getSysname(), "Linux");
    EXPECT_EQ(SystemInfo::getRelease(), expected.release);
    EXPECT_EQ(SystemInfo::getVersion(), expected.version);
    EXPECT_EQ(SystemInfo::getMachine(), expected.machine);
    EXPECT_EQ(SystemInfo::getUid(), ::getuid());
}

} // namespace
