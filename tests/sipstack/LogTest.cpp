/*
 * Drives the process-wide log through the logging macro and through oSIP's parser, then checks
 * what reaches an external logger, the standard streams or a file. A test points the log at a
 * recorder on its own stack with Log::initialize(), logs, and reads back the recorder's copied
 * lines or the file. The recorder is handed over by address, so it has to outlive the logging done
 * under that setting, and nothing may log between its end and the next initialize(). The fixture
 * resets the log after each test, which keeps one test's setting out of the next.
 */
#include "sipstack/Log.h"
#include "sipstack/ExternalLogger.h"
#include "sipstack/SipMessage.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <osipparser2/osip_port.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace sipstack;

namespace {

// Owned copies of one call's arguments. The file name arrives as a bare const char*, so it is
// copied into a string instead of relying on how long the pointer stays good.
struct LoggedLine {
    LogLevel level;
    std::string subsystem;
    std::string appName;
    std::string file;
    int line;
    std::string message;
    std::string messageWithHeaders;
};

// Keeps every line it is handed; answers whether the stack should still write it itself.
class RecordingLogger : public ExternalLogger {
public:
    explicit RecordingLogger(bool alsoOwnOutput = false) : alsoOwnOutput_(alsoOwnOutput) {}

    // Runs on whichever thread logs, so the append shares its lock with lines(), which a test may
    // call meanwhile from its own thread. The file pointer must not be null, since a std::string
    // is built from it.
    bool operator()(LogLevel level, const std::string& subsystem, const std::string& appName, const char* file,
                    int line, const std::string& message, const std::string& messageWithHeaders) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({level, subsystem, appName, file, line, message, messageWithHeaders});
        return alsoOwnOutput_;
    }

    // Returns a copy made under the lock, so a test can walk the result while another thread is
    // still logging.
    std::vector<LoggedLine> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Takes the lock inside lines(), so it must not be called with mutex_ already held.
    std::size_t count() const { return lines().size(); }

private:
    const bool alsoOwnOutput_;
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<LoggedLine> lines_;
};

// The log is process-wide: every test leaves it as the process starts with it.
class LogTest : public testing::Test {
protected:
    // The test body has returned by now, so a recorder local to it is gone; this call replaces the
    // setting that names it before another test can log.
    void TearDown() override { Log::initialize(Log::Type::Cerr, LogLevel::Crit, std::string()); }

    // A fixture member, so the directory still exists when TearDown() moves the log away from a
    // file in it.
    testsupport::TempDir dir_;
};

// Used with regex_match, so the whole line has to fit: date, time with milliseconds, level,
// subsystem, application, file and line number, then the message after a bar. The end of such a
// line reads "WARNING TRANSPORT vdclient LogTest.cpp:42 | port 5060 taken".
const std::regex ownLineFormat(
    R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} WARNING TRANSPORT vdclient LogTest\.cpp:\d+ \| port 5060 taken)");

// The rows pin the order Crit, Err, Warning, Info, Debug, Stack, Bogus: a line passes when its
// level comes no later than the set one. None stands apart: set, it holds back even Crit, and as a
// line's own level it is refused even under Bogus.
TEST_F(LogTest, LineIsHandedOnWhenAtOrUnderTheSetLevel)
{
    struct Case {
        LogLevel set;
        LogLevel line;
        bool handedOn;
    };
    const Case cases[] = {
        {LogLevel::None, LogLevel::Crit, false},      {LogLevel::Crit, LogLevel::Crit, true},
        {LogLevel::Crit, LogLevel::Err, false},       {LogLevel::Err, LogLevel::Crit, true},
        {LogLevel::Warning, LogLevel::Warning, true}, {LogLevel::Warning, LogLevel::Info, false},
        {LogLevel::Info, LogLevel::Info, true},       {LogLevel::Info, LogLevel::Debug, false},
        {LogLevel::Debug, LogLevel::Stack, false},    {LogLevel::Stack, LogLevel::Stack, true},
        {LogLevel::Stack, LogLevel::Bogus, false},    {LogLevel::Bogus, LogLevel::Stack, true},
        {LogLevel::Bogus, LogLevel::Bogus, true},     {LogLevel::Bogus, LogLevel::None, false},
    };
    for (const Case& c : cases) {
        // A new recorder for each row, so the count is 0 or 1 for that row alone.
        RecordingLogger logger;
        // Type File without a file name gives the stack's own output nowhere to go, which keeps
        // the test run quiet; other tests here use the same trick.
        Log::initialize(Log::Type::File, c.set, "vdclient", &logger);
        SIPSTACK_LOG(c.line, "TEST", "line");
        SCOPED_TRACE(testing::Message() << "set " << static_cast<int>(c.set) << ", line " << static_cast<int>(c.line));
        EXPECT_EQ(Log::level(), c.set);
        // The query and the macro are checked separately, since callers may ask isLogging() before
        // building a costly line and both have to agree.
        EXPECT_EQ(Log::isLogging(c.line), c.handedOn);
        EXPECT_EQ(logger.count(), c.handedOn ? 1u : 0u);
    }
}

TEST_F(LogTest, ExternalLoggerGetsTheLineAndDecidesOnTheOwnOutput)
{
    for (const bool alsoOwnOutput : {false, true}) {
        SCOPED_TRACE(alsoOwnOutput);
        // The log appends to its file, so each round gets a name of its own and finds just what it
        // wrote itself.
        const std::string file = dir_.file(alsoOwnOutput ? "own.log" : "none.log");
        RecordingLogger logger(alsoOwnOutput);
        Log::initialize(Log::Type::File, LogLevel::Warning, "vdclient", &logger, file);
        SIPSTACK_LOG(LogLevel::Warning, "TRANSPORT", "port 5060 taken");

        const std::vector<LoggedLine> lines = logger.lines();
        // Has to be an ASSERT: the checks below index lines[0].
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, LogLevel::Warning);
        EXPECT_EQ(lines[0].subsystem, "TRANSPORT");
        EXPECT_EQ(lines[0].appName, "vdclient");
        // The base name is expected, without any directory the compiler was given for the source.
        EXPECT_EQ(lines[0].file, "LogTest.cpp");
        // The exact line number is left open, so the test survives edits further up.
        EXPECT_GT(lines[0].line, 0);
        EXPECT_EQ(lines[0].message, "port 5060 taken");
        EXPECT_TRUE(std::regex_match(lines[0].messageWithHeaders, ownLineFormat)) << lines[0].messageWithHeaders;

        const std::vector<std::string> written = testsupport::readLines(file);
        if (alsoOwnOutput) {
            // The text handed over with headers is the very line the stack writes, so a logger can
            // store it as it stands and match the stack's own file.
            EXPECT_EQ(written, std::vector<std::string>{lines[0].messageWithHeaders});
        } else {
            EXPECT_TRUE(written.empty());
        }
    }
}

// The last row is the edge case: type File without a name writes nowhere and does not fall back to
// a standard stream.
TEST_F(LogTest, OwnOutputGoesWhereTheTypeSays)
{
    struct Case {
        Log::Type type;
        bool named;
        bool onStdout;
        bool onStderr;
        std::size_t fileLines;
    };
    const std::string line = "port 5060 taken";
    const Case cases[] = {
        {Log::Type::Cout, false, true, false, 0},
        {Log::Type::Cerr, false, false, true, 0},
        {Log::Type::File, true, false, false, 1},
        {Log::Type::File, false, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        const std::string file = dir_.file("stack.log");
        // All rows share one name. Without the removal, the unnamed File row would still find the
        // line written by the row before it and count 1 instead of 0.
        std::remove(file.c_str());
        Log::initialize(c.type, LogLevel::Warning, "vdclient", nullptr, c.named ? file : std::string());
        // Capture starts after initialize(), so what is caught comes from the log call, and it
        // ends before the checks, so that gtest's own failure text reaches the real streams.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        SIPSTACK_LOG(LogLevel::Warning, "TRANSPORT", line);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        // Looks for the message inside the output, as the stack puts its own header fields in
        // front of it.
        EXPECT_EQ(out.find(line) != std::string::npos, c.onStdout) << out;
        EXPECT_EQ(err.find(line) != std::string::npos, c.onStderr) << err;
        const std::vector<std::string> written = testsupport::readLines(file);
        EXPECT_EQ(written.size(), c.fileLines);
        for (const std::string& each : written) {
            EXPECT_TRUE(std::regex_match(each, ownLineFormat)) << each;
        }
    }
}

// First half: one line is already in the file and one is logged, so two must be there, in that
// order. Second half: the path lies in a directory that this test does not create, so opening it
// fails.
TEST_F(LogTest, FileIsAppendedToAndAnUnopenableOneWritesNothing)
{
    const std::string file = dir_.file("stack.log");
    dir_.write("stack.log", "earlier\n");
    Log::initialize(Log::Type::File, LogLevel::Info, "vdclient", nullptr, file);
    SIPSTACK_LOG(LogLevel::Info, "TEST", "later");
    const std::vector<std::string> written = testsupport::readLines(file);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0], "earlier");
    EXPECT_NE(written[1].find("| later"), std::string::npos) << written[1];

    // Capture has to begin before initialize(), so that a complaint about the file is caught
    // whether it comes from there or from the first line logged.
    testing::internal::CaptureStderr();
    Log::initialize(Log::Type::File, LogLevel::Info, "vdclient", nullptr, dir_.file("missing/stack.log"));
    SIPSTACK_LOG(LogLevel::Info, "TEST", "nowhere");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot open"), std::string::npos) << err;
    // The message itself is dropped, not diverted to stderr.
    EXPECT_EQ(err.find("nowhere"), std::string::npos) << err;
}

// CR, LF and the control byte must come out in the file as visible escapes, so one call stays one
// line; the tab is let through as it is.
TEST_F(LogTest, LineBreaksInAMessageCannotStartAnotherLine)
{
    const std::string file = dir_.file("stack.log");
    RecordingLogger logger(true);
    Log::initialize(Log::Type::File, LogLevel::Info, "vdclient", &logger, file);
    // The blank after \x01 also ends the hex escape in the literal; a hex digit there would be
    // read as part of it.
    SIPSTACK_LOG(LogLevel::Info, "TEST", std::string("Via: a\r\n2026-01-01 forged\x01 line\ttab"));

    const std::vector<std::string> written = testsupport::readLines(file);
    // A line break that got through would make this 2.
    ASSERT_EQ(written.size(), 1u);
    EXPECT_NE(written[0].find("| Via: a\\r\\n2026-01-01 forged\\x01 line\ttab"), std::string::npos) << written[0];
    // The external logger gets the message as it was.
    EXPECT_EQ(logger.lines().at(0).message, "Via: a\r\n2026-01-01 forged\x01 line\ttab");
}

// Re-initialising while another thread logs: each line goes to the old or the new setting, and
// once initialize() has returned the old external logger is never called again.
TEST_F(LogTest, InitializeFromAnotherThreadWhileLogging)
{
    // Both recorders are declared before the thread and so outlive it, whichever one the log holds
    // at the end.
    RecordingLogger first;
    RecordingLogger second;
    Log::initialize(Log::Type::File, LogLevel::Info, "first", &first);
    std::atomic<bool> stop{false};
    std::atomic<int> logged{0};
    std::thread writer([&] {
        while (!stop.load()) {
            // Both levels used below take Info lines, so a change of level does not hold this line
            // back.
            SIPSTACK_LOG(LogLevel::Info, "TEST", "busy");
            logged.fetch_add(1);
        }
    });
    // Round 0 selects second and round 199, being odd, selects first. The loop therefore ends on
    // first, and the call after it is a real switch. Application name and logger change together,
    // so a line that mixed two settings would show.
    for (int round = 0; round < 200; ++round) {
        const bool even = round % 2 == 0;
        Log::initialize(Log::Type::File, even ? LogLevel::Debug : LogLevel::Info, even ? "second" : "first",
                        even ? &second : &first);
    }
    Log::initialize(Log::Type::File, LogLevel::Info, "second", &second);
    // Read only after initialize() has returned; from here on the number must stand still.
    const std::size_t firstAfterSwitch = first.count();
    const int loggedAtSwitch = logged.load();
    // Gives a late call to the old logger time to show itself: if 5000 lines were logged at the
    // switch, this waits for 5100. The counter goes up after the log call, so these are finished
    // lines.
    while (logged.load() < loggedAtSwitch + 100) {
        std::this_thread::yield();
    }
    stop = true;
    // Joined before the checks, because destroying a thread that is still joinable ends the
    // process.
    writer.join();

    EXPECT_EQ(first.count(), firstAfterSwitch);
    EXPECT_GT(second.count(), 0u);
    for (const RecordingLogger* logger : {&first, &second}) {
        const std::string expectedApp = logger == &first ? "first" : "second";
        for (const LoggedLine& line : logger->lines()) {
            EXPECT_EQ(line.appName, expectedApp);
        }
    }
}

// oSIP's own trace: a message it cannot read makes it explain why. Its lines are formatted into a
// bounded buffer, and text from the message is only ever data.
TEST_F(LogTest, OsipLinesArriveUnderTheirOwnSubsystem)
{
    // Longer than the buffer the trace line is formatted into, so the third row has to come out
    // cut short.
    const std::string longContact(3000, 'y');
    struct Case {
        std::string message;
        LogLevel level;
        std::string file;
        std::string text;
    };
    // The second row puts %s%n%x into the header. It must appear literally in the line; taken as a
    // format, it would reach for arguments that were not passed.
    const Case cases[] = {
        {"NOT A SIP MESSAGE\r\n\r\n", LogLevel::Err, "osip_message_parse.c", "Could not parse start line of message."},
        {"OPTIONS sip:a@127.0.0.1 SIP/2.0\r\nContact: <<%s%n%x\r\nContent-Length: 0\r\n\r\n", LogLevel::Warning,
         "osip_parser_cfg.c", "Could not set header: contact: <<%s%n%x"},
        {"OPTIONS sip:a@127.0.0.1 SIP/2.0\r\nContact: <<" + longContact + "\r\nContent-Length: 0\r\n\r\n",
         LogLevel::Warning, "osip_parser_cfg.c", "Could not set header: contact: <<yyyyyyyy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        RecordingLogger logger;
        Log::initialize(Log::Type::File, LogLevel::Debug, "vdclient", &logger);
        // The result does not matter here; the parse is run for the trace it causes.
        SipMessage::make(c.message);

        const std::vector<LoggedLine> lines = logger.lines();
        ASSERT_FALSE(lines.empty());
        // Just the first line is checked, since oSIP may go on to report the same failure at
        // further levels of its parser.
        EXPECT_EQ(lines[0].subsystem, "OSIP");
        EXPECT_EQ(lines[0].level, c.level);
        EXPECT_EQ(lines[0].file, c.file);
        EXPECT_GT(lines[0].line, 0);
        // rfind() with position 0 tests for a prefix, so the cut-off text of the long row still
        // matches.
        EXPECT_EQ(lines[0].message.rfind(c.text, 0), 0u) << lines[0].message;
        EXPECT_LT(lines[0].message.size(), longContact.size());
        // The line arrives without a line break at its end, like one logged through the macro.
        EXPECT_NE(lines[0].message.back(), '\n');
    }
}

// Checks that setting the log's level also switches oSIP's own levels, so that oSIP does not
// format lines the log would then refuse.
TEST_F(LogTest, OsipTracesOnlyTheLevelsTheLogTakes)
{
    SipMessage::make("OPTIONS sip:a@127.0.0.1 SIP/2.0\r\n\r\n"); // oSIP set up before the levels change
    struct Case {
        LogLevel set;
        std::vector<osip_trace_level_t> on;
    };
    // The levels do not map one to one: Err adds both OSIP_BUG and OSIP_ERROR, Info adds INFO1 and
    // INFO2, and Debug adds INFO3 and INFO4.
    const Case cases[] = {
        {LogLevel::None, {}},
        {LogLevel::Crit, {OSIP_FATAL}},
        {LogLevel::Err, {OSIP_FATAL, OSIP_BUG, OSIP_ERROR}},
        {LogLevel::Warning, {OSIP_FATAL, OSIP_BUG, OSIP_ERROR, OSIP_WARNING}},
        {LogLevel::Info, {OSIP_FATAL, OSIP_BUG, OSIP_ERROR, OSIP_WARNING, OSIP_INFO1, OSIP_INFO2}},
        {LogLevel::Debug,
         {OSIP_FATAL, OSIP_BUG, OSIP_ERROR, OSIP_WARNING, OSIP_INFO1, OSIP_INFO2, OSIP_INFO3, OSIP_INFO4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.set));
        Log::initialize(Log::Type::File, c.set, "vdclient");
        std::vector<osip_trace_level_t> on;
        // END_TRACE_LEVEL is one past the last level. Walking upwards fills the vector in enum
        // order, which the rows must follow because vectors compare element by element.
        for (int level = TRACE_LEVEL0; level < END_TRACE_LEVEL; ++level) {
            if (osip_is_trace_level_activate(static_cast<osip_trace_level_t>(level))) {
                on.push_back(static_cast<osip_trace_level_t>(level));
            }
        }
        EXPECT_EQ(on, c.on);
    }

    // The same check from end to end: this text gives an Err line in the test above, but under
    // Crit the parse fails without a line.
    RecordingLogger logger;
    Log::initialize(Log::Type::File, LogLevel::Crit, "vdclient", &logger);
    EXPECT_EQ(SipMessage::make("NOT A SIP MESSAGE\r\n\r\n"), nullptr);
    EXPECT_EQ(logger.count(), 0u);
}

} // namespace
