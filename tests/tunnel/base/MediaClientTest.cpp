// The media leg's layer: the hello, the next-pass report and the frames with their length.

#include "tunnel/base/MediaClient.h"

#include "FakeTunnelConnection.h"
#include "support/ReactorLoop.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <memory>

using namespace tunneltest;
using testsupport::runFor;
using testsupport::runUntil;

namespace {

// Checks the media layer on a fake raw connection and a real reactor, from its four-byte hello to
// the delivery of frames. begin() sends the leg id and the challenge as two big-endian bytes each,
// but the result reaches the control only when the reactor runs again, so the tests wait for it
// with reported(). After setListener() frames and losses go to the user instead of the control.
// Outgoing media bypasses the layer.
class MediaClientTest : public ::testing::Test {
protected:
    std::unique_ptr<MediaClient> makeLayer(int legId, int challenge)
    {
        auto made = std::make_unique<MediaClient>("audio", &control, &raw, legId, challenge);
        made->begin();
        return made;
    }
    bool reported()
    {
        return runUntil(
            reactor, [this] { return !control.reports.empty(); }, 2.0);
    }

    Reactor reactor;
    FakeTunnelConnection raw;
    RecordingControl control;
    RecordingListener user;
};

TEST_F(MediaClientTest, SendsTheHelloAndCountsAsConnectedOnTheNextPass)
{
    auto layer = makeLayer(0x1234, 0x00AB);
    // 0x1234 goes out as 12 34 and 0x00AB as 00 AB. The length of 4 is given because the text
    // holds a zero byte, where a plain C string would end.
    EXPECT_EQ(raw.sends, (std::vector<std::string>{std::string("\x12\x34\x00\xAB", 4)}));
    EXPECT_TRUE(control.reports.empty()) << "connected only from the next pass";
    EXPECT_EQ(raw.starts, 0) << "the media connection starts reading itself";
    ASSERT_TRUE(reported());
    // Runs on after the first report, so that a second one would show up in the comparison.
    runFor(reactor, 0.05);
    EXPECT_EQ(control.reports, (std::vector<std::string>{"connectedToMediaEngine"}));
}

TEST_F(MediaClientTest, TheHelloTakesTheWholeSixteenBitRange)
{
    auto layer = makeLayer(0, 0xFFFF);
    // Both ends of the range are valid values: 0 must not be taken for unset, nor 0xFFFF for a
    // negative number.
    EXPECT_EQ(raw.written(), std::string("\x00\x00\xFF\xFF", 4));
}

TEST_F(MediaClientTest, AHelloThatCannotGoOutFailsTheAttemptFromTheNextPass)
{
    struct Case {
        const char* what;
        bool accepted;
        int legId;
        int challenge;
    };
    // In the last two cases the connection would accept the bytes, so the layer itself has to hold
    // the hello back. Cut to sixteen bits, 0x10000 would go out as 0 and -1 as 0xFFFF, both of
    // which look like valid values.
    const Case cases[] = {
        {"refused by the connection", false, 1, 2},
        {"leg id beyond 16 bits", true, 0x10000, 2},
        {"negative challenge", true, 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        control.reports.clear();
        raw.sends.clear();
        raw.stops = 0;
        raw.acceptSends = c.accepted;
        auto layer = makeLayer(c.legId, c.challenge);
        EXPECT_TRUE(raw.sends.empty());
        EXPECT_TRUE(control.reports.empty());
        ASSERT_TRUE(reported());
        runFor(reactor, 0.05);
        EXPECT_EQ(control.reports, (std::vector<std::string>{"connIsDown TCP_LOST"}));
        EXPECT_GE(raw.stops, 1);
    }
}

TEST_F(MediaClientTest, ALossBeforeTheNextPassIsTheOnlyReport)
{
    auto layer = makeLayer(7, 9);
    // The connected report is already due on the next pass at this point. The loss has to cancel
    // it, or the control would hear of a success after the failure.
    raw.lose();
    runFor(reactor, 0.1);
    EXPECT_EQ(control.reports, (std::vector<std::string>{"connIsDown TCP_LOST"}));
}

TEST_F(MediaClientTest, MediaGoesStraightToTheRawConnectionAndComesUpWithItsLength)
{
    auto layer = makeLayer(1, 2);
    ASSERT_TRUE(reported());
    layer->setListener(&user);
    EXPECT_EQ(layer->getSender(), &raw) << "no copy on the media path";
    // The first chunk ends with the first length byte of the second frame, and the next chunk
    // completes it to 00 01 d. The literals are written in pieces because the letters after \x03
    // and \x01 would otherwise be read as further hex digits.
    raw.deliver(std::string("\x00\x03"
                            "abc"
                            "\x00",
                            6));
    raw.deliver(std::string("\x01"
                            "d",
                            2));
    // The two length bytes stay in front of the payload, so the user gets 5 and 3 bytes rather
    // than 3 and 1.
    EXPECT_EQ(user.frames, (std::vector<std::string>{std::string("\x00\x03"
                                                                 "abc",
                                                                 5),
                                                     std::string("\x00\x01"
                                                                 "d",
                                                                 3)}));
    raw.lose();
    EXPECT_EQ(user.downs, (std::vector<std::string>{"TCP_LOST"}));
    EXPECT_EQ(control.reports, (std::vector<std::string>{"connectedToMediaEngine"}))
        << "once handed over, losses go to the user";
}

} // namespace
