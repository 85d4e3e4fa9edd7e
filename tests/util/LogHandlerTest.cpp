/*
 * Drives LogHandler against real files in temporary directories and judges it by what those files
 * hold. Where a test reads the log after the handler's block has ended, the destructor has already
 * stopped the logger thread and finished the file, so no waiting is needed; tests that look while
 * the thread still runs poll with a time limit. numberedLines turns a set of files back into one
 * sequence, in which consecutive numbers from 1 show that nothing is missing or written twice. One
 * test forks children to observe a process exit, and the last one calls LogHandlerImpl directly.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"
#include "thread/TimerUtil.h"
#include "util/LogHandler.h"
#include "util/LogHandlerImpl.h"
#include "util/Obfuscate.h"
#include "util/Reactor.h"
#include "util/ReactorImplementation.h"
#include "util/Timer.h"

namespace {

namespace fs = std::filesystem;

// The two rules differ in length, so comparing a whole line tells a closing banner (45) from the
// header of a continued file (69).
const std::string kClosingRule(45, '=');
const std::string kContinuedRule(69, '=');

using testsupport::readLines;

// One log line split at its prefix: "    2 second" becomes number 2 and text "second".
struct NumberedLine {
    int number;
    std::string text;
};

// The numbered lines of files index .. 0 (oldest first).
std::vector<NumberedLine> numberedLines(const testsupport::TempDir& dir, int oldestIndex)
{
    // Banner and header lines carry no number and fall out here, so callers see only lines that
    // went through the numbering. Just one space after the number is taken off; further ones stay
    // in the text.
    static const std::regex numbered(R"(^ *(\d+) (.*)$)");
    std::vector<NumberedLine> result;
    // Rotation moves older files to higher indexes, so counting down gives the lines in the order
    // they were written. A file below oldestIndex that was never meant to exist would go unnoticed
    // here; countFiles covers that.
    for (int i = oldestIndex; i >= 0; --i) {
        for (const std::string& line : readLines(dir.file("vdclient" + std::to_string(i) + ".log"))) {
            std::smatch m;
            if (std::regex_match(line, m, numbered))
                result.push_back({std::stoi(m[1]), m[2]});
        }
    }
    return result;
}

int countFiles(const testsupport::TempDir& dir)
{
    int n = 0;
    // Looks well past the ten indexes 0 to 9, so that a file shifted too far is counted as well.
    for (int i = 0; i < 20; ++i)
        n += fs::exists(dir.file("vdclient" + std::to_string(i) + ".log")) ? 1 : 0;
    return n;
}

// A line of exactly 100 queue bytes: 98 characters, a newline and the NUL.
std::string hundredByteLine(int n)
{
    std::string text = "line " + std::to_string(n) + " ";
    return text + std::string(98 - text.size(), 'x');
}

// Polls, since the logger thread writes on its own time; generous for busy machines.
bool fileEventuallyHolds(const std::string& path, const std::string& text)
{
    // 3000 rounds of 10 ms give at least 30 seconds before giving up. The file is opened afresh
    // each round, so it may also appear, or be replaced by a rotation, while we wait.
    for (int i = 0; i < 3000; ++i) {
        std::ifstream in(path);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (all.find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A handler that queues its lines for a logger thread. The mode is set before open, because open
// is what starts that thread; tests can therefore fill the queue undisturbed first.
std::unique_ptr<LogHandler> asyncHandler()
{
    auto handler = std::make_unique<LogHandler>("vdclient", true, false);
    handler->setSyncLogging(false);
    return handler;
}

TEST(LogHandlerTest, OpeningShiftsAnExistingSetOfFiles)
{
    testsupport::TempDir dir;
    // A full set of ten: each file moves up by one, "old 8" ends in file 9, and "old 9" has no
    // place left and disappears.
    for (int i = 0; i <= 9; ++i)
        dir.write("vdclient" + std::to_string(i) + ".log", "old " + std::to_string(i) + "\n");
    LogHandler handler("vdclient", true, false);
    ASSERT_TRUE(handler.open(dir.str(), "vdclient", 64000, 4194304));
    EXPECT_EQ(std::string(handler.logFilename()), dir.str() + "/vdclient0.log");
    for (int i = 1; i <= 9; ++i) {
        EXPECT_EQ(dir.read("vdclient" + std::to_string(i) + ".log"), "old " + std::to_string(i - 1) + "\n");
    }
    // The synchronous handler adds no line of its own on opening, so the new file is still empty.
    EXPECT_EQ(dir.read("vdclient0.log"), "");
    EXPECT_EQ(countFiles(dir), 10);
}

TEST(LogHandlerTest, CreatesAMissingDirectoryAndReportsOneItCannot)
{
    testsupport::TempDir dir;
    LogHandler handler("vdclient", true, false);
    // Only the last path level is missing here and gets created. Below, two levels are missing,
    // and open must fail with a message instead of building the whole path.
    ASSERT_TRUE(handler.open(dir.file("logs"), "vdclient", 64000, 4194304));
    EXPECT_EQ(std::string(handler.logFilename()), dir.file("logs") + "/vdclient0.log");
    EXPECT_TRUE(fs::exists(dir.file("logs/vdclient0.log")));

    LogHandler nowhere("vdclient", true, false);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(nowhere.open(dir.file("missing/logs"), "vdclient", 64000, 4194304));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR: Could not create log directory " + dir.file("missing/logs") + "\n");
}

TEST(LogHandlerTest, SynchronousLinesAreNumberedAndClosedWithABanner)
{
    testsupport::TempDir dir;
    {
        LogHandler handler("vdclient", true, false);
        ASSERT_TRUE(handler.open(dir.str(), "vdclient", 64000, 4194304));
        handler.logf("first %d\n", 1);
        handler.logf("second\n");
        // Read while the handler is still open: a synchronous line has to be in the file when logf
        // returns, without the destructor's help.
        EXPECT_EQ(dir.read("vdclient0.log"), "    1 first 1\n    2 second\n"); // line-buffered
    }
    EXPECT_EQ(dir.read("vdclient0.log"),
              "    1 first 1\n    2 second\n" + kClosingRule + "\nLoghandler dtor .....\n" + kClosingRule + "\n");
}

// Maximum 1000 bytes: a manual rotation restarts the byte count, nine 100-byte lines then fit
// (106 bytes each in the file) and the tenth starts a new file. The logger thread's own first
// line is awaited, as on a busy machine it could come late and take a line's room.
TEST(LogHandlerTest, SizeAndManualRotationKeepNumberingAcrossFiles)
{
    testsupport::TempDir dir;
    {
        auto handler = asyncHandler();
        // Set before open, so that the small limit already holds for the first file.
        handler->setMaxLogfileSize(1000);
        ASSERT_TRUE(handler->open(dir.str(), "vdclient", 64000, 4194304));
        ASSERT_TRUE(fileEventuallyHolds(dir.file("vdclient0.log"), "Entering log queue loop"));
        for (int i = 0; i < 3; ++i)
            handler->logf("%s\n", hundredByteLine(i).c_str());
        handler->newLog();
        for (int i = 3; i < 13; ++i)
            handler->logf("%s\n", hundredByteLine(i).c_str());
    }
    // File 2 ends at the manual rotation, file 1 is the one that filled up, and file 0 holds the
    // rest up to the exit.
    ASSERT_EQ(countFiles(dir), 3);
    std::vector<std::string> first = readLines(dir.file("vdclient2.log"));
    std::vector<std::string> second = readLines(dir.file("vdclient1.log"));
    std::vector<std::string> third = readLines(dir.file("vdclient0.log"));

    // Only the last three lines are compared, as the handler's own lines stand before ours in this
    // file.
    ASSERT_GE(first.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(first.end() - 3, first.end()),
              (std::vector<std::string>{kClosingRule, "Manual file rotation - Logging continues in next file .....",
                                        kClosingRule}));
    const std::vector<std::string> continued = {"...continued", kContinuedRule, kContinuedRule, ""};
    EXPECT_EQ(std::vector<std::string>(second.begin(), second.begin() + 4), continued);
    EXPECT_EQ(second.size(), 4u + 9u + 3u);
    EXPECT_EQ(second[second.size() - 2], "..logging continues in next file .....");
    EXPECT_EQ(std::vector<std::string>(third.begin(), third.begin() + 4), continued);
    // Index 4 is the first line after the four header lines.
    EXPECT_NE(third[4].find(hundredByteLine(12)), std::string::npos);
    EXPECT_EQ(third[third.size() - 2], "..Exiting .....");

    // Rotation must not restart the numbers, so the three files read oldest first count up from 1
    // without a gap.
    std::vector<NumberedLine> lines = numberedLines(dir, 2);
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].number, static_cast<int>(i) + 1);
    EXPECT_NE(lines.front().text.find("Starting logger thread"), std::string::npos);
    EXPECT_NE(lines.back().text.find("Stopping logger thread"), std::string::npos);
}

TEST(LogHandlerTest, FilesToKeep)
{
    // Setting to expected count. The file being written always stays, so 0 still leaves one file,
    // and 1 leaves that file and one older one.
    const std::map<int, int> filesKept = {{3, 3}, {1, 2}, {0, 1}};
    for (const auto& [setting, expected] : filesKept) {
        testsupport::TempDir dir;
        {
            auto handler = asyncHandler();
            handler->setFilesToKeep(setting);
            ASSERT_TRUE(handler->open(dir.str(), "vdclient", 64000, 4194304));
            // Five rotations would leave six files if nothing were removed, more than any of the
            // settings allows.
            for (int i = 0; i < 5; ++i) {
                handler->logf("before rotation %d\n", i);
                handler->newLog();
            }
        }
        EXPECT_EQ(countFiles(dir), expected) << "setFilesToKeep(" << setting << ")";
        // The highest expected index must exist; together with the count this shows that the
        // newest files were kept, without holes in the numbering.
        EXPECT_TRUE(fs::exists(dir.file("vdclient" + std::to_string(expected - 1) + ".log")));
    }
}

TEST(LogHandlerTest, SilentHandlerWritesNoClosingBanner)
{
    testsupport::TempDir dir;
    {
        auto handler = asyncHandler();
        handler->setSilent(true);
        ASSERT_TRUE(handler->open(dir.str(), "vdclient", 64000, 4194304));
        handler->logf("one\n");
        handler->newLog();
        handler->logf("two\n");
    }
    for (int i = 0; i <= 1; ++i) {
        for (const std::string& line : readLines(dir.file("vdclient" + std::to_string(i) + ".log"))) {
            // Silence removes the closing banners only. The continued header is still written, and
            // its 69-character rule does not equal this one.
            EXPECT_NE(line, kClosingRule);
        }
    }
    EXPECT_EQ(readLines(dir.file("vdclient0.log")).front(), "...continued");
}

// Lines are formatted only on the calling thread and written whole by the logger thread.
TEST(LogHandlerTest, ManyThreadsLoseNothingBelowTheQueueBound)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 2000;
    testsupport::TempDir dir;
    {
        auto handler = asyncHandler();
        // 16000 lines of about 80 bytes need some 1.3 MB, far below these 64 MB, so no line may be
        // dropped even if the logger thread lags behind.
        ASSERT_TRUE(handler->open(dir.str(), "vdclient", 64 * 1024 * 1024, 4194304));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&handler, t] {
                for (int i = 0; i < kLines; ++i)
                    handler->logf("thread %d line %d %s\n", t, i, std::string(60, 'a' + t).c_str());
            });
        }
        // The threads use the handler by reference and must end before the block destroys it.
        for (std::thread& th : threads)
            th.join();
    }
    // The back-reference asks for the same letter 59 more times. Each thread writes its own
    // letter, so a line mixed from two threads does not match.
    static const std::regex form(R"(thread (\d) line (\d+) ([a-h])\3{59})");
    std::set<std::pair<int, int>> seen;
    std::vector<NumberedLine> lines = numberedLines(dir, 0);
    for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i].number, static_cast<int>(i) + 1);
        std::smatch m;
        // Skips the lines the handler writes about itself; their numbers were already checked
        // above.
        if (lines[i].text.find("thread ") != 0)
            continue;
        ASSERT_TRUE(std::regex_match(lines[i].text, m, form)) << lines[i].text;
        // The insertion reports false for a pair already seen, so a line written twice fails here,
        // and the size below shows that none is missing.
        EXPECT_TRUE(seen.insert({std::stoi(m[1]), std::stoi(m[2])}).second) << lines[i].text;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// Before open the logger thread does not run: ten 100-byte lines fill a 1000-byte queue and
// later lines are dropped. Once there is room again one line reports how many were lost.
TEST(LogHandlerTest, AFullQueueReportsItsDropCount)
{
    testsupport::TempDir dir;
    auto handler = asyncHandler();
    // The bound has to be set ahead of open, since the lines below are queued before open is
    // called.
    handler->setLogQueueSize(1000);
    for (int i = 0; i < 25; ++i)
        handler->logf("%s\n", hundredByteLine(i).c_str());
    ASSERT_TRUE(handler->open(dir.str(), "vdclient", 1000, 4194304)); // its own line is dropped too
    // The logger thread's first line is dropped as well (the queue is still full); wait until
    // it has written the ten queued lines.
    for (int wait = 0; wait < 3000 && numberedLines(dir, 0).size() < 10; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The queue has drained by now, so this line is accepted; it is what brings out the notice,
    // which must stand before it.
    handler->logf("after the drops\n");
    handler.reset();

    std::vector<NumberedLine> lines = numberedLines(dir, 0);
    ASSERT_GE(lines.size(), 12u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(lines[i].text, hundredByteLine(i));
    // 25 lines minus the 10 that fit makes 15, plus the line from open and the logger thread's
    // first line makes 17.
    EXPECT_NE(lines[10].text.find("WARNING: 17 log lines dropped, log queue full"), std::string::npos)
        << lines[10].text;
    EXPECT_EQ(lines[11].text, "after the drops");
    // Dropped lines use up no numbers: the notice is number 11 and the line after it number 12.
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].number, static_cast<int>(i) + 1);
}

// Every line handed over is written or counted in a drop notice; the handler's own lines are
// those neither ours nor a notice.
struct LineTally {
    // Lines that begin with the test's own prefix.
    long ours = 0;
    long own = 0;
    // The sum of the counts named in the notices, not the number of notices; the notices
    // themselves are counted nowhere.
    long reported = 0;
};

LineTally tallyLines(const testsupport::TempDir& dir, const std::string& ourPrefix)
{
    static const std::regex notice(R"(.*WARNING: (\d+) log lines dropped, log queue full *)");
    LineTally tally;
    for (const NumberedLine& line : numberedLines(dir, 0)) {
        std::smatch m;
        // Searching backwards from position 0 can match only at the start, so the prefix inside
        // another line does not count.
        if (line.text.rfind(ourPrefix, 0) == 0) {
            tally.ours++;
        } else if (std::regex_match(line.text, m, notice)) {
            tally.reported += std::stol(m[1]);
        } else {
            tally.own++;
        }
    }
    return tally;
}

TEST(LogHandlerTest, DropsUnderLoadAreAllAccountedFor)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 3000;
    testsupport::TempDir dir;
    {
        auto handler = asyncHandler();
        // With about 13 bytes a line the queue holds roughly 300 of the 24000 lines, so drops are
        // likely. How many there are depends on timing, which is why only the sum is checked.
        ASSERT_TRUE(handler->open(dir.str(), "vdclient", 4000, 4194304));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&handler, t] {
                for (int i = 0; i < kLines; ++i)
                    handler->logf("load %d %d\n", t, i);
            });
        }
        for (std::thread& th : threads)
            th.join();
    }
    // Our lines plus the handler's own three (start, loop, stop) are all written or reported.
    LineTally tally = tallyLines(dir, "load ");
    // 8 * 3000 + 3 = 24003, however the lines are split between written and dropped.
    EXPECT_EQ(tally.ours + tally.own + tally.reported, kThreads * kLines + 3L);
}

// The logger thread's own first line may find the queue still full after the destructor has
// queued its drop notice: it is reported all the same, before the file closes.
TEST(LogHandlerTest, LinesDroppedWhileStoppingAreReportedToo)
{
    // The outcome depends on how the logger thread and the destructor interleave, so the race is
    // run twenty times.
    for (int round = 0; round < 20; ++round) {
        testsupport::TempDir dir;
        {
            auto handler = asyncHandler();
            handler->setLogQueueSize(1000);
            // Ten lines fill the queue and five are dropped before the thread exists, so exactly
            // ten of ours are written in each round.
            for (int i = 0; i < 15; ++i)
                handler->logf("%s\n", hundredByteLine(i).c_str());
            // The block ends right after open, so the destructor meets a logger thread that has
            // hardly begun.
            ASSERT_TRUE(handler->open(dir.str(), "vdclient", 1000, 4194304));
        }
        LineTally tally = tallyLines(dir, "line ");
        EXPECT_EQ(tally.ours, 10);
        EXPECT_EQ(tally.ours + tally.own + tally.reported, 15 + 3) << "round " << round;
    }
}

// Lines gather for a moment at most: a lone line reaches the file without a flush request.
TEST(LogHandlerTest, ALoneLineReachesTheFileWithoutAFlushRequest)
{
    testsupport::TempDir dir;
    // The handler outlives the checks below, so its destructor cannot be what brings the line into
    // the file.
    auto handler = asyncHandler();
    ASSERT_TRUE(handler->open(dir.str(), "vdclient", 64000, 4194304));
    handler->logf("alone\n");
    auto written = [&dir] {
        std::vector<NumberedLine> lines = numberedLines(dir, 0);
        return std::any_of(lines.begin(), lines.end(), [](const NumberedLine& l) { return l.text == "alone"; });
    };
    // No flush timer is started here, and five seconds is also less than that timer's ten-second
    // interval.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!written() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(written());
}

// The exit code of a child, or -1 when it died by a signal or did not end in time (it is killed).
int exitCodeOf(pid_t pid, std::chrono::seconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // With WNOHANG the call returns 0 while the child still runs, so a hanging child cannot
        // block the test run.
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    // Collects the killed child, which would otherwise remain as a zombie.
    waitpid(pid, nullptr, 0);
    return -1;
}

// A process may end without destroying its handler, as a host that never stops the engine
// does: every line queued before the exit is still written, once, and the file closed, without
// a hang, also while another thread goes on logging into a full queue.
TEST(LogHandlerTest, AnExitWithoutTheDestructorWritesEveryQueuedLineOnce)
{
    // One way for the child to end. keepLogging leaves a detached thread logging during the exit;
    // destroyFirst deletes the handler beforehand, so the exit must find nothing left to do.
    struct Case {
        const char* name;
        int queueBytes;
        int lines;
        bool keepLogging;
        bool destroyFirst;
    };
    // The counted lines must fit without drops: 20000 lines of at most 14 bytes are under 300 KB,
    // and 100 short lines stay far below 64000 bytes. The endless thread starts only after them.
    const Case cases[] = {
        {"many lines still queued", 64 * 1024 * 1024, 20000, false, false},
        {"another thread logging into a full queue", 64000, 100, true, false},
        {"destroyed, then exit", 64 * 1024 * 1024, 20000, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        // Empties the stdio buffers before the fork; otherwise the child's exit would print the
        // parent's pending output a second time.
        std::fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Created in the child, because a fork carries over only the calling thread and a
            // logger thread started earlier would be missing. It is on the heap, so exit alone
            // does not run its destructor.
            auto* handler = new LogHandler("vdclient", false, false);
            handler->open(dir.str(), "vdclient", c.queueBytes, 4194304);
            for (int i = 0; i < c.lines; ++i)
                handler->logf("queued %d\n", i);
            if (c.keepLogging) {
                std::thread([handler] {
                    for (;;)
                        handler->logf("%s\n", hundredByteLine(0).c_str());
                }).detach();
            }
            if (c.destroyFirst)
                delete handler;
            // Runs the exit handlers, unlike _exit, but does not destroy local objects. The
            // child's copy of dir is therefore left alone and the parent can still read the files.
            std::exit(0);
        }
        // A crash or a hang gives -1 and fails here, before any file is looked at.
        ASSERT_EQ(exitCodeOf(pid, std::chrono::seconds(60)), 0);

        std::vector<NumberedLine> lines = numberedLines(dir, 0);
        // The number expected in the next queued line. It advances with each match, so a lost,
        // repeated or swapped line stops the comparison.
        int next = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            ASSERT_EQ(lines[i].number, static_cast<int>(i) + 1);
            if (lines[i].text.rfind("queued ", 0) == 0) {
                ASSERT_EQ(lines[i].text, "queued " + std::to_string(next++));
            }
        }
        EXPECT_EQ(next, c.lines);
        std::vector<std::string> file = readLines(dir.file("vdclient0.log"));
        ASSERT_GE(file.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(file.end() - 3, file.end()),
                  (std::vector<std::string>{kClosingRule, "..Exiting .....", kClosingRule}));
        // The banner must not be written twice, above all when the destructor has closed the file
        // before the exit.
        EXPECT_EQ(std::count(file.begin(), file.end(), "..Exiting ....."), 1);
    }
}

// Redirects standard error into a file that the test can read while it runs.
class StderrToFile {
public:
    explicit StderrToFile(const std::string& path) : path_(path)
    {
        // Text buffered so far belongs to the old target and has to leave before descriptor 2
        // changes.
        std::fflush(stderr);
        saved_ = dup(2);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Descriptor 2 now refers to the file by itself, so the extra descriptor can be closed.
        dup2(fd, 2);
        ::close(fd);
    }
    ~StderrToFile()
    {
        // Flushed while 2 still points to the file, so late messages do not slip out to the
        // restored stream.
        std::fflush(stderr);
        dup2(saved_, 2);
        ::close(saved_);
    }
    bool waitFor(const std::string& text) const { return fileEventuallyHolds(path_, text); }

private:
    std::string path_;
    // A duplicate of the original standard error, owned by this object until the destructor puts
    // it back and closes it.
    int saved_;
};

TEST(LogHandlerTest, AFileThatCannotBeOpenedAfterRotationIsReportedAndLoggingGoesOn)
{
    testsupport::TempDir dir;
    testsupport::TempDir scratch;
    const std::string logs = dir.file("logs");
    auto handler = asyncHandler();
    ASSERT_TRUE(handler->open(logs, "vdclient", 64000, 4194304));
    handler->logf("before\n");
    {
        // A separate directory holds the captured errors, so the renaming of the log directory
        // does not touch them.
        StderrToFile errors(scratch.file("stderr.txt"));
        // A plain file where the directory was: not even root can create files below it.
        fs::rename(logs, dir.file("moved"));
        dir.write("logs", "");
        handler->newLog();
        // Rotation happens on the logger thread. Waiting for its message makes sure that the
        // attempt has failed before the directory is put back.
        ASSERT_TRUE(errors.waitFor("ERROR: Could not open new log file " + logs + "/vdclient0.log"));
        handler->logf("lost while there is no file\n");
        fs::remove(logs);
        fs::rename(dir.file("moved"), logs);
        // A second rotation gives the handler a new chance to open its file; the line after it
        // must arrive there.
        handler->newLog();
        handler->logf("after recovery\n");
        // Destroyed while the redirection is still in place, and before the files are read below.
        handler.reset();
    }
    std::vector<std::string> recovered = readLines(logs + "/vdclient0.log");
    ASSERT_GE(recovered.size(), 5u);
    EXPECT_EQ(recovered[0], "...continued");
    EXPECT_NE(recovered[4].find("after recovery"), std::string::npos);
    // The log written before the failure survived the move and was shifted to index 1 by the
    // second rotation.
    EXPECT_NE(readLines(logs + "/vdclient1.log").size(), 0u);
}

TEST(LogHandlerTest, CopiesATextFileIntoTheLog)
{
    testsupport::TempDir dir;
    dir.write("vdclient.cfg", "[Client]\r\nuserId=alice\n");
    {
        LogHandler handler("vdclient", true, false);
        ASSERT_TRUE(handler.open(dir.file("logs"), "vdclient", 64000, 4194304));
        EXPECT_TRUE(handler.log_file(dir.file("vdclient.cfg").c_str(), "CONFIG"));
        // A missing file gives false, yet the log still gets the start line and a notice naming
        // the path.
        EXPECT_FALSE(handler.log_file(dir.file("none.cfg").c_str(), "CONFIG"));
        EXPECT_FALSE(handler.log_file("", "EMPTY"));
    }
    std::vector<std::string> lines = readLines(dir.file("logs/vdclient0.log"));
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[0], "    1 ------------- START OF CONFIG FILE ----------------");
    // The first line of the file ended in "\r\n" and the second in "\n"; neither ending may show
    // up in the log.
    EXPECT_EQ(lines[1], "    2 [Client]");
    EXPECT_EQ(lines[2], "    3 userId=alice");
    EXPECT_EQ(lines[3], "    4 -------------- END OF CONFIG FILE -----------------");
    EXPECT_EQ(lines[4], "    5 ------------- START OF CONFIG FILE ----------------");
    EXPECT_EQ(lines[5], "    6 [No CONFIG file found at " + dir.file("none.cfg") + "]");
    // The next start line follows the notice directly, so a file that was not found gets no end
    // line.
    EXPECT_EQ(lines[6], "    7 ------------- START OF EMPTY FILE ----------------");
}

TEST(LogHandlerTest, ScramblingKeepsNumbersAndLineBreaks)
{
    char text[] = "Secret: alice 1234\r\n";
    Obfuscate(text, sizeof text);
    EXPECT_STRNE(text, "Secret: alice 1234\r\n");
    // The array holds 20 characters and the NUL, so the last two begin at 21 - 3 = 18. A scrambled
    // character must not become NUL either, as that would cut the string short.
    EXPECT_EQ(std::string(text).substr(sizeof text - 3), "\r\n");

    testsupport::TempDir dir;
    {
        auto handler = std::make_unique<LogHandler>("vdclient", false, true);
        ASSERT_TRUE(handler->open(dir.str(), "vdclient", 64000, 4194304));
        handler->logf("user alice\n");
    }
    // The only short line is ours; the handler's own lines are padded to their columns.
    int shortLines = 0;
    for (const std::string& line : readLines(dir.file("vdclient0.log"))) {
        // Six characters of prefix and the ten of "user alice": scrambling keeps the length, so
        // the line is found by its size.
        if (line.size() != 6u + 10u)
            continue;
        shortLines++;
        // The number stays readable. Ours is 2 or 3, depending on whether the logger thread's own
        // first line was queued before it.
        EXPECT_TRUE(line.substr(0, 6) == "    2 " || line.substr(0, 6) == "    3 ") << line;
        EXPECT_EQ(line.find("alice"), std::string::npos);
        EXPECT_EQ(line.find("user"), std::string::npos);
    }
    EXPECT_EQ(shortLines, 1);
}

TEST(LogHandlerTest, OwnsOneTenSecondFlushTimerInAsynchronousFileMode)
{
    testsupport::TempDir dir;
    Reactor reactor;
    Reactor* engineReactor = &reactor;
    TimerQueue* timers = reactor.implementation()->timerQueue();
    // A baseline, as the count is not tied to this reactor; the test asks only that nothing is
    // left over.
    const int liveBefore = Timer::liveTimers();
    {
        auto handler = asyncHandler();
        ASSERT_TRUE(handler->open(dir.str(), "vdclient", 64000, 4194304));
        handler->startFlushTimer(engineReactor);
        ASSERT_EQ(timers->size(), 1u);
        // The time left until the first expiry, in seconds. The tolerance allows for the moment
        // that passes between starting the timer and reading the clock.
        const double firstExpiry = (timers->next_time() - TimerUtil::gettimeofday()).msec() / 1000.0;
        EXPECT_NEAR(firstExpiry, 10.0, 0.5);

        // A second start must be refused: the queue keeps its one timer, and the log gets the
        // error looked for below.
        handler->startFlushTimer(engineReactor);
        EXPECT_EQ(timers->size(), 1u);
    }
    // The reactor is still alive here, so the handler itself must have taken its timer out of the
    // queue.
    EXPECT_EQ(timers->size(), 0u);
    EXPECT_EQ(Timer::liveTimers(), liveBefore);

    std::vector<std::string> texts;
    for (const NumberedLine& line : numberedLines(dir, 0))
        texts.push_back(line.text);
    // Index of the first line containing the text, or -1. The check for "Stopping flushTimer"
    // comes before the order is compared, since -1 would pass as smaller.
    auto position = [&texts](const std::string& text) {
        for (size_t i = 0; i < texts.size(); ++i)
            if (texts[i].find(text) != std::string::npos)
                return static_cast<int>(i);
        return -1;
    };
    EXPECT_GE(position("startFlushTimer     ERROR: flushTimer is already running"), 0);
    EXPECT_GE(position("Stopping flushTimer"), 0);
    // The timer posts its requests to the logger thread and therefore has to stop first.
    EXPECT_LT(position("Stopping flushTimer"), position("Stopping logger thread"));
}

TEST(LogHandlerTest, NoFlushTimerWithoutALoggerThreadOrAFile)
{
    testsupport::TempDir dir;
    Reactor reactor;
    Reactor* engineReactor = &reactor;
    // Two handlers that each lack one condition: this one writes without a logger thread, the
    // other has the thread's mode but was opened without a directory or file name.
    LogHandler synchronous("vdclient", true, false);
    ASSERT_TRUE(synchronous.open(dir.str(), "vdclient", 64000, 4194304));
    synchronous.startFlushTimer(engineReactor);
    auto noFile = asyncHandler();
    ASSERT_TRUE(noFile->open(64000, true));
    noFile->startFlushTimer(engineReactor);
    EXPECT_EQ(reactor.implementation()->timerQueue()->size(), 0u);
}

// An expiry only posts a flush request; the logger thread goes on writing lines after it.
TEST(LogHandlerTest, AFlushTimerExpiryOnlyPostsARequest)
{
    testsupport::TempDir dir;
    {
        // Uses the implementation class, because the test calls onTimeout itself; no reactor has
        // to run and no time has to pass.
        LogHandlerImpl handler("vdclient", false, false);
        ASSERT_TRUE(handler.open(dir.str(), "vdclient", 64000, 4194304));
        handler.logf("before the flushes\n");
        for (int i = 0; i < 3; ++i)
            handler.onTimeout(nullptr);
        handler.logf("after the flushes\n");
    }
    std::vector<std::string> texts;
    for (const NumberedLine& line : numberedLines(dir, 0))
        texts.push_back(line.text);
    auto before = std::find(texts.begin(), texts.end(), "before the flushes");
    EXPECT_NE(before, texts.end());
    // The search starts at the earlier line, so this checks the order too. If that line is
    // missing, the range is empty and this fails as well.
    EXPECT_NE(std::find(before, texts.end(), "after the flushes"), texts.end());
}

} // namespace
