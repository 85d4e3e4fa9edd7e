// The established control tunnel's layer: simple frames both ways, on a fake raw connection.

#include "tunnel/base/MessageClient.h"

#include "FakeTunnelConnection.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

using namespace tunneltest;

namespace {

// Tests the control layer between a fake raw connection and its user: it puts a two-byte
// big-endian length in front of each outgoing message and takes it off each incoming one. When the
// raw connection refuses a send, later frames wait in a bounded backlog until connIsReady(), and
// only then does the user hear that it may go on. A frame too many for the backlog is refused
// alone, while a message too long for the length field ends the connection.
const std::string FRAMED_ABC("\x00\x03"
                             "abc",
                             5);

class MessageClientTest : public ::testing::Test {
protected:
    MessageClientTest() { layer.begin(); }

    Reactor reactor;
    FakeTunnelConnection raw;
    RecordingListener user;
    // Built after the raw connection it points to and destroyed before it. The constructor's
    // begin() runs when all members exist.
    MessageClient layer{&raw};
};

TEST_F(MessageClientTest, StartsReadingAndListensToTheRawConnection)
{
    EXPECT_EQ(raw.starts, 1);
    EXPECT_EQ(raw.listener, &layer);
    layer.setListener(&user);
    EXPECT_EQ(raw.listener, &layer) << "the layer stays between the raw connection and its user";
}

TEST_F(MessageClientTest, FramesWhatItSendsUnlessTheLengthIsAlreadySet)
{
    TunnelSender* sender = layer.getSender();
    ASSERT_EQ(sender, &layer) << "every control message passes through the layer";
    EXPECT_TRUE(sender->sendToConn("abc", 3, false));
    EXPECT_TRUE(sender->sendToConn("abc", 3, true));
    // The second "abc" has no length in front and still goes out untouched: the layer goes by the
    // flag alone and does not look at the bytes.
    EXPECT_EQ(raw.sends, (std::vector<std::string>{FRAMED_ABC, "abc"}));
}

TEST_F(MessageClientTest, HandsUpEachFramesPayloadWhateverTheChunks)
{
    layer.setListener(&user);
    const std::string stream = FRAMED_ABC + std::string("\x00\x01"
                                                        "d"
                                                        "\x00\x02"
                                                        "ef",
                                                        7);
    // The first chunk is half a length field. The second brings its other half, the payload and
    // the first length byte of the next frame, and the third holds the rest of that frame and one
    // more.
    raw.deliver(stream.substr(0, 1));
    raw.deliver(stream.substr(1, 5));
    raw.deliver(stream.substr(6));
    EXPECT_EQ(user.frames, (std::vector<std::string>{"abc", "d", "ef"}));
}

// The raw connection keeps the bytes it refuses with congestion (as the network layer does);
// what is offered until it drains waits here and follows in order.
TEST_F(MessageClientTest, FramesOfferedWhileCongestedWaitAndGoOutInOrder)
{
    layer.setListener(&user);
    raw.acceptSends = false;
    // The answer is true although the raw connection said false. Its refusal means the bytes are
    // kept there, so a caller who sent them again would send them twice.
    EXPECT_TRUE(layer.getSender()->sendToConn("abc", 3, false)) << "kept below";
    EXPECT_EQ(user.congested, 1);
    raw.acceptSends = true;
    // The raw connection would accept this now, but the layer waits for connIsReady() and does not
    // try on its own.
    EXPECT_TRUE(layer.getSender()->sendToConn("d", 1, false));
    EXPECT_TRUE(layer.getSender()->sendToConn(FRAMED_ABC.data(), 5, true));
    EXPECT_TRUE(raw.sends.empty()) << "nothing overtakes what the connection still holds";

    layer.connIsReady();
    // The waiting frames go down in one write of 3 + 5 = 8 bytes. "abc" is missing here because
    // the fake does not record what it refuses.
    EXPECT_EQ(raw.sends, (std::vector<std::string>{std::string("\x00\x01"
                                                               "d",
                                                               3) +
                                                   FRAMED_ABC}));
    EXPECT_EQ(user.ready, 1);
    EXPECT_TRUE(layer.getSender()->sendToConn("e", 1, false));
    // One write for the backlog and one for "e", which no longer had to wait.
    EXPECT_EQ(raw.sends.size(), 2u);
}

TEST_F(MessageClientTest, ABacklogWrittenIntoANewCongestionWaitsForTheNextReady)
{
    layer.setListener(&user);
    raw.acceptSends = false;
    layer.getSender()->sendToConn("abc", 3, false);
    layer.getSender()->sendToConn("d", 1, false);
    // The connection says it is ready but refuses again, so "d" is now kept below. The user hears
    // of a second congestion instead of a ready, as it could not have sent anything on.
    layer.connIsReady();
    EXPECT_EQ(user.congested, 2);
    EXPECT_EQ(user.ready, 0);
    EXPECT_TRUE(layer.getSender()->sendToConn("e", 1, false));
    raw.acceptSends = true;
    layer.connIsReady();
    // "d" must not be offered a second time; only what came after the new refusal is still the
    // layer's to write.
    EXPECT_EQ(raw.sends, (std::vector<std::string>{std::string("\x00\x01"
                                                               "e",
                                                               3)}));
    EXPECT_EQ(user.ready, 1);
}

// A slow reader is no dead one: a frame that would pass the backlog's bound is refused alone, the
// connection stays up, what fits is still kept, and everything kept goes out in order once the
// connection drains. The bound is logged once per congestion.
TEST_F(MessageClientTest, AFrameBeyondTheBacklogsBoundIsRefusedAloneAndTheConnectionStaysUp)
{
    testsupport::TraceCapture log("TUNNEL", "SEVERE");
    layer.setListener(&user);
    raw.acceptSends = false;
    layer.getSender()->sendToConn("abc", 3, false);
    const std::string frame(60000, 'x');
    size_t kept = 0;
    // Each frame takes 60002 bytes of the backlog with its length, and the loop ends when one more
    // would pass the bound. The frames refused below are of the same size, while "d" needs just
    // three bytes of what is left.
    while (kept + frame.size() + 2 <= MessageClient::MAX_BACKLOG) {
        ASSERT_TRUE(layer.getSender()->sendToConn(frame.data(), static_cast<int>(frame.size()), false));
        kept += frame.size() + 2;
    }
    // "abc" is not counted: the raw connection holds it, not the backlog.
    EXPECT_EQ(layer.getSender()->keptBytes(), kept);
    EXPECT_EQ(layer.getSender()->keptLimit(), MessageClient::MAX_BACKLOG);
    EXPECT_FALSE(layer.getSender()->sendToConn(frame.data(), static_cast<int>(frame.size()), false));
    EXPECT_FALSE(layer.getSender()->sendToConn(frame.data(), static_cast<int>(frame.size()), false));
    EXPECT_TRUE(layer.getSender()->sendToConn("d", 1, false)) << "what still fits is kept";
    // A loss would be reported from the reactor and not from inside the send, so it takes a run of
    // the reactor to show that none follows.
    EXPECT_FALSE(testsupport::runUntil(
        reactor, [this] { return !user.downs.empty(); }, 0.2));
    EXPECT_TRUE(raw.reading);
    EXPECT_EQ(log.count("Congested connection holds"), 1);

    raw.acceptSends = true;
    layer.connIsReady();
    EXPECT_EQ(layer.getSender()->keptBytes(), 0u);
    const std::string written = raw.written();
    // The three extra bytes are the frame of "d". The refused frames must leave no trace, as even
    // a stray length would put the peer's reading out of step.
    EXPECT_EQ(written.size(), kept + 3);
    EXPECT_EQ(written.substr(written.size() - 3), std::string("\x00\x01"
                                                              "d",
                                                              3));
    EXPECT_EQ(user.ready, 1);
    EXPECT_TRUE(user.downs.empty());
}

TEST_F(MessageClientTest, InputAndLossWithoutAUserAreDropped)
{
    raw.deliver(FRAMED_ABC);
    raw.lose();
    layer.setListener(&user);
    // Only this loss is reported. The frame and the loss from before setListener() were dropped,
    // not saved up for the user.
    raw.lose();
    EXPECT_TRUE(user.frames.empty());
    EXPECT_EQ(user.downs, (std::vector<std::string>{"TCP_LOST"}));
}

// The control tunnel carries SIP of any size a frame holds: the largest frame, arriving in pieces
// larger than the receive buffer starts with, is one message, and the stream goes on after it.
TEST_F(MessageClientTest, AFrameOfTheLargestLengthArrivingInPiecesIsOneMessage)
{
    layer.setListener(&user);
    const std::string largest(65535, 'x');
    // FF FF is 65535, the most a two-byte length can state. The first 20000 bytes hold the "abc"
    // frame, this length and 19993 bytes of the payload, so the parser has to keep a large part
    // until the rest arrives.
    const std::string stream = FRAMED_ABC + std::string("\xFF\xFF", 2) + largest + FRAMED_ABC;
    raw.deliver(stream.substr(0, 20000));
    EXPECT_EQ(user.frames, (std::vector<std::string>{"abc"}));
    raw.deliver(stream.substr(20000));
    EXPECT_EQ(user.frames, (std::vector<std::string>{"abc", largest, "abc"}));
    EXPECT_TRUE(user.downs.empty());
    EXPECT_TRUE(raw.reading);
}

TEST_F(MessageClientTest, AMessageTooLongForAFrameIsRefusedAndTheConnectionReportedLost)
{
    layer.setListener(&user);
    const std::string longest(65535, 'x');
    EXPECT_TRUE(layer.getSender()->sendToConn(longest.data(), static_cast<int>(longest.size()), false));
    // 65535 bytes of payload and two of length.
    EXPECT_EQ(raw.written().size(), 65537u);
    raw.sends.clear();

    // One byte more no longer fits the length field. Cut to sixteen bits the length would be 0,
    // and the peer would read the payload as a series of further frames.
    const std::string tooLong(65536, 'x');
    EXPECT_FALSE(layer.getSender()->sendToConn(tooLong.data(), static_cast<int>(tooLong.size()), false));
    EXPECT_TRUE(raw.sends.empty());
    EXPECT_TRUE(user.downs.empty()) << "not from inside the send";
    // The loss comes from the reactor, so a user that tears the layer down in its report does not
    // do so beneath its own send call.
    ASSERT_TRUE(testsupport::runUntil(
        reactor, [this] { return !user.downs.empty(); }, 2.0));
    EXPECT_EQ(user.downs, (std::vector<std::string>{"TCP_LOST"}));
    EXPECT_FALSE(raw.reading);
    // The stream is given up: nothing more goes out either.
    EXPECT_FALSE(layer.getSender()->sendToConn("abc", 3, false));
    EXPECT_TRUE(raw.sends.empty());
}

} // namespace
