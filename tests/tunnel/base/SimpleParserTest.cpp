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
    // Parentheses matter here: braces would make the compiler read count and c as a list of
    // characters.
    return std::string(count, c);
}

// A stream of equal frames of the given payload size.
std::string framesOf(size_t count, size_t payload)
{
    // The letter follows the frame index and wraps after 26: frame 0 holds 'a', frame 25 'z',
    // frame 26 'a' again. Neighbours differ, so a lost or swapped frame shows.
    std::string stream;
    for (size_t i = 0; i < count; ++i)
        stream += simpleFrame(repeated(payload, static_cast<char>('a' + i % 26)));
    return stream;
}

// The payloads expected from framesOf() with the same arguments. Both must keep the same letter
// formula, or correctly parsed frames would fail the comparison.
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
    // 20 frames of 1002 bytes make 20040. The last row sends the first byte alone, so half a
    // length is already held when the other 20039 bytes arrive.
    const std::string twenty = framesOf(20, 1000);
    // The numbers are running totals after each chunk: {3, 4} means three payloads after the first
    // chunk and a fourth after the second. A trailing true expects the length bytes in front of
    // each payload. Literals with "\0" need the s suffix, because a plain C string would end at
    // the zero.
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
        // When set, data goes out as it is, without a check: "abc" is sent unchanged although its
        // first two bytes are not its length.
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
        // Messages reach the sender marked as framed, whoever added the length. For the refused
        // row both lists are empty, so nothing was sent, not even a shortened frame.
        EXPECT_EQ(probe.sentFramed, std::vector<bool>(row.sent.size(), true));
    }
}

TEST(SimpleParserTest, SendAnswersWhatTheSenderSays)
{
    OwnedParser parser(TcpParserFactory::createSimpleParser());
    // Has to come before the probe is built, since the probe makes itself the parser's sender.
    EXPECT_FALSE(parser->send("abc", 3, false)) << "no sender";
    ParserProbe probe(parser.get());
    probe.accepts = false;
    EXPECT_FALSE(parser->send("abc", 3, false));
    EXPECT_FALSE(parser->send("\0\3abc", 5, true));
    // The probe records a message even when it refuses it, so two entries show that both later
    // sends reached it and that false was its own answer.
    EXPECT_EQ(probe.sent.size(), 2u);
}

// Bytes that differ along the payload, so that a piece put in the wrong place shows.
std::string positional(size_t count)
{
    std::string bytes(count, '\0');
    // i * 7 alone repeats after 256 bytes; i / 251 breaks that. Byte 0 is 0, while byte 256 is
    // (1792 + 1) & 0xFF = 1.
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return bytes;
}

// No frame until the last chunk is in.
std::vector<size_t> oneAtTheEnd(size_t chunks)
{
    // Running totals again, so 3 chunks give {0, 0, 1}. chunks must be at least 1, because back()
    // needs an element.
    std::vector<size_t> delivered(chunks, 0);
    delivered.back() = 1;
    return delivered;
}

// The 2-byte length declares at most 65535 payload bytes: every such frame is delivered, however
// it arrives, also one larger than the receive buffer starts with.
TEST(SimpleParserTest, EveryFrameTheLengthCanDeclareIsTaken)
{
    const std::string largest = positional(SimpleParser::MAX_PAYLOAD);
    const std::vector<std::string> largestInPieces = cut(simpleFrame(largest), 3900);
    const std::string sdp = positional(21643); // an INVITE with a large SDP
    const std::string wide = simpleFrame(sdp);
    // A frame one byte short of the buffer: the head of the next one wraps round the ring.
    const std::string nearEnd = simpleFrame(repeated(SimpleParser::BUFFER_SIZE - 3, 'n'));
    // wide is 21645 bytes with its length, so a cut at 20000 leaves 1645 for the second chunk. In
    // the first row the extra zero byte begins another frame that never completes, so the total
    // stays 1.
    const std::vector<Chunking> table = {
        {"the largest frame in one chunk", {simpleFrame(largest) + "\0"s}, {1}, {largest}},
        {"the largest frame in pieces", largestInPieces, oneAtTheEnd(largestInPieces.size()), {largest}},
        {"a chunk with more of a wide frame than the buffer starts with",
         {wide.substr(0, 20000), wide.substr(20000)},
         {0, 1},
         {sdp}},
        {"a wide frame after a frame from the receive buffer",
         {"\0"s, "\2ok"s + wide.substr(0, 9000), wide.substr(9000, 9000), wide.substr(18000) + simpleFrame("next")},
         {0, 1, 1, 3},
         {"ok", sdp, "next"}},
        {"a wide frame whose head wraps round the ring",
         {nearEnd.substr(0, nearEnd.size() - 1), nearEnd.substr(nearEnd.size() - 1) + wide.substr(0, 1000),
          wide.substr(1000)},
         {0, 1, 2},
         {nearEnd.substr(2), sdp}},
        {"length bytes forwarded with a wide frame", {wide.substr(0, 20000), wide.substr(20000)}, {0, 1}, {wide}, true},
    };
    for (const Chunking& row : table)
        expectChunking(TcpParserFactory::createSimpleParser(), row);
}

} // namespace
