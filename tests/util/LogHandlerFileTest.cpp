/*
 * Exercises LogHandlerFile on real files: the bytes it writes, its report when the disk refuses
 * them, and its behaviour around open and close. The tests compare whole file contents or the
 * whole error output, so a stray, missing or repeated byte fails them.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/TempDir.h"
#include "util/LogHandlerFile.h"

namespace {

// The number prefix is exactly "%5d ", and what is buffered reaches the file in order, however
// long a piece is.
TEST(LogHandlerFileTest, WritesNumberedLinesAndLongPiecesInOrder)
{
    testsupport::TempDir dir;
    std::string expected;
    {
        LogHandlerFile file;
        ASSERT_TRUE(file.open(dir.file("log")));
        for (int number : {0, 1, 42, 99999, 100000, 2147483647, -7}) {
            char prefix[32];
            std::snprintf(prefix, sizeof prefix, "%5d ", number);
            // The returned count includes the prefix: 42 gives 6 + 5 = 11, while 100000 outgrows
            // the five columns and gives 7 + 5 = 12.
            EXPECT_EQ(file.writeNumbered(number, "line\n", 5), std::strlen(prefix) + 5) << number;
            expected += prefix + std::string("line\n");
        }
        const std::string longPiece(200000, 'x');
        file.write(longPiece.data(), longPiece.size());
        file.write("end\n", 4);
        expected += longPiece + "end\n";
    }
    EXPECT_EQ(dir.read("log"), expected);
}

TEST(LogHandlerFileTest, AFailingDiskIsReportedOnceAndWritingGoesOn)
{
    LogHandlerFile file;
    // This device opens normally but fails each write with ENOSPC, so the error can only appear
    // once data is written out.
    ASSERT_TRUE(file.open("/dev/full"));
    testing::internal::CaptureStderr();
    file.write("one\n", 4);
    file.flush();
    file.writeNumbered(2, "two\n", 4);
    file.close();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("ERROR: Could not write log file /dev/full (") +
                                                          std::strerror(ENOSPC) + "), log lines are lost\n");
}

TEST(LogHandlerFileTest, ReopeningTruncatesAndAClosedFileTakesNothing)
{
    testsupport::TempDir dir;
    dir.write("log", "old content\n");
    LogHandlerFile file;
    ASSERT_TRUE(file.open(dir.file("log")));
    file.write("new\n", 4);
    file.close();
    EXPECT_FALSE(file.isOpen());
    file.write("lost\n", 5);
    file.flush();
    EXPECT_EQ(dir.read("log"), "new\n");
    // The parent directory does not exist, and open must leave the reason in errno for its caller.
    EXPECT_FALSE(file.open(dir.file("missing/log")));
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
