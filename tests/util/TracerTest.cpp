/*
 * Checks the trace path from the static Trace calls through the default Tracer to the log file and
 * the callback, and the name tables of TLevel and TGroup. The fixture gives each test a fresh
 * directory, handler and tracer, and puts the previous default back afterwards. A test sets level
 * and groups, logs, then reads trace0.log back through fileLines or looks at callbackLines. The
 * setup includes no groups, so filtered messages get lost until a test selects some. The tests at
 * the end need no fixture and use a Tracer without a handler or none at all.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "thread/Thread.h"
#include "util/LogHandler.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"
#include "util/Tracer.h"

namespace {

using Trace = TraceFunctor<TraceWrapper>;

// Global because the callback is a plain function with no context argument; SetUp empties it, or
// lines of an earlier test would be counted.
std::vector<std::string> callbackLines;

void collectLine(const char* line)
{
    callbackLines.push_back(line);
}

// A synchronous handler on a temporary directory with a tracer installed as the default.
class TracerTest : public testing::Test {
protected:
    void SetUp() override
    {
        callbackLines.clear();
        handler_ = std::make_unique<LogHandler>("test", true, false);
        ASSERT_TRUE(handler_->open(dir_.str(), "trace", 64000, 4194304));
        tracer_ = std::make_unique<Tracer>(handler_.get());
        // From here on the static Trace calls reach this tracer; the one it replaces is kept for
        // TearDown.
        previous_ = qox::set_default_logger(tracer_.get());
    }

    void TearDown() override
    {
        tracer_->setLogCallback(nullptr);
        // Has to happen before the members go, or the default would point to a destroyed tracer.
        qox::set_default_logger(previous_);
    }

    // The file's lines without their "%5d " numbers.
    std::vector<std::string> fileLines() const
    {
        // The handler still has the file open, so this relies on each line being written out by
        // the time the log call returns.
        std::ifstream in(dir_.file("trace0.log"));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line.size() > 6 ? line.substr(6) : line);
        return lines;
    }

    void enableAll()
    {
        tracer_->setLogLevel("DEBUG"); // before the groups, so that it writes no line itself
        tracer_->setLogGroupsInclude("ALL");
    }

    // The order matters: members are destroyed from the last to the first, so the tracer goes
    // before the handler it uses, and the handler before the directory that contains its file.
    testsupport::TempDir dir_;
    std::unique_ptr<LogHandler> handler_;
    std::unique_ptr<Tracer> tracer_;
    Tracer* previous_ = nullptr;
};

std::string tail()
{
    // The tests log on their own thread, so the id found here is the one in the line. The
    // timestamp that follows it changes with each run and is matched by shape only.
    return ", tid=" + std::to_string(static_cast<unsigned long>(Thread::getCurrentThreadId())) + ", ";
}

const std::regex kTimeStamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})");

struct TraceGoldenCase {
    int group;
    int level;
    const char* cls;
    const char* method;
    const char* id;
    std::string text;
    const char* expected; // up to ", tid="
};

TEST_F(TracerTest, GoldenLines)
{
    enableAll();
    // The second case overruns several columns: two group bits have no common name and become
    // UNKNOWN, the class name of 30 letters is cut to 25, and the method name of 25 letters is
    // written in full although its column is narrower. In the third, 80 letters fill the message
    // column exactly, so no blanks follow.
    const TraceGoldenCase cases[] = {
        {TGroup::TCP, TLevel::MAIN, "TcpConnection", "onConnect", "127.0.0.1:5060", "Connected",
         "TCP        TcpConnection             onConnect           127.0.0.1:5060       Connected                                                                 "},
        {TGroup::TCP | TGroup::UDP, TLevel::SEVERE, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd", "methodNameOfTwentyFiveChr", "",
         "ERROR: cut class, long method",
         "UNKNOWN    ABCDEFGHIJKLMNOPQRSTUVWXY methodNameOfTwentyFiveChr                     ERROR: cut class, long method                                             "},
        {TGroup::MEDIA_CTRL, TLevel::DEBUG, "MediaSession", "start", "0x7f00", std::string(80, 'x'),
         "MEDIA-CTRL MediaSession              start               0x7f00               xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
        {TGroup::ALL, TLevel::INFO, "Trace", "setLogLevel", "", "Got new logLevel MAIN",
         "ALL        Trace                     setLogLevel                              Got new logLevel MAIN                                                     "},
    };
    for (const TraceGoldenCase& c : cases)
        Trace::log(c.group, c.level, c.cls, c.method, c.id, c.text);

    std::vector<std::string> lines = fileLines();
    // Stops here on a wrong count, because the loop uses the line index for cases as well.
    ASSERT_EQ(lines.size(), std::size(cases));
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string expectedStart = std::string(cases[i].expected) + tail();
        ASSERT_EQ(lines[i].substr(0, expectedStart.size()), expectedStart) << "case " << i;
        // regex_match has to cover the whole rest, so nothing may follow the timestamp.
        EXPECT_TRUE(std::regex_match(lines[i].substr(expectedStart.size()), kTimeStamp)) << lines[i];
    }
    // Read again directly, since fileLines strips the number; counting starts at 1, right-aligned
    // in five places plus a blank.
    std::ifstream in(dir_.file("trace0.log"));
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first.substr(0, 6), "    1 ");
}

TEST_F(TracerTest, CallbackGetsIdPrefixWhileTheFileKeepsColumns)
{
    enableAll();
    tracer_->setLogCallback(collectLine);
    Trace::log(TGroup::SIP, TLevel::MAIN, "SipProxy", "onRequest", "10.0.0.1:5060", "INVITE");
    // The overload without an id: the callback then gets the bare text, with no ": " in front.
    Trace::log(TGroup::SIP, TLevel::MAIN, "SipProxy", "onRequest", "no id");
    ASSERT_EQ(callbackLines.size(), 2u);
    EXPECT_EQ(callbackLines[0], "10.0.0.1:5060: INVITE");
    EXPECT_EQ(callbackLines[1], "no id");
    std::vector<std::string> lines = fileLines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string expected =
        "SIP        SipProxy                  onRequest           10.0.0.1:5060        INVITE    ";
    EXPECT_EQ(lines[0].substr(0, expected.size()), expected);
}

TEST_F(TracerTest, LongMessagesAreCutWithTheCallbackPrefix)
{
    enableAll();
    tracer_->setLogCallback(collectLine);
    Trace::log(TGroup::UDP, TLevel::MAIN, "UdpSocket", "send", "1.2.3.4:5", std::string(5000, 'm'));
    ASSERT_EQ(callbackLines.size(), 1u);
    EXPECT_EQ(callbackLines[0].size(), 4094u);
    EXPECT_EQ(callbackLines[0].substr(0, 11), "1.2.3.4:5: ");
    std::vector<std::string> lines = fileLines();
    ASSERT_EQ(lines.size(), 1u);
    // The file shows the id in its own column, yet the message is cut at the same 4083 letters as
    // for the callback.
    EXPECT_NE(lines[0].find(std::string(4094 - 11, 'm') + ", tid="), std::string::npos);
}

TEST_F(TracerTest, SilentModeFeedsOnlyTheCallback)
{
    enableAll();
    tracer_->setLogCallback(collectLine);
    Trace::setSilent(true);
    EXPECT_TRUE(Trace::isSilent());
    Trace::log(TGroup::CLI, TLevel::SEVERE, "Commands", "setUser", "passwd: *****");
    // The raw form without group and level follows the same rule: it reaches the callback but not
    // the file.
    Trace::log("raw configuration line");
    EXPECT_EQ(callbackLines, (std::vector<std::string>{"passwd: *****", "raw configuration line"}));
    handler_.reset(); // a silent handler writes no closing banner either
    // TearDown still calls the tracer, so one without a handler takes the place of the old one and
    // becomes the default.
    tracer_ = std::make_unique<Tracer>(nullptr);
    qox::set_default_logger(tracer_.get());
    EXPECT_TRUE(fileLines().empty());
}

TEST_F(TracerTest, FiltersByLevelAndGroup)
{
    EXPECT_FALSE(Trace::isOn(TGroup::TCP, TLevel::SEVERE)); // no groups yet
    Trace::log(TGroup::NONE, TLevel::SEVERE, "C", "m", "lost");
    tracer_->setLogGroupsInclude("TCP");
    // The announcement of a new level belongs to group UTIL, which is not included here, so it
    // adds no line and the count below stays at one.
    tracer_->setLogLevel("WARNING");
    EXPECT_FALSE(Trace::isOn(TGroup::TCP, TLevel::MAIN));
    EXPECT_TRUE(Trace::isOn(TGroup::TCP, TLevel::WARNING));
    // The highest level does not help a message whose group is not included; both tests must pass.
    EXPECT_FALSE(Trace::isOn(TGroup::UDP, TLevel::SEVERE));
    EXPECT_TRUE(Trace::isOn(TGroup::TCP | TGroup::UDP, TLevel::SEVERE)); // shares a bit
    Trace::log(TGroup::TCP, TLevel::MAIN, "C", "m", "below level");
    Trace::log(TGroup::TCP, TLevel::SEVERE, "C", "m", "written");
    std::vector<std::string> lines = fileLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("written"), std::string::npos);
}

TEST_F(TracerTest, SetLogLevelAnnouncesItselfOnlyWhenVisible)
{
    tracer_->setLogGroupsInclude("UTIL");
    tracer_->setLogLevel("MAIN");
    // Only this call leaves a line, not the one before it: INFO lies below MAIN, and the level is
    // lower now. The name is trimmed before it is stored, so getLogLevel returns "INFO", while the
    // announcement repeats the argument with its blanks.
    tracer_->setLogLevel(" INFO ");
    EXPECT_EQ(Trace::getLogLevel(), "INFO");
    std::vector<std::string> lines = fileLines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string expected =
        "UTIL       Trace                     setLogLevel                              Got new logLevel  INFO ";
    EXPECT_EQ(lines[0].substr(0, expected.size()), expected);
}

TEST_F(TracerTest, ErrorTexts)
{
    EXPECT_EQ(Trace::getError(ENOENT, false), std::strerror(ENOENT));
    // With the flag set, the same number is not looked up as a system error and comes back as
    // plain text.
    EXPECT_EQ(Trace::getError(ENOENT, true), "<unknown error> = " + std::to_string(ENOENT));
    // Numbers outside the range of errno values, negative or too large, give the same fallback
    // text instead of what strerror would say.
    EXPECT_EQ(Trace::getError(-1, false), "<unknown error> = -1");
    EXPECT_EQ(Trace::getError(100000, false), "<unknown error> = 100000");

    tracer_->setLogGroupsInclude("NONE");
    // logErr gets no error number and takes it from errno, so nothing that could change errno may
    // come between this line and the call. logIdErr is given its number as an argument.
    errno = ENOENT;
    Trace::logErr("QOXFile", "open", "ERROR: open failed: ");
    Trace::logIdErr("TcpConnector", "connect", "127.0.0.1:80", "ERROR: connect failed: ", ECONNREFUSED);
    std::vector<std::string> lines = fileLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(std::string("ERROR: open failed: ") + std::strerror(ENOENT)), std::string::npos);
    EXPECT_NE(lines[1].find(std::string("127.0.0.1:80         ERROR: connect failed: ") + std::strerror(ECONNREFUSED)),
              std::string::npos);
}

TEST_F(TracerTest, RawAndIndentedLines)
{
    Trace::log("[Client]"); // no test: written whatever the groups
    tracer_->logIndented("a", "b", "c");
    std::vector<std::string> lines = fileLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[Client]");
    std::string expected = "a";
    // One letter plus 29 blanks makes columns of 30, 30 and 80 characters; the thread id and the
    // time follow as in other lines.
    expected.append(29, ' ').append("b").append(29, ' ').append("c").append(79, ' ').append(tail());
    EXPECT_EQ(lines[1].substr(0, expected.size()), expected);
}

TEST(TraceFunctorTest, WithoutADefaultTracerEverythingIsANoOp)
{
    Tracer* previous = qox::set_default_logger(nullptr);
    // Each call has to cope with a missing tracer: tests answer false, log and set calls do
    // nothing, and text getters return an empty string.
    EXPECT_FALSE(Trace::isOn(TGroup::ALL, TLevel::SEVERE));
    Trace::log(TGroup::TCP, TLevel::SEVERE, "C", "m", "nowhere");
    Trace::setLogLevel("DEBUG");
    EXPECT_EQ(Trace::getLogLevel(), "");
    EXPECT_EQ(Trace::getLogGroupsInclude(), "");
    EXPECT_EQ(Trace::getError(ENOENT, false), "");
    // Puts the previous tracer back and at the same time shows that null was still installed, as
    // the call returns the one it replaces.
    EXPECT_EQ(qox::set_default_logger(previous), nullptr);
}

TEST(TLevelTest, NamesAndNumbers)
{
    // Blanks around a name are ignored, but a tab is not, and case counts. Text that matches no
    // name gives 5, the same as SEVERE, so a mistyped level lets few messages through.
    const std::pair<const char*, int> names[] = {
        {"DEBUG", 1}, {"INFO", 2},  {"  MAIN  ", 3}, {"WARNING", 4}, {"SEVERE", 5},
        {"OFF", 6},   {"debug", 5}, {"", 5},         {"\tMAIN", 5},
    };
    for (const auto& [name, value] : names)
        EXPECT_EQ(TLevel::convert(std::string(name)), value) << name;
    EXPECT_EQ(TLevel::convert(4), "WARNING");
    // Valid numbers run from 1 to 6; the neighbours on both sides have no name.
    EXPECT_EQ(TLevel::convert(0), "UNKNOWN");
    EXPECT_EQ(TLevel::convert(7), "UNKNOWN");
}

TEST(TGroupTest, NamesAndNumbers)
{
    // Each group is one bit, from NONE with 1 up to DEVICE with 131072, and ALL is the sum of the
    // 18 bits, 262143. Both spellings of MEDIA-CTRL are accepted; unknown or empty text becomes
    // NONE.
    const std::pair<const char*, int> names[] = {
        {"NONE", 1},        {" TCP", 2},     {"MEDIA-CTRL", 256}, {"MEDIA_CTRL", 256},
        {"DEVICE", 131072}, {"ALL", 262143}, {"tcp", 1},          {"", 1},
    };
    for (const auto& [name, value] : names)
        EXPECT_EQ(TGroup::convert(std::string(name)), value) << name;
    EXPECT_EQ(TGroup::convert(256), "MEDIA-CTRL");
    EXPECT_EQ(TGroup::convert(262143), "ALL");
    // 6 is TCP and UDP together, 2 + 4; a mixed value other than ALL has no name.
    EXPECT_EQ(TGroup::convert(6), "UNKNOWN");
}

TEST(TracerGroupsTest, IncludeAndExcludeListsDescribeTheSameMask)
{
    // The order is that of the bits, lowest first, which is the order in which a list is built
    // from a mask.
    const std::string allNames =
        "NONE,TCP,UDP,TIMER,UTIL,ALIVE,STUN,MEDIA,MEDIA-CTRL,TUNNEL,SIP,CALL,CLI,EVENT,SDK,SOCKS,H323,DEVICE";
    Tracer t(nullptr);
    t.setLogLevel("DEBUG");

    t.setLogGroupsInclude("TCP, UDP");
    // The list that was set comes back as it was written, blank included; the opposite list is
    // built from the mask.
    EXPECT_EQ(t.getLogGroupsInclude(), "TCP, UDP");
    EXPECT_EQ(t.getLogGroupsExclude(),
              "NONE,TIMER,UTIL,ALIVE,STUN,MEDIA,MEDIA-CTRL,TUNNEL,SIP,CALL,CLI,EVENT,SDK,SOCKS,H323,DEVICE");
    EXPECT_TRUE(t.isOn(TGroup::UDP, TLevel::DEBUG));
    EXPECT_FALSE(t.isOn(TGroup::NONE, TLevel::DEBUG));

    t.setLogGroupsInclude("");
    // An empty include list clears the whole mask, the NONE bit too, so not even ALL finds a
    // common bit.
    EXPECT_FALSE(t.isOn(TGroup::ALL, TLevel::SEVERE));

    // Excluding nothing switches on each group, the exact opposite of including nothing.
    t.setLogGroupsExclude("");
    EXPECT_EQ(t.getLogGroupsInclude(), allNames);
    EXPECT_TRUE(t.isOn(TGroup::DEVICE, TLevel::DEBUG));

    t.setLogGroupsExclude("ALL");
    EXPECT_EQ(t.getLogGroupsInclude(), "");
    EXPECT_FALSE(t.isOn(TGroup::ALL, TLevel::SEVERE));

    t.setLogGroupsInclude("MEDIA_CTRL");
    // Keeps the spelling with the underscore because the text is returned as set; a list built
    // from the mask uses the hyphen.
    EXPECT_EQ(t.getLogGroupsInclude(), "MEDIA_CTRL");
    EXPECT_TRUE(t.isOn(256, TLevel::DEBUG));
    // All groups but this one, 262143 - 256: no bit in common with the mask, so the answer is
    // false.
    EXPECT_FALSE(t.isOn(~256 & TGroup::ALL, TLevel::DEBUG));

    t.setLogGroupsExclude("MEDIA_CTRL");
    EXPECT_EQ(t.getLogGroupsExclude(), "MEDIA_CTRL");
    EXPECT_EQ(t.getLogGroupsInclude(),
              "NONE,TCP,UDP,TIMER,UTIL,ALIVE,STUN,MEDIA,TUNNEL,SIP,CALL,CLI,EVENT,SDK,SOCKS,H323,DEVICE");

    EXPECT_EQ(Tracer::toGroup(",TCP"), 3); // an empty piece counts as NONE
    EXPECT_EQ(Tracer::toGroup("TCP,"), 2); // a trailing empty piece is dropped
    // The empty piece in the middle adds the NONE bit: 2 + 1 + 4.
    EXPECT_EQ(Tracer::toGroup("TCP,,UDP"), 7);
    EXPECT_EQ(Tracer::toGroup("bogus"), 1);
    EXPECT_EQ(Tracer::toGroupString(TGroup::ALL), allNames);
}

} // namespace
