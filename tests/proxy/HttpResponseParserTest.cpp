/*
 * Feeds HTTP reply text to HttpResponseParser in chosen chunks and compares what comes back
 * through its callback. ParsedResponse records the callbacks in order, feed passes on one chunk,
 * and a table of cases states the expected events, body and delivery lengths. Other tests look at
 * the unfinished line held between chunks, at a reply cut in two at each position, and at the
 * status code lookup. Each run gets a fresh recorder and parser, because both carry state from one
 * chunk to the next.
 */
#include "proxy/HttpResponseParser.h"

#include "proxy/HttpParserCallback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Everything the parser reports, in order, as text.
class ParsedResponse : public HttpParserCallback {
public:
    void firstLine(std::string line) override { events.push_back("first[" + line + "]"); }
    void parsedLine(std::string name, std::string value) override
    {
        events.push_back("pair[" + name + "][" + value + "]");
    }
    void parsedLine(std::string line) override { events.push_back("line[" + line + "]"); }
    void gotContent(char* data, unsigned long length) override
    {
        // Copied by length, so a NUL in the body would be kept. The length is recorded even when
        // it is 0, which lets a case tell an empty delivery from no delivery.
        body.append(data, length);
        contentCalls.push_back(length);
    }

    std::vector<std::string> events;
    std::string body;
    std::vector<unsigned long> contentCalls;
};

// Takes the chunk by value: the parser gets a writable buffer that is gone when feed returns, so
// whatever it needs later it must have copied by then.
void feed(HttpResponseParser& parser, std::string chunk)
{
    parser.parse(chunk.data(), static_cast<int>(chunk.size()));
}

// contentCalls lists the length of each gotContent call: {0} means one call without bytes, {}
// means that no call came.
struct ParseCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> events;
    std::string body;
    std::vector<unsigned long> contentCalls;
};

TEST(HttpResponseParserTest, ReportsLinesAndBodyAsTheChunksArrive)
{
    // In the first case "HTTP/1.1 20" is held until the line feed in the second chunk completes
    // the line; the four bytes after the blank line are in that same chunk, hence {4}. In the
    // carriage return case the one after "one" is dropped, so the one before the line feed stays
    // in the value, and the bare line feed that follows ends the header.
    const ParseCase cases[] = {
        {"status line split over two chunks",
         {"HTTP/1.1 20", "0 OK\r\n\r\nbody"},
         {"first[HTTP/1.1 200 OK]"},
         "body",
         {4}},
        {"value with and without blanks, and ending at the colon",
         {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Tight:value\r\nX-Wide: \t value\r\nX-Empty:\r\n"
          "X-Blank: \r\n\r\n"},
         {"first[HTTP/1.1 200 OK]", "pair[Content-Type][text/plain]", "pair[X-Tight][value]", "pair[X-Wide][value]",
          "pair[X-Empty][]", "pair[X-Blank][]"},
         "",
         {0}},
        {"header ends with the chunk: an empty delivery, then whole chunks",
         {"HTTP/1.0 200 OK\r\n\r\n", "a\nb", "\r\n\r\n"},
         {"first[HTTP/1.0 200 OK]"},
         "a\nb\r\n\r\n",
         {0, 3, 4}},
        {"only the first carriage return of a line goes, wherever it stands",
         {"HTTP/1.1 200 OK\r\nX-A: one\rtwo\rthree\r\n\n"},
         {"first[HTTP/1.1 200 OK]", "pair[X-A][onetwo\rthree\r]"},
         "",
         {0}},
        {"a line without a colon; bare line feeds",
         {"HTTP/1.1 200 OK\nno colon here\n\nrest"},
         {"first[HTTP/1.1 200 OK]", "line[no colon here]"},
         "rest",
         {4}},
        {"a pending line completed by a later chunk's first line feed",
         {"HTTP/1.1 200 OK\r\nX-Lo", "ng: v", "alue\r\n", "\r\nafter"},
         {"first[HTTP/1.1 200 OK]", "pair[X-Long][value]"},
         "after",
         {5}},
        {"nothing after the status line yet", {"HTTP/1.1 200 OK\r\nX-Partial"}, {"first[HTTP/1.1 200 OK]"}, "", {}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        ParsedResponse response;
        HttpResponseParser parser(&response);
        // Order matters: once the blank line has passed, later chunks are body, even "\r\n\r\n".
        for (const std::string& chunk : c.chunks)
            feed(parser, chunk);
        EXPECT_EQ(response.events, c.events);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.contentCalls, c.contentCalls);
    }
}

TEST(HttpResponseParserTest, KeepsTheUnfinishedLineAsItsOwnCopy)
{
    ParsedResponse response;
    HttpResponseParser parser(&response);
    EXPECT_EQ(parser.getRemaining(), nullptr);
    std::string chunk = "HTTP/1.1 200 OK\r\nX-Half";
    feed(parser, chunk);
    chunk.assign(chunk.size(), '#'); // the caller's buffer is reused for the next read
    // A fatal check, because the next line dereferences the pointer.
    ASSERT_NE(parser.getRemaining(), nullptr);
    EXPECT_EQ(*parser.getRemaining(), "X-Half");
    feed(parser, ": done\r\n");
    // Once its line feed has come the line is reported and no longer held: null again, not an
    // empty string.
    EXPECT_EQ(parser.getRemaining(), nullptr);
    EXPECT_EQ(response.events.back(), "pair[X-Half][done]");

    // Bytes with a NUL in them stay whole.
    parser.addToCache("a\0b", 3);
    ASSERT_NE(parser.getRemaining(), nullptr);
    // The length is given here too, since a string built from the literal alone would end at the
    // NUL and hold just "a".
    EXPECT_EQ(*parser.getRemaining(), std::string("a\0b", 3));
}

TEST(HttpResponseParserTest, ReplySplitAtAnyByteGivesTheSameResult)
{
    const std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nBroken line\r\n"
                              "Content-Length: 12\r\n\r\n<p>gone</p>\n";
    ParsedResponse whole;
    {
        HttpResponseParser parser(&whole);
        feed(parser, reply);
    }
    // Runs up to and including size(), so an empty first chunk and an empty second chunk are both
    // tried; substr accepts size() and gives an empty string.
    for (size_t at = 0; at <= reply.size(); ++at) {
        SCOPED_TRACE("split at " + std::to_string(at));
        ParsedResponse split;
        HttpResponseParser parser(&split);
        feed(parser, reply.substr(0, at));
        feed(parser, reply.substr(at));
        EXPECT_EQ(split.events, whole.events);
        // How the body is cut into gotContent calls (and whether one of length 0 comes) depends
        // on where the split falls; the bytes do not.
        EXPECT_EQ(split.body, whole.body);
    }
}

// The characters are read as a number as far as they go: "2000" is cut to 200, "abc" gives 0.
// Without a blank, reading starts at the front, so "302" gives 302.
TEST(HttpResponseParserTest, StatusCodeIsTheThreeCharactersAfterTheFirstBlank)
{
    const struct {
        const char* line;
        int code;
    } cases[] = {
        {"HTTP/1.1 200 OK", 200},
        {"HTTP/1.0 404 Not Found", 404},
        {"HTTP/1.1 abc OK", 0},
        {"HTTP/1.1 2000", 200},
        {"302", 302},
        {"", 0},
        {"HTTP/1.1 ", 0},
        {"HTTP/1.1 -12", -12},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HttpResponseParser::statusCode(c.line), c.code) << c.line;
}

} // namespace
