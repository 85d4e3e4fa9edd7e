// An HTTP proxy's replies to CONNECT: header up to the blank line, then Content-Length bytes.

#include "tunnel/base/HttpParser.h"
#include "tunnel/base/TcpParserFactory.h"

#include "ParserProbe.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace parsertest;

namespace {

// Feeds replies to the HTTP parser whole, cut up and malformed, and checks which complete replies
// come out and after which chunk. A reply ends at its blank line plus the body its Content-Length
// announces, except that a 2xx ends at the blank line whatever it announces. A length that can't
// be read, or a reply larger than BUFFER_SIZE, breaks the stream. The parser also sends requests,
// which pass through unchanged.
const std::string ESTABLISHED = "HTTP/1.1 200 Connection established\r\n\r\n";

// The blank line is added here, so callers pass their fields without a final line end. The status
// has to stay outside 2xx, or the announced body would not be counted as part of the reply.
std::string replyWith(const std::string& field, const std::string& body)
{
    return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n" + field +
           "\r\n\r\n" + body;
}

// A reply with a 4-digit length that is the given number of bytes in all.
std::string replyOfSize(size_t size)
{
    // Measured with four placeholder digits, the header is 105 bytes long. A size of 8000 thus
    // gives a body of 7895 bytes, and 105 + 7895 is 8000 again. A body length without exactly four
    // digits would make the total wrong.
    const size_t header = replyWith("Content-Length: 0000", "").size();
    const std::string body(size - header, 'b');
    return replyWith("Content-Length: " + std::to_string(body.size()), body);
}

TEST(HttpParserTest, Chunkings)
{
    const std::string withBody = replyWith("Content-Length: 4", "body");
    const std::string fullBuffer = replyOfSize(HttpParser::BUFFER_SIZE);
    const std::vector<Chunking> table = {
        {"status line and blank line", {ESTABLISHED}, {1}, {ESTABLISHED}},
        {"with a body", {withBody}, {1}, {withBody}},
        {"two replies in one chunk", {withBody + ESTABLISHED}, {2}, {withBody, ESTABLISHED}},
        {"split: delivered once the last body byte is in",
         {withBody.substr(0, 10), withBody.substr(10, withBody.size() - 11), withBody.substr(withBody.size() - 1)},
         {0, 0, 1},
         {withBody}},
        // Read as a header field in any letter case: the body is not left to pose as the next reply.
        {"field name in lower case",
         {replyWith("content-length: 4", "body")},
         {1},
         {replyWith("content-length: 4", "body")}},
        {"no blank, or tabs and blanks around the value",
         {replyWith("CONTENT-LENGTH:2", "ab") + replyWith("Content-Length:\t 2 ", "cd")},
         {2},
         {replyWith("CONTENT-LENGTH:2", "ab"), replyWith("Content-Length:\t 2 ", "cd")}},
        {"the same length twice",
         {replyWith("Content-Length: 2\r\nContent-Length: 2", "ab")},
         {1},
         {replyWith("Content-Length: 2\r\nContent-Length: 2", "ab")}},
        {"a length of zero", {replyWith("Content-Length: 0", "")}, {1}, {replyWith("Content-Length: 0", "")}},
        {"only the reply's own header counts, not the next reply's",
         {ESTABLISHED + withBody},
         {2},
         {ESTABLISHED, withBody}},
        {"a field that only ends in the name does not count",
         {replyWith("X-Content-Length: 5", "") + ESTABLISHED},
         {2},
         {replyWith("X-Content-Length: 5", ""), ESTABLISHED}},
        {"the largest reply the buffer holds", cut(fullBuffer, 3900), {0, 0, 1}, {fullBuffer}},
        // The tunnel's bytes follow a 2xx at once: its Content-Length announces no body.
        {"a 2xx reply ends at its blank line",
         {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + withBody},
         {2},
         {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", withBody}},
        {"a 2xx reply's unreadable length is no error",
         {"HTTP/1.0 204 x\r\nContent-Length: -1\r\n\r\n"},
         {1},
         {"HTTP/1.0 204 x\r\nContent-Length: -1\r\n\r\n"}},
    };
    // The row for the largest reply tests the limit only if the reply fills the buffer to the
    // byte, so the helper's arithmetic is checked first.
    ASSERT_EQ(fullBuffer.size(), static_cast<size_t>(HttpParser::BUFFER_SIZE));
    for (const Chunking& row : table) {
        expectChunking(TcpParserFactory::createHttpParser(), row);
        // The same replies a byte at a time: the end of a header is found wherever it is cut.
        std::string stream;
        for (const std::string& chunk : row.chunks)
            stream += chunk;
        const std::vector<std::string> bytes = cut(stream, 1);
        std::vector<size_t> deliveredAfter(bytes.size(), 0);
        size_t end = 0;
        // The counts are cumulative: from the last byte of reply i onward, i + 1 replies are out.
        // With ESTABLISHED (39 bytes) followed by the 106-byte reply with a body, entries from
        // index 38 become 1 and the one at index 144 becomes 2.
        for (size_t i = 0; i < row.frames.size(); ++i) {
            end += row.frames[i].size();
            std::fill(deliveredAfter.begin() + static_cast<std::ptrdiff_t>(end) - 1, deliveredAfter.end(), i + 1);
        }
        expectChunking(TcpParserFactory::createHttpParser(),
                       {row.name + ", a byte at a time", bytes, deliveredAfter, row.frames});
    }
}

// A proxy may send a large header a byte at a time: the search must not start over each time.
TEST(HttpParserTest, AHeaderThatTricklesInCostsWorkInProportionToItsSize)
{
    std::string header = "HTTP/1.1 407 Proxy Authentication Required\r\n";
    // Each padding line has 73 bytes, so the loop ends at BUFFER_SIZE - 28 at the latest. The 25
    // bytes added after it bring the reply to BUFFER_SIZE - 3 at most, which still fits.
    while (header.size() < HttpParser::BUFFER_SIZE - 100)
        header += "X-Padding: " + std::string(60, 'p') + "\r\n";
    const std::string reply = header + "Content-Length: 4\r\n\r\nbody";
    // Seven does not divide the 73 bytes of a padding line, so the line ends fall at changing
    // places within the chunks.
    for (size_t chunkSize : {reply.size(), size_t(1), size_t(7)}) {
        SCOPED_TRACE(chunkSize);
        // The pointer keeps its concrete type because bytesExamined() is read from it after the
        // run.
        auto* parser = new HttpParser();
        OwnedParser owned(parser);
        ParserProbe probe(parser);
        for (const std::string& chunk : cut(reply, chunkSize))
            feed(*parser, chunk);
        EXPECT_EQ(probe.frames, std::vector<std::string>{reply});
        // Six looks at each byte leave room for several passes. A search restarted at each new
        // byte would need about n * n / 2: for 8000 bytes that is 32 million, against a limit of
        // 48000.
        EXPECT_LE(parser->bytesExamined(), 6 * static_cast<long long>(reply.size()));
    }
}

TEST(HttpParserTest, UnreadableLengthOrOversizedReplyBreaksTheStream)
{
    // The last column lists the replies that still come out before the break: the good one ahead
    // of the bad one in the first row, none in the others. The row with one byte too many feeds
    // just 200 bytes, the 105-byte header and 95 of the body, so the announced length alone has to
    // cause the break.
    const std::vector<Breaking> table = {
        {"negative", {ESTABLISHED + replyWith("Content-Length: -1", "")}, {ESTABLISHED}},
        {"signed", {replyWith("Content-Length: +4", "body")}, {}},
        {"not a number", {replyWith("Content-Length: four", "body")}, {}},
        {"digits then letters", {replyWith("Content-Length: 4x", "body")}, {}},
        {"two numbers", {replyWith("Content-Length: 1 2", "body")}, {}},
        {"empty", {replyWith("Content-Length:", "")}, {}},
        {"beyond int", {replyWith("Content-Length: 99999999999", "")}, {}},
        {"two lengths that disagree", {replyWith("Content-Length: 2\r\ncontent-length: 3", "abc")}, {}},
        {"one byte more than the buffer holds", {replyOfSize(HttpParser::BUFFER_SIZE + 1).substr(0, 200)}, {}},
        {"header without its end beyond the buffer",
         cut("HTTP/1.1 200 OK\r\nX: " + std::string(HttpParser::BUFFER_SIZE, 'x'), 3900),
         {}},
    };
    for (const Breaking& row : table)
        expectBreak(TcpParserFactory::createHttpParser(), row, ESTABLISHED);
}

TEST(HttpParserTest, SendsRequestsAsTheyAre)
{
    const std::string request = "CONNECT tunnel.test:443 HTTP/1.1\r\nHost: tunnel.test:443\r\n\r\n";
    // HTTP carries no length prefix, so the caller's flag must make no difference to the bytes.
    for (bool lengthBytesSet : {false, true}) {
        OwnedParser parser(TcpParserFactory::createHttpParser());
        ParserProbe probe(parser.get());
        EXPECT_TRUE(parser->send(request.data(), static_cast<int>(request.size()), lengthBytesSet));
        EXPECT_EQ(probe.sent, std::vector<std::string>{request});
        // Reported as already framed even when the caller passed false; otherwise a layer below
        // could put a length in front of the request.
        EXPECT_EQ(probe.sentFramed, std::vector<bool>{true});
    }
}

} // namespace
