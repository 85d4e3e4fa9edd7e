/*
 * Tests a byte ring of fixed capacity: put appends at the end, take removes from the start, and
 * peek and find look at the stored bytes without removing them. Offsets count from the oldest
 * stored byte, not from the beginning of the memory, so results must not change when the content
 * wraps. A call that cannot be met in full returns false or -1 and changes nothing; several such
 * failures also write an error line, which TraceCapture collects.
 */
#include "util/ByteBuffer.h"

#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A buffer whose start and end both sit at `startAt`, so following puts wrap around.
std::unique_ptr<ByteBuffer> bufferStartingAt(int capacity, int startAt)
{
    auto buffer = std::make_unique<ByteBuffer>(capacity);
    std::vector<char> filler(startAt, 'x');
    // A put or take of length 0 returns false, so a start of 0 is left as constructed.
    if (startAt > 0) {
        EXPECT_TRUE(buffer->put(filler.data(), startAt));
        EXPECT_TRUE(buffer->take(startAt, filler.data()));
    }
    return buffer;
}

// One row puts content at startAt, then peeks and searches. The result in found counts from
// `from`, not from the start: "cde" in "abcde" searched from 2 gives 0.
struct WrapCase {
    int capacity;
    int startAt;
    std::string content;
    int peekOffset;
    int peekLength;
    const char* peeked; // null: the peek must fail
    std::string pattern;
    int from;
    int found;
};

TEST(ByteBufferTest, WrapAroundTable)
{
    // In the first row "ab" fills cells 6 and 7 and "\r\ncd" cells 0 to 3, yet the line end is
    // found at 2. In "\r\r\n" the first \r is a false start; the match at 1 runs across the wrap.
    const WrapCase cases[] = {
        {8, 6, "ab\r\ncd", 1, 3, "b\r\n", "\r\n", 0, 2}, {8, 6, "ab\r\ncd", 1, 3, "b\r\n", "\r\n", 3, -1},
        {5, 3, "\r\r\n", 0, 3, "\r\r\n", "\r\n", 0, 1},  {5, 3, "\r\r\n", 2, 1, "\n", "\r\n", 1, 0},
        {4, 0, "abcd", 2, 3, nullptr, "cd", 0, 2},       {4, 3, "abcd", 0, 4, "abcd", "da", 0, -1},
        {5, 4, "abcde", 2, 3, "cde", "cde", 2, 0},       {4, 2, "abcd", 2, 3, nullptr, "abcde", 0, -1},
        {6, 5, "12345", 5, 1, nullptr, "45", 0, 3},
    };
    for (const WrapCase& c : cases) {
        SCOPED_TRACE(c.content + " from " + std::to_string(c.startAt) + " in " + std::to_string(c.capacity));
        auto buffer = bufferStartingAt(c.capacity, c.startAt);
        const int size = static_cast<int>(c.content.size());
        ASSERT_TRUE(buffer->put(c.content.data(), size));
        EXPECT_EQ(buffer->stored(), size);
        EXPECT_EQ(buffer->free(), c.capacity - size);

        // The spare cell is for the NUL that peek appends; the '?' filling would show if it were
        // not written.
        std::vector<char> peeked(c.peekLength + 1, '?');
        EXPECT_EQ(buffer->peek(c.peekOffset, c.peekLength, peeked.data()), c.peeked != nullptr);
        if (c.peeked != nullptr) {
            EXPECT_EQ(std::string(peeked.data()), c.peeked);
        }
        EXPECT_EQ(buffer->find(c.pattern.data(), c.from, static_cast<int>(c.pattern.size())), c.found);

        std::string taken(size, '\0');
        ASSERT_TRUE(buffer->take(size, taken.data()));
        EXPECT_EQ(taken, c.content);
        EXPECT_EQ(buffer->stored(), 0);
    }
}

TEST(ByteBufferTest, FullBufferRefusesMoreAndEmptiesAgain)
{
    testsupport::TraceCapture trace("TCP", "SEVERE");
    ByteBuffer buffer(4);
    for (char c : std::string("wxyz")) {
        EXPECT_TRUE(buffer.put(c));
    }
    // Start and end coincide in a full buffer just as in an empty one, so only the stored count
    // tells the two apart.
    EXPECT_EQ(buffer.free(), 0);
    EXPECT_EQ(buffer.stored(), 4);
    EXPECT_FALSE(buffer.put('!'));
    EXPECT_EQ(trace.lines(), std::vector<std::string>{"ERROR: Buffer is full, cannot put anything more"});

    char out[4];
    ASSERT_TRUE(buffer.take(4, out));
    EXPECT_EQ(std::string(out, 4), "wxyz");
    EXPECT_EQ(buffer.stored(), 0);
    EXPECT_EQ(buffer.free(), 4);
    // Both indexes have wrapped from 4 to 0, and the old bytes are still in memory because take
    // does not wipe them.
    EXPECT_EQ(buffer.toString(), "start = 0, end = 0, capacity = 4, stored = 0, free = 4, buffer = wxyz");
}

TEST(ByteBufferTest, PutIsAllOrNothing)
{
    ByteBuffer buffer(5);
    ASSERT_TRUE(buffer.put("abc", 3));
    // Two cells are free, but a put of three must not store the two that would fit.
    EXPECT_FALSE(buffer.put("def", 3));
    EXPECT_FALSE(buffer.put("", 0));
    EXPECT_EQ(buffer.stored(), 3);
    char out[4];
    ASSERT_TRUE(buffer.peek(0, 3, out));
    EXPECT_STREQ(out, "abc");
}

TEST(ByteBufferTest, FailedTakeAndPeekLeaveTheBufferAlone)
{
    testsupport::TraceCapture trace("TCP", "SEVERE");
    ByteBuffer buffer(8);
    ASSERT_TRUE(buffer.put("abcd", 4));
    char out[8] = "unset";
    EXPECT_FALSE(buffer.take(0, out));
    EXPECT_FALSE(buffer.take(5, out));
    EXPECT_FALSE(buffer.peek(0, 0, out));
    // Offset 2 plus length 3 asks for five bytes and four are stored.
    EXPECT_FALSE(buffer.peek(2, 3, out));
    EXPECT_EQ(buffer.find("a", 0, 0), -1);
    EXPECT_STREQ(out, "unset");
    EXPECT_EQ(buffer.stored(), 4);
    // One line for each failing call above, in call order; a change to the calls needs the same
    // change here.
    EXPECT_EQ(trace.lines(), (std::vector<std::string>{
                                 "ERROR: Input length is 0, returning 0",
                                 "ERROR: Input length is larger than stored, returning 0",
                                 "ERROR: Input length is 0, returning 0",
                                 "ERROR: Input length is larger than stored, returning 0",
                                 "ERROR: Input length is 0, returning",
                             }));

    ASSERT_TRUE(buffer.put('e'));
    // The same peek that failed before now fits, since a fifth byte is stored.
    ASSERT_TRUE(buffer.peek(2, 3, out));
    EXPECT_STREQ(out, "cde");
}

TEST(ByteBufferTest, ClearEmptiesAFullBuffer)
{
    ByteBuffer buffer(3);
    ASSERT_TRUE(buffer.put("abc", 3));
    buffer.clear();
    EXPECT_EQ(buffer.stored(), 0);
    EXPECT_EQ(buffer.free(), 3);
    EXPECT_TRUE(buffer.put("xyz", 3));
}

TEST(ByteBufferTest, ChainedSearchesOverAnHttpReply)
{
    ByteBuffer buffer(64);
    const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi";
    ASSERT_TRUE(buffer.put(reply.data(), static_cast<int>(reply.size())));
    const int length = buffer.find("Content-Length: ", 0, 16);
    EXPECT_EQ(length, 17);
    // The search begins at 17 + 16 = 33, on the digit 2, so the line end at absolute position 34
    // is reported as 1.
    const int lineEnd = buffer.find("\r\n", length + 16, 2);
    EXPECT_EQ(lineEnd, 1);
    EXPECT_EQ(buffer.find("\r\n\r\n", 0, 4), 34);
}

} // namespace
