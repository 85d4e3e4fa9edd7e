/*
 * Checks the rotating log writer by what ends up in its folder: a test opens a handler on a
 * temporary folder, sends lines through logf and compares whole files, with vdcgui0.log as the
 * current file and higher numbers as older ones. The files are read while the handler is still
 * open, so a line has to be readable by the time logf returns. Cases without a file compare
 * captured standard output instead. The last fixture covers the choice of the log folder, which
 * may end in an empty answer.
 */
#include "gui/MyLogHandler.h"

#include "PrivateTmpDir.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QDir>

#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using testsupport::readLines;
using testsupport::TempDir;

namespace {

const std::string CONTINUED_RULE(69, '=');
const std::string CLOSING_RULE(45, '=');

class MyLogHandlerTest : public testing::Test {
protected:
    std::string logFile(int index) const { return dir.file("vdcgui" + std::to_string(index) + ".log"); }

    TempDir dir;
    MyLogHandler log{"Tessaron client", false};
};

TEST_F(MyLogHandlerTest, OpenRotatesSeededFolderAndStartsEmptyCurrentFile)
{
    // Fills every index from 0 to 9, so rotation has no free place: "former 0" moves to index 1,
    // "former 8" to index 9, and "former 9" is dropped.
    for (int i = 0; i <= 9; ++i) {
        dir.write("vdcgui" + std::to_string(i) + ".log", "former " + std::to_string(i) + "\n");
    }
    // An index above 9 is cleared away by open, while a name that does not end in .log is left
    // alone.
    dir.write("vdcgui12.log", "stray\n");
    dir.write("vdcgui3.log.old", "kept\n");

    ASSERT_TRUE(log.open(dir.str(), 500000));
    EXPECT_EQ(log.currentFileName(), dir.str() + "/vdcgui0.log");
    EXPECT_EQ(dir.read("vdcgui0.log"), "");
    log.logf("Logger is now open");

    EXPECT_EQ(readLines(logFile(0)), std::vector<std::string>{"    1 Logger is now open"});
    for (int i = 1; i <= 9; ++i) {
        EXPECT_EQ(dir.read("vdcgui" + std::to_string(i) + ".log"), "former " + std::to_string(i - 1) + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists(logFile(10)));
    EXPECT_FALSE(std::filesystem::exists(logFile(12)));
    EXPECT_EQ(dir.read("vdcgui3.log.old"), "kept\n");
}

// The count is of the formatted texts alone: a file may reach the maximum exactly, and the line
// that would pass it starts the next file, whose numbering goes on.
TEST_F(MyLogHandlerTest, LineThatWouldPassTheMaximumStartsTheNextFile)
{
    // Two texts of 10 characters reach 20 exactly and stay; "x" would make 21. The number prefix
    // and the line end are not counted.
    ASSERT_TRUE(log.open(dir.str(), 20));
    log.logf("%s", "0123456789");
    log.logf("%s", "abcdefghij");
    EXPECT_FALSE(std::filesystem::exists(logFile(1)));

    log.logf("x");

    EXPECT_EQ(readLines(logFile(1)),
              (std::vector<std::string>{"    1 0123456789", "    2 abcdefghij", CLOSING_RULE,
                                        "..logging continues in next file .....", CLOSING_RULE}));
    EXPECT_EQ(readLines(logFile(0)),
              (std::vector<std::string>{"...continued", CONTINUED_RULE, CONTINUED_RULE, "", "    3 x"}));
}

TEST_F(MyLogHandlerTest, LongLineIsCutTo4095Characters)
{
    ASSERT_TRUE(log.open(dir.str(), 500000));
    log.logf("%s", std::string(5000, 'a').c_str());
    log.logf("next");

    // The cut applies to the text, not to the number before it, and the line end still follows, so
    // "next" starts a line of its own.
    EXPECT_EQ(readLines(logFile(0)), (std::vector<std::string>{"    1 " + std::string(4095, 'a'), "    2 next"}));
}

TEST_F(MyLogHandlerTest, LinesOfTwoThreadsNeverInterleave)
{
    constexpr int LINES_PER_THREAD = 2000;
    // 4000 lines of 200 characters make 800,000, far below this maximum, so no roll-over spreads
    // them over several files.
    ASSERT_TRUE(log.open(dir.str(), 100000000));
    auto writer = [this](char c) {
        const std::string text(200, c);
        for (int i = 0; i < LINES_PER_THREAD; ++i) {
            log.logf("%s", text.c_str());
        }
    };
    std::thread a(writer, 'A');
    std::thread b(writer, 'B');
    a.join();
    b.join();

    const std::vector<std::string> lines = readLines(logFile(0));
    ASSERT_EQ(lines.size(), 2u * LINES_PER_THREAD);
    const std::regex wholeLine(R"( *(\d+) (A{200}|B{200}))");
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, wholeLine)) << lines[i];
        // Numbers must rise in file order, so taking a number and writing its line have to be one
        // step for both threads.
        EXPECT_EQ(std::stoul(match[1]), i + 1);
    }
}

// A roll-over whose new file cannot be made leaves the handler without a file: lines go nowhere
// (never into the file it closed) until a new file can be started.
TEST_F(MyLogHandlerTest, FailedRollOverDropsLinesUntilAFileOpensAgain)
{
    const std::string logDir = dir.file("logs");
    ASSERT_TRUE(log.open(logDir, 10));
    log.logf("0123456789");
    // The file is full at 10 of 10 characters, so the next line has to roll over, and with the
    // folder deleted no new file can be made.
    std::filesystem::remove_all(logDir);

    testing::internal::CaptureStdout();
    log.logf("lost at roll-over");
    log.logf("lost without a file");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error spawning new log file\n");

    std::filesystem::create_directory(logDir);
    log.logf("back");
    EXPECT_EQ(readLines(logDir + "/vdcgui0.log"),
              (std::vector<std::string>{"...continued", CONTINUED_RULE, CONTINUED_RULE, "", "    2 back"}));
}

TEST_F(MyLogHandlerTest, LinesBeforeOpenOrAfterAFailedOpenGoToStandardOutputOnly)
{
    testing::internal::CaptureStdout();
    log.logf("homePath=%s", "/home/u/.tessaron");
    // Two levels are missing here, and open creates only one. Afterwards the handler still acts as
    // if it had never been opened.
    EXPECT_FALSE(log.open(dir.file("missing/logs"), 500000));
    log.logf("Logger is now open");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Internal error (too early logging): homePath=/home/u/.tessaron\n"
                                                      "ERROR: Could not create log directory, " +
                                                          dir.file("missing/logs") +
                                                          "/\n"
                                                          "Internal error (too early logging): Logger is now open\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(MyLogHandlerTest, OpenCreatesOneMissingLevel)
{
    ASSERT_TRUE(log.open(dir.file("logs"), 500000));
    log.logf("x");
    EXPECT_EQ(readLines(dir.file("logs/vdcgui0.log")), std::vector<std::string>{"    1 x"});
}

TEST(MyLogHandlerScramble, LineTextIsSubstitutedButNotItsNumber)
{
    TempDir dir;
    MyLogHandler log("Tessaron client", true);
    ASSERT_TRUE(log.open(dir.str(), 500000));
    // Letters move 13 places and digits 5, wrapping round: a becomes n, X becomes K, 1 becomes 6.
    // The line number stays 1.
    log.logf("abc XYZ 123 -");
    EXPECT_EQ(readLines(dir.file("vdcgui0.log")), std::vector<std::string>{"    1 nop KLM 678 -"});
}

class LogDirectoryTest : public testing::Test {
protected:
    std::string fallback() const { return tmp.file("tessaron-logs-" + std::to_string(getuid())); }

    PrivateTmpDir tmp;
};

TEST_F(LogDirectoryTest, DataDirectoryKeepsItsLogsFolder)
{
    EXPECT_EQ(MyLogHandler::directoryFor("/home/u/.tessaron"), "/home/u/.tessaron/logs");
}

TEST_F(LogDirectoryTest, WithoutDataDirectoryLogsGoToAPrivateTemporaryFolder)
{
    EXPECT_EQ(MyLogHandler::directoryFor(""), fallback());
    struct stat info {};
    ASSERT_EQ(lstat(fallback().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(LogDirectoryTest, PlantedLinkOrSharedFolderIsRefused)
{
    TempDir elsewhere;
    std::filesystem::create_directory_symlink(elsewhere.path(), fallback());
    EXPECT_EQ(MyLogHandler::directoryFor(""), "");

    std::filesystem::remove(fallback());
    std::filesystem::create_directory(fallback());
    // Set after creation, because the umask limits the mode a new folder gets.
    std::filesystem::permissions(fallback(), std::filesystem::perms::all);
    EXPECT_EQ(MyLogHandler::directoryFor(""), "");
}

} // namespace
