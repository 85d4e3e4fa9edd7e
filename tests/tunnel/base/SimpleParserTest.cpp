// Simple frames: a 2-byte length, then the payload.

#include "tunnel/base/SimpleParser.h"
#include "tunnel/base/TcpParserFactory.h"

#include "ParserProbe.h"

#include <gtest/gtest.h>

using namespace parsertest;
using namespace std::string_literals;

namespace {

std::string repeated(size_t count, char c)
{
    return std::string(count, c);
}

// A stream of equal frames of the given payload size.
std::string framesOf(size_t count, size_t payload)
{
    std::string stream;
    for (size_t i = 0; i < count; ++i)
        stream += simpleFrame(repeated(payload, static_cast<char>('a' + i % 26)));
    return stream;
}

std::vector<std::string> payloadsOf(size_t count, size_t payload)
{
    std::vector<std::string> payloads;
    for (size_t i = 0; i < count; ++i)
        payloads.push_back(repeated(payload, static_cast<char>('a' + i % 26)));
    return payloads;
}

TEST(SimpleParserTest, Chunkings)
{
    const std::string fourth = simpleFrame("fourth");
    const std::string largest = repeated(SimpleParser::BUFFER_SIZE - 2, 'L');
    const std::string twenty = framesOf(20, 1000);
    const std::vector<Chunking> table = {
        {"three frames and half a fourth, then the rest",
         {simpleFrame("one") + simpleFrame("") + simpleFrame("three") + fourth.substr(0, 4), fourth.substr(4)},
         {3, 4},
         {"one", "", "three", "fourth"}},
        {"one byte, then the rest", {"\0"s, "\3abc"s}, {0, 1}, {"abc"}},
        {"an empty frame at the end of a chunk waits for one more byte",
         {simpleFrame("ab") + simpleFrame(""), "\0"s},
         {1, 2},
         {"ab", ""}},
        {"an empty frame alone waits too", {simpleFrame(""), simpleFrame("x")}, {0, 2}, {"", "x"}},
        {"length bytes forwarded", {simpleFrame("abc") + simpleFrame("") + "\0"s}, {2}, {"\0\3abc"s, "\0\0"s}, true},
        {"length bytes forwarded from the receive buffer",
         {"\0\3a"s, "bc"s + simpleFrame("de")},
         {0, 2},
         {"\0\3abc"s, "\0\2de"s},
         true},
        {"the largest frame the buffer holds, in pieces", cut(simpleFrame(largest), 3900), {0, 0, 0, 0, 1}, {largest}},
        {"a chunk larger than the room left in the buffer",
         {twenty.substr(0, 1), twenty.substr(1)},
         {0, 20},
         payloadsOf(20, 1000)},
    };
    for (const Chunking& row : table)
        expectChunking(TcpParserFactory::createSimpleParser(), row);
}

TEST(SimpleParserTest, FramesWhatItSends)
{
    struct Row {
        std::string name;
        std::string data;
        bool lengthBytesSet;
        bool result;
        std::vector<std::string> sent;
    };
    const std::string longest = repeated(SimpleParser::MAX_PAYLOAD, 'x');
    const std::vector<Row> table = {
        {"framed here", "abc", false, true, {"\0\3abc"s}},
        {"framed by the caller", "abc", true, true, {"abc"}},
        {"empty payload", "", false, true, {"\0\0"s}},
        {"the longest payload", longest, false, true, {"\xff\xff"s + longest}},
        {"one byte too long: refused, not cut", longest + "x", false, false, {}},
    };
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        OwnedParser parser(TcpParserFactory::createSimpleParser());
        ParserProbe probe(parser.get());
        EXPECT_EQ(parser->send(row.data.data(), static_cast<int>(row.data.size()), row.lengthBytesSet), row.result);
        EXPECT_EQ(probe.sent, row.sent);
        EXPECT_EQ(probe.sentFramed, std::vector<bool>(row.sent.size(), true));
    }
}

TEST(SimpleParserTest, SendAnswersWhatTheSenderSays)
{
    OwnedParser parser(TcpParserFactory::createSimpleParser());
    EXPECT_FALSE(parser->send("abc", 3, false)) << "no sender";
    ParserProbe probe(parser.get());
    probe.accepts = false;
    EXPECT_FALSE(parser->send("abc", 3, false));
    EXPECT_FALSE(parser->send("\0\3abc", 5, true));
    EXPECT_EQ(probe.sent.size(), 2u);
}

TEST(SimpleParserTest, FrameLargerThanTheBufferBreaksTheStream)
{
    const std::string tooLarge = "\x3f\xff"s + "x"; // one byte more than the buffer holds
    const std::vector<Breaking> table = {
        {"declared in the chunk, after a good frame", {simpleFrame("ok") + tooLarge}, {"ok"}},
        {"declared in the receive buffer", {"\0"s, "\2ok\x3f"s, "\xff"s + "x"}, {"ok"}},
        {"the largest length there is", {"\xff\xff"s + repeated(SimpleParser::BUFFER_SIZE, 'x')}, {}},
    };
    for (const Breaking& row : table)
        expectBreak(TcpParserFactory::createSimpleParser(), row, simpleFrame("late"));
}

} // namespace
