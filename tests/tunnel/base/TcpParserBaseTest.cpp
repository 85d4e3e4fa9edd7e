// What the three framings share: chunking does not change the frames, delivery ends when the
// owner lets go inside it or the stream breaks, frames without a listener are dropped.

#include "tunnel/base/TcpParserBase.h"
#include "tunnel/base/TcpParserFactory.h"

#include "ParserProbe.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <functional>

using namespace parsertest;
using namespace std::string_literals;

namespace {

// One row of the table that the tests here loop over. The function members let a test build a
// parser, the bytes it is fed and the expected result without knowing the framing.
struct Framing {
    std::string name;
    std::function<TcpParser*()> create;
    // The bytes on the stream for a message, and what the listener gets of them.
    std::function<std::string(const std::string&)> wire;
    std::function<std::string(const std::string&)> delivered;
    // A head that declares more than the parser can hold; empty where every head can be held.
    std::string oversized;
};

std::string httpReply(const std::string& text)
{
    return "HTTP/1.1 200 OK\r\nX: " + text + "\r\n\r\n";
}

std::string same(const std::string& text)
{
    return text;
}

const std::vector<Framing>& framings()
{
    // The simple and byte rows hand over the bare text, while http hands over the whole reply, so
    // httpReply stands for both wire and delivered. Only simple leaves oversized empty, which
    // makes the two tests of a broken stream skip it.
    static const std::vector<Framing> all = {
        {"simple", TcpParserFactory::createSimpleParser, simpleFrame, same, ""},
        {"byte", TcpParserFactory::createBytesParser, [](const std::string& p) { return byteFrame(p); }, same,
         "BYTES&&&\xff\xff\xff\xff"
         "x"s},
        {"http", TcpParserFactory::createHttpParser, httpReply, httpReply,
         "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 99999\r\n\r\n"},
    };
    return all;
}

// Only the frames: no interest in a broken stream.
class PlainListener : public TcpParserListener {
public:
    void receive(char*, int) override { ++frames; }
    int frames = 0;
};

TEST(TcpParserBaseTest, AnyChunkingGivesTheSameFrames)
{
    for (const Framing& framing : framings()) {
        SCOPED_TRACE(framing.name);
        // The empty message checks that a frame without text still counts as a frame, and the 300
        // bytes make one that spans many small chunks.
        const std::vector<std::string> messages = {"first", "", std::string(300, 'x'), "last"};
        std::string stream;
        std::vector<std::string> expected;
        for (const std::string& message : messages) {
            stream += framing.wire(message);
            expected.push_back(framing.delivered(message));
        }
        // Size 1 already cuts at every position. The larger sizes also put the end of one frame
        // and the start of the next into the same chunk, up to the whole stream in one piece.
        for (size_t size = 1; size <= stream.size(); ++size) {
            // A fresh parser and probe for this size, so bytes or frames left from the previous
            // size can neither hide nor cause a difference.
            OwnedParser parser(framing.create());
            ParserProbe probe(parser.get());
            for (const std::string& chunk : cut(stream, size))
                feed(*parser.get(), chunk);
            ASSERT_EQ(probe.frames, expected) << "chunks of " << size;
        }
    }
}

// Under ASan: the parser outlives the delivery that closed it and goes right after.
TEST(TcpParserBaseTest, ClosingInsideADeliveryEndsDelivery)
{
    struct Path {
        std::string name;
        size_t firstChunk;
    };
    // With 0 the whole stream arrives in one call. With 1 the first byte comes alone, so the
    // parser has to keep it and complete the first frame from the second call.
    const std::vector<Path> paths = {{"whole chunk", 0}, {"through the receive buffer", 1}};
    for (const Framing& framing : framings()) {
        for (const Path& path : paths) {
            SCOPED_TRACE(framing.name + ", " + path.name);
            const std::string stream = framing.wire("one") + framing.wire("two") + framing.wire("three");
            OwnedParser parser(framing.create());
            ParserProbe probe(parser.get());
            // release() empties the owner before close() runs, so the parser is closed once. If
            // delivery went on to "two", the callback would find null and do nothing, but the
            // probe would record the extra frame.
            probe.onFrame = [&parser] {
                if (TcpParser* owned = parser.release())
                    owned->close();
            };
            if (path.firstChunk > 0)
                feed(*parser.get(), stream.substr(0, path.firstChunk));
            // The reference is taken from the owner before the call and the owner is emptied
            // during it, so nothing after this line may reach the object through parser.
            feed(*parser.get(), stream.substr(path.firstChunk));
            EXPECT_EQ(probe.frames, std::vector<std::string>{framing.delivered("one")});
            EXPECT_EQ(parser.get(), nullptr);
        }
    }
}

TEST(TcpParserBaseTest, DeliveryGoesOnWhileAnotherOwnerHoldsTheParser)
{
    for (const Framing& framing : framings()) {
        SCOPED_TRACE(framing.name);
        TcpParser* parser = framing.create();
        // A second reference next to the one from create(). The close() in the callback gives up
        // one and the close() after the check gives up the other, so the two must stay paired.
        parser->ref();
        ParserProbe probe(parser);
        probe.onFrame = [&probe, parser] {
            // Only the first frame closes. Closing on "two" as well would use up the reference
            // that the end of the loop still gives back.
            if (probe.frames.size() == 1)
                parser->close();
        };
        feed(*parser, framing.wire("one") + framing.wire("two"));
        EXPECT_EQ(probe.frames.size(), 2u);
        parser->close();
    }
}

TEST(TcpParserBaseTest, ClosingInsideTheBreakReport)
{
    for (const Framing& framing : framings()) {
        if (framing.oversized.empty())
            continue;
        SCOPED_TRACE(framing.name);
        OwnedParser parser(framing.create());
        ParserProbe probe(parser.get());
        probe.onFailure = [&parser] {
            if (TcpParser* owned = parser.release())
                owned->close();
        };
        // The good frame and the broken head come in one call: "before" has to be delivered first,
        // and the break is then reported once, although the owner closes the parser inside that
        // report.
        feed(*parser.get(), framing.wire("before") + framing.oversized);
        EXPECT_EQ(probe.frames, std::vector<std::string>{framing.delivered("before")});
        EXPECT_EQ(probe.failures.size(), 1u);
        EXPECT_EQ(parser.get(), nullptr);
    }
}

TEST(TcpParserBaseTest, BreakWithoutAnErrorListenerIsLoggedAndEndsDelivery)
{
    for (const Framing& framing : framings()) {
        if (framing.oversized.empty())
            continue;
        SCOPED_TRACE(framing.name);
        testsupport::TraceCapture trace("TUNNEL", "SEVERE");
        OwnedParser parser(framing.create());
        PlainListener listener;
        parser->setListener(&listener);
        feed(*parser.get(), framing.oversized);
        // A complete frame of its own, fed after the break. The count staying at 0 shows that the
        // parser does not take up framing again.
        feed(*parser.get(), framing.wire("late"));
        EXPECT_EQ(listener.frames, 0);
        EXPECT_TRUE(trace.contains("DOES NOT FIT")) << ::testing::PrintToString(trace.lines());
    }
}

TEST(TcpParserBaseTest, FramesWithoutAListenerAreDroppedAndFramingGoesOn)
{
    for (const Framing& framing : framings()) {
        SCOPED_TRACE(framing.name);
        testsupport::TraceCapture trace("TUNNEL", "SEVERE");
        OwnedParser parser(framing.create());
        feed(*parser.get(), framing.wire("dropped"));
        EXPECT_TRUE(trace.contains("ERROR: HAVE NO LISTENER"));
        // The probe is attached only after the first frame was consumed. Getting "kept" alone
        // shows that the earlier frame was not held back for a later listener.
        ParserProbe probe(parser.get());
        feed(*parser.get(), framing.wire("kept"));
        EXPECT_EQ(probe.frames, std::vector<std::string>{framing.delivered("kept")});
    }
}

TEST(TcpParserBaseTest, EmptyInputIsLoggedAndIgnored)
{
    for (const Framing& framing : framings()) {
        SCOPED_TRACE(framing.name);
        testsupport::TraceCapture trace("TUNNEL", "DEBUG");
        OwnedParser parser(framing.create());
        ParserProbe probe(parser.get());
        // One real byte, so the pointer is valid and only the lengths 0 and -1 are put to the
        // test.
        char none = 0;
        parser->receive(&none, 0);
        parser->receive(&none, -1);
        EXPECT_TRUE(trace.contains("No bytes received"));
        EXPECT_EQ(probe.frames.size(), 0u);
        EXPECT_EQ(probe.failures.size(), 0u);
    }
}

} // namespace
