/*
 * Feeds chunked bodies to the decoder and compares both the state it returns and the data it
 * appends to the caller's string. The tests cover whole bodies in one call, one body cut in two at
 * every position, and a decoder used again after it has failed.
 */
#include "proxy/ChunkedDecoder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One body given in a single call; data is what must have come out by then, also when the result
// is unfinished or malformed.
struct ChunkCase {
    const char* name;
    std::string body;
    ChunkedDecoder::State result;
    std::string data;
};

TEST(ChunkedDecoderTest, DecodesWholeBodiesAndRefusesBrokenFraming)
{
    // Data decoded before an error stays: with size 3 and "abcd", abc is already out when the d
    // stands where the line end belongs. The endless size line is all zeros, so its length alone
    // gets it refused, not its value.
    const ChunkCase cases[] = {
        {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", ChunkedDecoder::FINISHED, "hello world"},
        {"extensions, hex case, blanks before them",
         "A;name=value\r\n0123456789\r\na \t;x\r\nabcdefghij\r\n0;last\r\n\r\n", ChunkedDecoder::FINISHED,
         "0123456789abcdefghij"},
        {"upper-case hex digits in a size", "1F\r\n" + std::string(31, 'u') + "\r\n0\r\n\r\n", ChunkedDecoder::FINISHED,
         std::string(31, 'u')},
        {"trailers skipped, bytes after the end ignored", "3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\nGARBAGE",
         ChunkedDecoder::FINISHED, "abc"},
        {"bare line feeds", "3\nabc\n0\n\n", ChunkedDecoder::FINISHED, "abc"},
        {"chunk data may hold line ends", "4\r\n\r\n\r\n\r\n0\r\n\r\n", ChunkedDecoder::FINISHED, "\r\n\r\n"},
        {"no last chunk yet", "3\r\nabc\r\n", ChunkedDecoder::SIZE_LINE, "abc"},
        {"trailer not ended", "0\r\nX-Sum: 1\r\n", ChunkedDecoder::TRAILER, ""},
        {"size not hex", "zz\r\nhello\r\n0\r\n\r\n", ChunkedDecoder::MALFORMED, ""},
        {"size line empty", "\r\nhello\r\n", ChunkedDecoder::MALFORMED, ""},
        {"garbage after the size", "5 x\r\nhello\r\n", ChunkedDecoder::MALFORMED, ""},
        {"negative size", "-5\r\nhello\r\n", ChunkedDecoder::MALFORMED, ""},
        {"size overflows", "1ffffffffffffffff\r\n", ChunkedDecoder::MALFORMED, ""},
        {"data longer than its size", "3\r\nabcd\r\n0\r\n\r\n", ChunkedDecoder::MALFORMED, "abc"},
        {"endless size line", std::string(ChunkedDecoder::MAX_LINE + 1, '0'), ChunkedDecoder::MALFORMED, ""},
    };
    for (const ChunkCase& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkedDecoder decoder;
        std::string data;
        EXPECT_EQ(decoder.decode(c.body.data(), c.body.size(), data), c.result);
        EXPECT_EQ(data, c.data);
    }
}

TEST(ChunkedDecoderTest, BodySplitAtAnyByteDecodesTheSame)
{
    const std::string body = "5;e=1\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\nX-T: v\r\n\r\n";
    // Both ends are included, so either half may be empty: at 0 the second call does all the work,
    // and at body.size() it gets no bytes and must still answer FINISHED. The first call's state
    // depends on the cut and is not checked.
    for (size_t at = 0; at <= body.size(); ++at) {
        SCOPED_TRACE("split at " + std::to_string(at));
        ChunkedDecoder decoder;
        std::string data;
        decoder.decode(body.data(), at, data);
        EXPECT_EQ(decoder.decode(body.data() + at, body.size() - at, data), ChunkedDecoder::FINISHED);
        EXPECT_EQ(data, "hello world");
    }
}

TEST(ChunkedDecoderTest, StaysMalformed)
{
    // One decoder takes both inputs, since the failure has to outlast the call that found it.
    ChunkedDecoder decoder;
    std::string data;
    EXPECT_EQ(decoder.decode("x\r\n", 3, data), ChunkedDecoder::MALFORMED);
    EXPECT_EQ(decoder.decode("3\r\nabc\r\n0\r\n\r\n", 15, data), ChunkedDecoder::MALFORMED);
    EXPECT_EQ(data, "");
}

} // namespace
