/*
 * Checks the adapter that carries the SIP stack's log lines into the engine's tracer, by reading
 * back the trace file it ends up in. The fixture installs a tracer over a temporary file as the
 * process-wide default. Some tests call the adapter directly, others hand it to the stack's logger
 * and log through the stack's macro, so that the stack's own level filter takes part. Both the
 * default tracer and the stack's logger are global state, which is why the fixture puts them back
 * after each test.
 */
#include "sip/LogAdapter.h"
#include "sipstack/Log.h"

#include "support/TempDir.h"
#include "util/LogHandler.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"
#include "util/Tracer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using sipstack::Log;
using sipstack::LogLevel;

namespace {

// A tracer writing synchronously into a file of its own, installed as the default, tracing the
// SIP group only.
class LogAdapterTest : public testing::Test {
protected:
    void SetUp() override
    {
        handler_ = std::make_unique<LogHandler>("test", true, false);
        ASSERT_TRUE(handler_->open(dir_.str(), "trace", 64000, 4194304));
        tracer_ = std::make_unique<Tracer>(handler_.get());
        tracer_->setLogGroupsInclude("SIP");
        tracer_->setLogLevel("DEBUG");
        previous_ = qox::set_default_logger(tracer_.get());
    }

    void TearDown() override
    {
        // Initialized here without the adapter, and before the tracer is swapped back, so that no
        // later stack line is sent through what a test set up.
        Log::initialize(Log::Type::Cerr, LogLevel::Crit, std::string());
        qox::set_default_logger(previous_);
    }

    // The file's lines without their "%5d " numbers.
    std::vector<std::string> fileLines() const
    {
        // The prefix is six characters, five for the number and one space: "    1 SIP" becomes
        // "SIP". A line no longer than that is kept whole.
        std::vector<std::string> lines;
        for (const std::string& line : testsupport::readLines(dir_.file("trace0.log"))) {
            lines.push_back(line.size() > 6 ? line.substr(6) : line);
        }
        return lines;
    }

    // Calls the adapter directly, past the stack's level filter, so even levels the stack would
    // hold back reach the tracer.
    bool logThrough(LogLevel level, const std::string& message)
    {
        return logAdapter(level, "TRANSPORT", "vdclient", "Transport.cpp", 42, message, "with headers");
    }

    // Members are destroyed in reverse order: the tracer goes before the handler it was given a
    // bare pointer to, and the directory goes last.
    testsupport::TempDir dir_;
    std::unique_ptr<LogHandler> handler_;
    std::unique_ptr<Tracer> tracer_;
    Tracer* previous_ = nullptr;
};

TEST_F(LogAdapterTest, OneSipLineWithTheStackAsClassAndFileLineAsMethod)
{
    EXPECT_FALSE(logThrough(LogLevel::Warning, "Bound 127.0.0.1:5060"));

    const std::vector<std::string> lines = fileLines();
    ASSERT_EQ(lines.size(), 1u);
    // Searching backwards from position 0 can only match at the start, so this is a prefix check.
    // The column padding is part of it; whatever follows the message is not.
    EXPECT_EQ(lines[0].rfind("SIP        sipstack                  Transport.cpp:42                         "
                             "Bound 127.0.0.1:5060",
                             0),
              0u)
        << lines[0];
}

// Text from a peer cannot start a line of its own in the trace.
TEST_F(LogAdapterTest, LineBreaksInAMessageStayInItsLine)
{
    logThrough(LogLevel::Warning, "Bad header: x\r\n2026 SEVERE forged");

    const std::vector<std::string> lines = fileLines();
    ASSERT_EQ(lines.size(), 1u);
    // The doubled backslashes stand for the visible characters \r\n, while the message logged
    // above held the real control characters.
    EXPECT_NE(lines[0].find("Bad header: x\\r\\n2026 SEVERE forged"), std::string::npos) << lines[0];
}

// Each stack level lands on one tracer level: written when the tracer's minimum is that level,
// not when it is the next one up.
TEST_F(LogAdapterTest, StackLevelsMapOntoTracerLevels)
{
    struct Case {
        LogLevel stack;
        int tracer;
    };
    const Case cases[] = {
        {LogLevel::Crit, TLevel::SEVERE},     {LogLevel::Err, TLevel::SEVERE},
        {LogLevel::Warning, TLevel::WARNING}, {LogLevel::Info, TLevel::INFO},
        {LogLevel::Debug, TLevel::DEBUG},     {LogLevel::Stack, TLevel::DEBUG},
        {LogLevel::Bogus, TLevel::DEBUG},     {static_cast<LogLevel>(5), TLevel::DEBUG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.stack));
        const std::string at = "at " + std::to_string(static_cast<int>(c.stack));
        const std::string above = "above " + std::to_string(static_cast<int>(c.stack));
        // The file keeps growing over the cases, so each text carries its stack level: for level
        // 5, "at 5" must appear once and "above 5" not at all.
        tracer_->setLogLevel(TLevel::convert(c.tracer));
        logThrough(c.stack, at);
        tracer_->setLogLevel(TLevel::convert(c.tracer + 1));
        logThrough(c.stack, above);

        int atCount = 0;
        int aboveCount = 0;
        for (const std::string& line : fileLines()) {
            atCount += line.find(at) != std::string::npos ? 1 : 0;
            aboveCount += line.find(above) != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(atCount, 1);
        EXPECT_EQ(aboveCount, 0);
        EXPECT_EQ(LogAdapter::tracerLevelFor(c.stack), c.tracer);
    }
}

TEST_F(LogAdapterTest, StackLevelFollowsTheTracerLevel)
{
    struct Case {
        const char* tracer;
        LogLevel stack;
    };
    // DEBUG and INFO both give Info, so a tracer at DEBUG still doesn't open the stack's Debug
    // lines, although the adapter would map them to DEBUG.
    const Case cases[] = {
        {"DEBUG", LogLevel::Info},  {"INFO", LogLevel::Info},  {"WARNING", LogLevel::Warning},
        {"SEVERE", LogLevel::Crit}, {"MAIN", LogLevel::Warning}, {"OFF", LogLevel::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LogAdapter::stackLevelFor(c.tracer), c.stack) << c.tracer;
    }
}

// At each tracer level the stack builds the text of the lines the tracer writes and of no other.
TEST_F(LogAdapterTest, TheStackFormatsOnlyTheLinesTheTracerWrites)
{
    const LogLevel stackLevels[] = {LogLevel::Crit, LogLevel::Err,   LogLevel::Warning,
                                    LogLevel::Info, LogLevel::Debug, LogLevel::Stack};
    for (const char* tracerLevel : {"DEBUG", "INFO", "MAIN", "WARNING", "SEVERE", "OFF"}) {
        SCOPED_TRACE(tracerLevel);
        tracer_->setLogLevel(tracerLevel);
        Log::initialize(Log::Type::Cout, LogAdapter::stackLevelFor(tracerLevel), "vdclient", &logAdapter);
        const std::size_t before = fileLines().size();
        int built = 0;
        // Counts how often the macro evaluates its text argument, which shows whether a suppressed
        // line still costs its formatting.
        const auto text = [&built] {
            ++built;
            return std::string("a stack line");
        };
        for (const LogLevel level : stackLevels) {
            SIPSTACK_LOG(level, "TRANSPORT", text());
        }
        const std::size_t written = fileLines().size() - before;
        EXPECT_EQ(static_cast<std::size_t>(built), written);
    }
}

// The stack set up as the proxy does: its lines reach the tracer and nothing of its own output.
TEST_F(LogAdapterTest, StackLinesReachTheTracerOnly)
{
    // Cout is chosen so that anything the stack printed itself would land in the captured output.
    Log::initialize(Log::Type::Cout, LogAdapter::stackLevelFor("INFO"), "vdclient", &logAdapter);
    testing::internal::CaptureStdout();
    SIPSTACK_LOG(LogLevel::Info, "TRANSPORT", "Bound 127.0.0.1:5060");
    SIPSTACK_LOG(LogLevel::Debug, "TRANSPORT", "not handed on");
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(out, "");
    const std::vector<std::string> lines = fileLines();
    ASSERT_EQ(lines.size(), 1u);
    // The macro takes the file name from this source file. The line number is left out, so edits
    // above don't break the check.
    EXPECT_NE(lines[0].find("sipstack                  LogAdapterTest.cpp:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("Bound 127.0.0.1:5060"), std::string::npos) << lines[0];
}

} // namespace
