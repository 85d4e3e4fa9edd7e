// Byte frames: the "BYTES&&&" marker, a 4-byte length, then the payload.

#include "tunnel/base/ByteParser.h"
#include "tunnel/base/TcpParserFactory.h"

#include "ParserProbe.h"

#include <gtest/gtest.h>

using namespace parsertest;
using namespace std::string_literals;

namespace {

// Each row lists the chunks, the running total of payloads after each chunk, and the payloads
// expected in the end.
TEST(ByteParserTest, Chunkings)
{
    const std::string fourth = byteFrame("fourth");
    // 8 marker bytes and 4 length bytes leave BUFFER_SIZE - 12 for the payload, so this frame
    // fills the buffer exactly.
    const std::string largest(ByteParser::BUFFER_SIZE - 12, 'L');
    std::string tenFrames;
    std::vector<std::string> tenPayloads;
    // Ten frames of 12 + 500 bytes make 5120; after the first byte the other 5119 arrive as one
    // chunk.
    for (char c = 'a'; c < 'a' + 10; ++c) {
        tenPayloads.emplace_back(500, c);
        tenFrames += byteFrame(tenPayloads.back());
    }
    const std::vector<Chunking> table = {
        {"three frames and half a fourth, then the rest",
         {byteFrame("one") + byteFrame("") + byteFrame("three") + fourth.substr(0, 9), fourth.substr(9)},
         {3, 4},
         {"one", "", "three", "fourth"}},
        {"one byte, then the rest", {"B", byteFrame("abc").substr(1)}, {0, 1}, {"abc"}},
        {"an empty payload waits for a thirteenth byte", {byteFrame(""), "B"}, {0, 1}, {""}},
        {"a wrong marker is framed all the same", {byteFrame("abc", "NOTBYTES")}, {1}, {"abc"}},
        {"the largest frame the buffer holds, in pieces", cut(byteFrame(largest), 1000), {0, 0, 0, 0, 1}, {largest}},
        {"a chunk larger than the room left in the buffer",
         {tenFrames.substr(0, 1), tenFrames.substr(1)},
         {0, 10},
         tenPayloads},
        {"the flag does not forward heads", {byteFrame("abc")}, {1}, {"abc"}, true},
    };
    for (const Chunking& row : table)
        expectChunking(TcpParserFactory::createBytesParser(), row);
}

TEST(ByteParserTest, FramesWhatItSendsWhateverTheFlag)
{
    for (bool lengthBytesSet : {false, true}) {
        OwnedParser parser(TcpParserFactory::createBytesParser());
        ParserProbe probe(parser.get());
        EXPECT_TRUE(parser->send("abc", 3, lengthBytesSet));
        EXPECT_TRUE(parser->send("", 0, lengthBytesSet));
        // The octal escape \3 ends before the a, where a hex escape would take abc as further
        // digits. The s suffix keeps the zero bytes in the string.
        EXPECT_EQ(probe.sent, (std::vector<std::string>{"BYTES&&&\0\0\0\3abc"s, "BYTES&&&\0\0\0\0"s}));
        // True both times: the parser has put the length bytes in itself, whatever flag the caller
        // passed.
        EXPECT_EQ(probe.sentFramed, (std::vector<bool>{true, true}));
    }
}

TEST(ByteParserTest, FrameLargerThanTheBufferBreaksTheStream)
{
    const std::string head = "BYTES&&&";
    // 0x0ff5 is 4085, and the 12 header bytes make it 4097. The good frame before it is still
    // delivered. Read as a signed number, ff ff ff ff would be -1 and pass a plain upper limit.
    const std::vector<Breaking> table = {
        {"one byte more than the buffer holds, after a good frame",
         {byteFrame("ok") + head + "\0\0\x0f\xf5"s + "x"},
         {"ok"}},
        {"the largest length there is", {head + "\xff\xff\xff\xff"s, "x"}, {}},
    };
    for (const Breaking& row : table)
        expectBreak(TcpParserFactory::createBytesParser(), row, byteFrame("late"));
}

} // namespace
