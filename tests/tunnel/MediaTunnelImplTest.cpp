// Media tunnels over real media connections to a loopback media engine: round-robin sending,
// congestion and drops, the growth to more connections, losses and closing.

#include "tunnel/MediaTunnelImpl.h"

#include "sdk/core/ConnectError.h"
#include "support/ConfigEngine.h"
#include "support/ReactorLoop.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"
#include "tunnel/LoopbackMediaEngine.h"
#include "tunnel/MediaConnection.h"
#include "tunnel/MediaFrame.h"
#include "tunnel/MediaTunnelRecorder.h"
#include "tunnel/base/ControlRecord.h"
#include "tunnel/base/TunnelConfig.h"
#include "tunnel/base/TunnelParam.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::runUntil;
using tunneltest::LoopbackMediaEngine;
using tunneltest::MediaTunnelRecorder;

const int LEG_ID = 0x0102;
const int CHALLENGE = 0x0304;
// The leg and the challenge as two bytes each, high byte first: 0x0102 then 0x0304.
const std::string HELLO = "\x01\x02\x03\x04";
// Small enough that an unread connection congests after a few frames.
const int BIT_RATE = 16;

// Adds 3 bytes in front of the payload, two for the length and one for the kind. The byte counters
// checked below follow from this: a one-letter payload counts 4 bytes, "lost" counts 7.
std::string frame(const std::string& payload)
{
    return MediaFrame::encode(false, payload.data(), static_cast<int>(payload.size()));
}

const std::string BIG = frame(std::string(1000, 'b'));

// Runs a real tunnel against a loopback peer. A test calls configure, then make, since the tunnel
// takes its settings at creation, and then waits with waitFor, which serves the reactor and the
// peer by turns. What the tunnel tells its user is read from the recorder, what really arrived
// from the media engine.
class MediaTunnelImplTest : public ::testing::Test {
protected:
    // The order matters: the tunnel closes its connections first, then the peer goes away, and the
    // short reactor run lets the remaining purges finish before the settings are cleaned up.
    ~MediaTunnelImplTest() override
    {
        tunnel.reset();
        // A connection closed while congested purges its rest until the peer reads or goes.
        media.dropAll();
        testsupport::runFor(reactor, 0.05);
        TunnelConfig::cleanup();
    }

    // The [Tunnel] settings the tunnel reads when it is made, one "key=value" line each.
    void configure(const std::string& settings)
    {
        // The file has to be on disk before an engine is made on that directory. The control
        // record comes last and names the media engine's port; a media connection does not start
        // without one.
        dir.write("vdclient.cfg", "[Tunnel]\n" + settings);
        engine = std::make_unique<testsupport::ConfigEngine>(dir.str());
        tunneltest::storeControlRecord(media.port());
    }

    void make(bool stream = false, bool congestionControl = true)
    {
        tunnel = std::make_unique<MediaTunnelImpl>("audio", &user, "127.0.0.1", media.port(), LEG_ID, CHALLENGE,
                                                   BIT_RATE, true, stream, congestionControl);
    }

    bool waitFor(const std::function<bool()>& done, double seconds = 5.0)
    {
        // pump comes first, so the condition sees what the peer has just accepted or read. done is
        // evaluated only when pump returns false.
        return runUntil(
            reactor, [&] { return media.pump() || done(); }, seconds);
    }

    // Waits on a condition that cannot hold, so both sides run for the whole time. Tests use it to
    // show that nothing further happens.
    void settle(double seconds)
    {
        waitFor([] { return false; }, seconds);
    }

    int upConnections() const
    {
        // Slots can be empty, before they are first used or after a loss, so each one is checked
        // for null before it is asked whether it is up.
        int up = 0;
        for (int slot = 0; slot < MediaTunnelImpl::MAX_CONNECTIONS; ++slot)
            up += tunnel->connectionAt(slot) != nullptr && tunnel->connectionAt(slot)->isUp() ? 1 : 0;
        return up;
    }

    // A tunnel whose three connections are up in slots 0 to 2, accepted in that order.
    void openThree()
    {
        configure("multiConnections=3\nenableMultiImmediately=true\n");
        make();
        // Both sides are awaited: a connection that is up in the tunnel may not have been accepted
        // by the media engine yet, and the tests index both lists.
        ASSERT_TRUE(waitFor([this] { return upConnections() == 3 && media.connections.size() == 3; }));
        tunnel->start();
    }

    bool send(const std::string& bytes)
    {
        return tunnel->sendToConn(bytes.data(), static_cast<int>(bytes.size()), true);
    }

    // Frames carried by each accepted connection so far, small ones only (the big ones are filler).
    std::vector<std::string> smallFramesPerConnection()
    {
        // Parses everything received from the start on each call and joins the payloads per
        // connection. If a connection carried the frames of "A" and "D", its entry is "AD".
        std::vector<std::string> out;
        for (const std::string& bytes : media.received()) {
            std::string small;
            for (size_t at = 0; at + 2 <= bytes.size();) {
                const size_t length = static_cast<size_t>(MediaFrame::frameLength(bytes.data() + at));
                // The last frame may have arrived only in part. It is left out now and picked up
                // by a later call, once its remaining bytes are there.
                if (at + length > bytes.size())
                    break;
                // The length includes the 3 header bytes, so the payload starts at 3 and is length
                // - 3 long. A frame such as BIG, 1003 bytes in all, is skipped.
                if (length < 100)
                    small += bytes.substr(at + 3, length - 3);
                at += length;
            }
            out.push_back(small);
        }
        return out;
    }

    // Members are destroyed in reverse order, so the reactor, declared first, outlives everything
    // that runs on it, and the tunnel goes before its user and its peer.
    Reactor reactor;
    testsupport::TempDir dir;
    std::unique_ptr<testsupport::ConfigEngine> engine;
    LoopbackMediaEngine media;
    MediaTunnelRecorder user;
    std::unique_ptr<MediaTunnelImpl> tunnel;
};

// Below 1 the sensitivity is itself the limit, and from 1.0 up to 5.0009 the limit is 0.001. The
// rows from 5.001 on fit (sensitivity - 5) / 5: 5.001 gives 0.0002, 10 gives 1.0 and 15 gives 2.0.
TEST(MediaTunnelDropRateTest, SensitivityGivesTheDropRateLimit)
{
    const std::pair<double, double> cases[] = {
        {0.0, 0.0},   {0.5, 0.5},      {0.999, 0.999},  {1.0, 0.001}, {3.1, 0.001},
        {5.0, 0.001}, {5.0009, 0.001}, {5.001, 0.0002}, {10.0, 1.0},  {15.0, 2.0},
    };
    for (const auto& [sensitivity, limit] : cases) {
        SCOPED_TRACE(sensitivity);
        // Compared with a tolerance because values such as 5.001 have no exact binary form.
        EXPECT_NEAR(MediaTunnelImpl::dropRateLimitFor(sensitivity), limit, 1e-9);
    }
}

TEST_F(MediaTunnelImplTest, SettingsAreReadOnceAtCreationAndUnusableOnesAreCorrected)
{
    struct Case {
        const char* settings;
        int connections;
        int intervalMs;
        double limit;
        const char* logged; // empty: no correction
    };
    // The empty row pins the defaults. In the second row 25 connections are cut to 10, and 0.2509
    // seconds become 250 whole milliseconds. A zero or negative interval falls back to 3000.
    const Case cases[] = {
        {"", 3, 3000, 0.001, ""},
        {"multiConnections=25\nmultiMeasureInterval=0.2509\nmultiSensitivity=10\n", 10, 250, 1.0,
         "multiConnections = 25 is more than a media-tunnel holds, using 10"},
        {"multiMeasureInterval=0\n", 3, 3000, 0.001,
         "multiMeasureInterval = 0 is no usable interval, using 3000 millis"},
        {"multiMeasureInterval=-2\n", 3, 3000, 0.001,
         "multiMeasureInterval = -2 is no usable interval, using 3000 millis"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        // Made before the tunnel so that it catches what is logged during creation, and made anew
        // for each case so that counts do not carry over.
        testsupport::TraceCapture trace("TUNNEL", "INFO");
        tunnel.reset();
        configure(c.settings);
        make();
        EXPECT_EQ(tunnel->multiConnections(), c.connections);
        EXPECT_EQ(tunnel->measureIntervalMillis(), c.intervalMs);
        EXPECT_EQ(tunnel->dropRateLimit(), c.limit);
        if (*c.logged != '\0') {
            EXPECT_TRUE(trace.contains(c.logged));
        }
        // Both messages are counted together, so a correction the case does not expect fails the
        // test as well, including in rows that expect none.
        EXPECT_EQ(trace.count("is more than a media-tunnel holds") + trace.count("is no usable interval"),
                  *c.logged != '\0' ? 1 : 0);
    }
    // The tunnel of the last row is still alive here and was made with the default of 3
    // connections.
    EXPECT_TRUE(engine->config.setMultiConnections(2));
    EXPECT_EQ(tunnel->multiConnections(), 3) << "a running tunnel keeps its values";
}

TEST_F(MediaTunnelImplTest, SpawnChainOpensOneConnectionPerUpAndStopsAtTheConfiguredCount)
{
    openThree();
    // All three are already up; the extra time would let a fourth connection show itself.
    settle(0.3);
    EXPECT_EQ(media.connections.size(), 3u) << "never a fourth";
    EXPECT_EQ(tunnel->connectionCount(), 3);
    for (const LoopbackMediaEngine::Connection& c : media.connections)
        EXPECT_EQ(c.hello, HELLO) << "every connection greets with the same leg and challenge";
    EXPECT_EQ(user.reports, std::vector<std::string>{"up"}) << "the first up only";
    EXPECT_EQ(tunnel->state(), ApplicState::CONN_UP);
    EXPECT_TRUE(tunnel->isConnected());
    EXPECT_GT(tunnel->getLocalPort(), 0);
    EXPECT_EQ(tunnel->getRemotePort(), media.port());
}

TEST_F(MediaTunnelImplTest, DatagramsGoRoundRobinOverTheUsableConnections)
{
    openThree();
    // The first datagram goes to slot 1, not slot 0: A to 1, B to 2, C to 0 and D to 1 again,
    // hence "C", "AD", "B" in slot order.
    for (const char* payload : {"A", "B", "C", "D"})
        EXPECT_TRUE(send(frame(payload)));
    ASSERT_TRUE(waitFor([this] {
        return smallFramesPerConnection() == std::vector<std::string>{"C", "AD", "B"};
    })) << ::testing::PrintToString(smallFramesPerConnection());
    EXPECT_EQ(tunnel->getSentPackets(), 4);
    // Four frames of 4 bytes each, headers included.
    EXPECT_EQ(tunnel->getSentBytes(), 4 * 4);
    EXPECT_EQ(tunnel->getDroppedPackets(), 0);
}

// The frames of one read keep the round-robin order over several usable connections, and all go
// to the only usable one (in one write); each taken frame is counted.
TEST_F(MediaTunnelImplTest, FramesOfOneReadGoRoundRobinOrAllToTheOnlyUsableConnection)
{
    struct Row {
        const char* settings;
        int connections;
        std::vector<std::string> expected;
    };
    // The first row expects the same spread as four single sends; in the second there is only one
    // connection to take all four frames.
    const Row rows[] = {{"multiConnections=3\nenableMultiImmediately=true\n", 3, {"C", "AD", "B"}},
                        {"multiConnections=1\n", 1, {"ABCD"}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.settings);
        // The old tunnel and its peer connections go first, so the counts awaited below start from
        // zero for each row.
        tunnel.reset();
        media.dropAll();
        configure(row.settings);
        make();
        ASSERT_TRUE(waitFor([&] {
            return upConnections() == row.connections && static_cast<int>(media.connections.size()) == row.connections;
        }));
        tunnel->start();
        std::vector<std::string> frames;
        for (const char* payload : {"A", "B", "C", "D"})
            frames.push_back(frame(payload));
        // The refs only point into the strings. All frames are therefore in the vector before the
        // first pointer is taken, because a growing vector moves short strings to new addresses.
        MediaFrameRef refs[4];
        for (size_t i = 0; i < frames.size(); ++i) {
            refs[i].data = frames[i].data();
            refs[i].length = static_cast<int>(frames[i].size());
        }
        tunnel->sendFramesToConn(refs, 4);
        // The call returns no result that is used here; whether a frame was taken is read from the
        // flag in its ref.
        for (const MediaFrameRef& ref : refs)
            EXPECT_TRUE(ref.sent);
        ASSERT_TRUE(waitFor([&] { return smallFramesPerConnection() == row.expected; }))
            << ::testing::PrintToString(smallFramesPerConnection());
        EXPECT_EQ(tunnel->getSentPackets(), 4);
        EXPECT_EQ(tunnel->getSentBytes(), 4 * 4);
        EXPECT_EQ(tunnel->getDroppedPackets(), 0);
    }
}

// A transport that does not take a whole frame: the send is refused and not counted, the user
// hears of congestion, and every frame that was taken arrives whole once the peer reads again.
TEST_F(MediaTunnelImplTest, ARealBlockedTransportCongestsTheTunnelUntilItsPeerReadsAgain)
{
    configure("multiConnections=1\n");
    make();
    ASSERT_TRUE(waitFor([this] { return upConnections() == 1 && media.connections.size() == 1; }));
    // The peer stops reading, so the buffers in between fill up until the transport takes no more.
    media.connections[0].paused = true;
    int taken = 0;
    // Stops at the first refused send. The bound of 10000 frames, about 10 MB, keeps the loop
    // finite if no refusal comes.
    while (taken < 10000 && send(BIG))
        ++taken;
    ASSERT_LT(taken, 10000) << "the transport never refused";
    EXPECT_EQ(tunnel->getSentPackets(), taken) << "the refused frame is not counted";
    EXPECT_EQ(tunnel->getDroppedPackets(), 0);
    EXPECT_EQ(user.reports.back(), "congested");
    media.connections[0].paused = false;
    const size_t expected = (static_cast<size_t>(taken) + 1) * BIG.size(); // the refused one's rest goes too
    ASSERT_TRUE(waitFor([&] { return media.connections[0].bytes.size() >= expected; }));
    // The loop runs from 0 to taken inclusive, which adds the one refused frame: part of it was
    // already in the transport, and the rest must follow or the peer would lose the frame
    // boundaries.
    EXPECT_EQ(media.connections[0].bytes, [&] {
        std::string all;
        for (int i = 0; i <= taken; ++i)
            all += BIG;
        return all;
    }());
    ASSERT_TRUE(waitFor([this] { return user.reports.back() == "ready"; }));
    EXPECT_EQ(tunnel->state(), ApplicState::CONN_UP);
}

// Congestion as the layer stack reports it (MediaConnection::connIsCongested): it holds until the
// transport resumes, which a transport that never blocked does not, so these cases do not depend
// on how fast the kernel drains a loopback peer.
TEST_F(MediaTunnelImplTest, CongestedConnectionsAreSkippedAndWithAllCongestedDatagramsAreDropped)
{
    openThree();
    // With slot 0 skipped, the turn alternates between the other two: odd numbers go to slot 1,
    // even ones to slot 2.
    tunnel->connectionAt(0)->connIsCongested();
    for (const char* payload : {"1", "2", "3", "4", "5", "6"})
        EXPECT_TRUE(send(frame(payload)));
    ASSERT_TRUE(waitFor([this] {
        return smallFramesPerConnection() == std::vector<std::string>{"", "135", "246"};
    })) << ::testing::PrintToString(smallFramesPerConnection());
    EXPECT_EQ(user.reports, std::vector<std::string>{"up"}) << "two connections are still free";
    EXPECT_FALSE(tunnel->isCongested());

    // Only when the last free connection congests does the tunnel itself count as congested. Slot
    // 2 reports twice to show that a repeat adds no second report.
    tunnel->connectionAt(1)->connIsCongested();
    tunnel->connectionAt(2)->connIsCongested();
    tunnel->connectionAt(2)->connIsCongested();
    EXPECT_EQ(user.reports, (std::vector<std::string>{"up", "congested"})) << "told once";
    EXPECT_EQ(tunnel->state(), ApplicState::CONGESTED);
    EXPECT_TRUE(tunnel->isCongested());
    EXPECT_FALSE(send(frame("lost")));
    EXPECT_FALSE(send(frame("lost")));
    EXPECT_EQ(tunnel->getDroppedPackets(), 2);
    // Each refused frame counts with its header: 4 letters and 3 bytes make 7. The sent counters
    // stay at the six earlier frames.
    EXPECT_EQ(tunnel->getDroppedBytes(), 2 * 7);
    EXPECT_EQ(tunnel->getSentPackets(), 6);
    EXPECT_EQ(tunnel->getSentBytes(), 6 * 4);

    // One usable connection is enough to make the tunnel ready again, and with the other two still
    // congested it must receive the next datagram.
    tunnel->connectionAt(1)->connIsReady();
    EXPECT_EQ(user.reports, (std::vector<std::string>{"up", "congested", "ready"}));
    EXPECT_EQ(tunnel->state(), ApplicState::CONN_UP);
    EXPECT_TRUE(send(frame("7")));
    ASSERT_TRUE(waitFor([this] { return smallFramesPerConnection()[1] == "1357"; }));
}

// One connection that stays congested through measurement intervals of 100 ms.
TEST_F(MediaTunnelImplTest, DropRateAboveTheLimitOpensMoreConnectionsAndEqualToItDoesNot)
{
    // With the only connection congested, each datagram offered is dropped, so the drop rate is
    // 1.0, or 0 when nothing is offered. Growth needs a rate strictly above the limit.
    struct Case {
        const char* name;
        const char* sensitivity;
        bool offer; // keep sending through the intervals
        bool grows;
    };
    // Two rows sit exactly on the boundary: sensitivity 10 gives limit 1.0 against a rate of 1.0,
    // and sensitivity 0 gives limit 0 against a rate of 0. Neither may grow.
    const Case cases[] = {
        {"default limit, everything dropped", "3.1", true, true},
        {"limit 0.5, everything dropped", "0.5", true, true},
        {"limit 1.0 equals the drop rate 1.0", "10", true, false},
        {"limit 0 equals the drop rate of nothing offered", "0", false, false},
        {"default limit, nothing offered", "3.1", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tunnel.reset();
        media.dropAll();
        // Replaced only after the tunnel that reports to it is gone.
        user = MediaTunnelRecorder();
        configure(std::string("multiConnections=3\nmultiMeasureInterval=0.1\nmultiSensitivity=") + c.sensitivity +
                  "\n");
        make();
        // Without enableMultiImmediately only one connection opens at first; further ones depend
        // on the measurement.
        ASSERT_TRUE(waitFor([this] { return upConnections() == 1 && media.connections.size() == 1; }));
        tunnel->connectionAt(0)->connIsCongested();
        EXPECT_TRUE(tunnel->isMeasuring());
        // 0.35 s spans three intervals of 100 ms. Datagrams are offered from inside the condition,
        // so drops keep happening while the reactor runs. Their results are ignored, as refusal is
        // expected until a new connection is up.
        const bool grew = waitFor(
            [&] {
                if (c.offer)
                    send(frame("x"));
                return media.connections.size() == 3 && upConnections() == 3;
            },
            0.35);
        EXPECT_EQ(grew, c.grows);
        if (c.grows) {
            settle(0.2);
            EXPECT_EQ(media.connections.size(), 3u) << "the chain stops at the configured count";
            EXPECT_FALSE(tunnel->isMeasuring());
        } else {
            EXPECT_EQ(media.connections.size(), 1u);
            EXPECT_TRUE(tunnel->isMeasuring()) << "a new interval follows";
        }
    }
}

TEST_F(MediaTunnelImplTest, ConnectionReadyAgainEndsTheMeasurement)
{
    configure("multiConnections=3\nmultiMeasureInterval=0.1\n");
    make();
    ASSERT_TRUE(waitFor([this] { return upConnections() == 1 && media.connections.size() == 1; }));
    tunnel->connectionAt(0)->connIsCongested();
    EXPECT_TRUE(tunnel->isMeasuring());
    // This one drop would put the interval's rate at 1.0, above the default limit of 0.001. The
    // tunnel stays at one connection only because the measurement ends before the interval does.
    send(frame("x"));
    tunnel->connectionAt(0)->connIsReady();
    EXPECT_FALSE(tunnel->isMeasuring());
    EXPECT_EQ(user.reports, (std::vector<std::string>{"up", "congested", "ready"}));
    // Three times the interval, so a timer left running would have opened a connection by now.
    settle(0.3);
    EXPECT_EQ(media.connections.size(), 1u);
}

TEST_F(MediaTunnelImplTest, ALostConnectionLeavesItsSlotToTheNextOneOpenedAndTheUserIsNotTold)
{
    openThree();
    // The peer ends the connection it accepted first, which openThree places in slot 0.
    media.close(0);
    ASSERT_TRUE(waitFor([this] { return tunnel->connectionAt(0) == nullptr; }));
    EXPECT_EQ(tunnel->connectionCount(), 2);
    EXPECT_EQ(user.reports, std::vector<std::string>{"up"});
    for (const char* payload : {"E", "F", "G", "H"})
        EXPECT_TRUE(send(frame(payload)));
    ASSERT_TRUE(waitFor([this] {
        const auto frames = smallFramesPerConnection();
        // Four one-letter payloads over two connections. Where the turn stands after the loss is
        // left open; only the even split of two each is checked.
        return frames[1].size() + frames[2].size() == 4;
    }));
    EXPECT_EQ(smallFramesPerConnection()[1].size(), 2u);

    // The empty slot is filled within the call itself, before the reactor runs, which is why it
    // can be checked at once.
    tunnel->spawnMultiTcps();
    ASSERT_NE(tunnel->connectionAt(0), nullptr);
    EXPECT_EQ(tunnel->connectionAt(0)->index(), 0);
    // The media engine keeps its entry for the lost connection, so the replacement is the fourth,
    // at position 3.
    ASSERT_TRUE(waitFor([this] { return upConnections() == 3 && media.connections.size() == 4; }));
    EXPECT_EQ(media.connections[3].hello, HELLO);
    EXPECT_EQ(user.reports, std::vector<std::string>{"up"});
    tunnel->spawnMultiTcps();
    EXPECT_EQ(tunnel->connectionCount(), 3) << "the configured count is reached again";
}

TEST_F(MediaTunnelImplTest, TheOnlyConnectionFailingIsReportedWithItsError)
{
    configure("");
    // The port is already stored by configure; with nobody listening there any more, the connect
    // fails.
    media.stopListening();
    make();
    ASSERT_TRUE(waitFor([this] { return !user.reports.empty(); }));
    EXPECT_EQ(user.reports, std::vector<std::string>{"down"});
    ASSERT_NE(user.downError, nullptr);
    EXPECT_EQ(user.downError, ConnectError::TCP_CONN_FAILED) << user.downError->toString();
    EXPECT_EQ(tunnel->state(), ApplicState::CONN_DOWN);
    EXPECT_EQ(tunnel->connectionCount(), 0);
    EXPECT_FALSE(tunnel->isConnected());
    // A tunnel without connections counts as congested, because there is none that could take a
    // datagram.
    EXPECT_TRUE(tunnel->isCongested()) << "no connection is free";
    EXPECT_EQ(tunnel->getLocalPort(), 0);

    testsupport::TraceCapture trace("TUNNEL", "INFO");
    // Starting a tunnel that has no connection only logs. A datagram sent to it is refused and
    // counted as dropped.
    tunnel->start();
    EXPECT_TRUE(trace.contains("ERROR: HAVE NO MULTI-TUNNEL TO START"));
    EXPECT_FALSE(send(frame("none")));
    EXPECT_EQ(tunnel->getDroppedPackets(), 1);
}

TEST_F(MediaTunnelImplTest, CloseActsOnceClosesEveryConnectionAndOpensNothingMore)
{
    openThree();
    testsupport::TraceCapture trace("TUNNEL", "INFO");
    tunnel->close();
    tunnel->close();
    // Each matching line adds one, so the two close calls above must have logged the closing
    // summary just once.
    int closings = 0;
    for (const std::string& line : trace.lines())
        closings += line.find("Closing media-tunnel, packetsSent = 0, packetsDropped = 0") != std::string::npos;
    EXPECT_EQ(closings, 1);
    EXPECT_EQ(tunnel->state(), ApplicState::CLOSED);
    EXPECT_FALSE(tunnel->isConnected());
    // A negative fd marks a connection whose end the media engine has noticed.
    ASSERT_TRUE(waitFor([this] {
        for (const LoopbackMediaEngine::Connection& c : media.connections)
            if (c.fd >= 0)
                return false;
        return true;
    })) << "the media engine sees every connection end";
    tunnel->stop();
    EXPECT_EQ(tunnel->state(), ApplicState::CLOSED) << "stop keeps a closed tunnel closed";
    // The growth call is ignored once the tunnel is closed; the 0.1 s give a wrongly opened
    // connection time to be accepted.
    tunnel->spawnMultiTcps();
    settle(0.1);
    EXPECT_EQ(media.connections.size(), 3u);
    EXPECT_EQ(user.reports, std::vector<std::string>{"up"}) << "a closed tunnel tells nobody";
}

// The user closes the tunnel while it tells of the first connection; the connection opened next
// would have been pending then.
TEST_F(MediaTunnelImplTest, ClosingInsideTheUpReportEndsThePendingGrowth)
{
    configure("multiConnections=3\nenableMultiImmediately=true\n");
    // Closes the tunnel from inside its own report, so the tunnel has to notice the close when
    // control returns from the callback and must not open the second connection.
    user.onReport = [this](const std::string& report) {
        if (report == "up")
            tunnel->close();
    };
    make();
    ASSERT_TRUE(waitFor([this] { return !user.reports.empty(); }));
    settle(0.2);
    EXPECT_EQ(media.connections.size(), 1u);
    EXPECT_EQ(tunnel->state(), ApplicState::CLOSED);
}

// A stream cannot drop: what its user offers while the one connection is congested waits there
// and follows, in order, once the peer reads again.
TEST_F(MediaTunnelImplTest, AStreamTunnelKeepsEveryByteInOrderThroughCongestion)
{
    configure("multiConnections=1\n");
    make(true, false);
    ASSERT_TRUE(waitFor([this] { return upConnections() == 1 && media.connections.size() == 1; }));
    tunnel->start();
    media.connections[0].paused = true;
    std::string offered;
    const auto offer = [&](int number) {
        // Each chunk starts with its number and the filler letter changes from chunk to chunk, so
        // a lost or swapped chunk alters the joined bytes.
        const std::string chunk = std::to_string(number) + std::string(1000, static_cast<char>('a' + number % 26));
        offered += chunk;
        return send(chunk);
    };
    int number = 0;
    // A stream send keeps returning true, so the loop watches for the congested report and not for
    // a refusal.
    while (number < 10000 && (user.reports.empty() || user.reports.back() != "congested"))
        ASSERT_TRUE(offer(number++)) << number;
    ASSERT_LT(number, 10000) << "the transport never refused";
    // These chunks have to wait inside the connection, as the transport is blocked and its peer is
    // not reading.
    for (int more = 0; more < 20; ++more)
        EXPECT_TRUE(offer(number++)) << "offered while congested";
    EXPECT_EQ(tunnel->getDroppedPackets(), 0);
    media.connections[0].paused = false;
    ASSERT_TRUE(waitFor([&] { return media.connections[0].bytes.size() >= offered.size(); }));
    EXPECT_TRUE(media.connections[0].bytes == offered) << "bytes lost or reordered";
}

// Ending a stream that waits behind a congested transport: every byte goes out first, then the
// output ends; the connection stays, still delivering, until the media engine closes in turn,
// and only that close is reported as down.
TEST_F(MediaTunnelImplTest, AnEndedStreamGoesOutWholeThenHalfClosesAndIsDownOnceThePeerCloses)
{
    configure("multiConnections=1\n");
    make(true, false);
    // The peer must not close by itself when it sees the end of the stream, or the half-closed
    // phase checked below would be over at once.
    media.closeAtEnd = false;
    ASSERT_TRUE(waitFor([this] { return upConnections() == 1 && media.connections.size() == 1; }));
    tunnel->start();
    media.connections[0].paused = true;
    std::string offered;
    for (int number = 0; number < 10000 && (user.reports.empty() || user.reports.back() != "congested"); ++number) {
        const std::string chunk = std::to_string(number) + std::string(1000, static_cast<char>('a' + number % 26));
        offered += chunk;
        ASSERT_TRUE(send(chunk));
    }
    ASSERT_EQ(user.reports.back(), "congested") << "the transport never refused";
    // Sent after the congestion report, so it is certain that something is still queued when the
    // stream is ended.
    const std::string waiting = "waiting behind the congested transport";
    ASSERT_TRUE(send(waiting));
    offered += waiting;

    tunnel->endStream();
    EXPECT_FALSE(send("after the end")) << "taken after the end";
    // The peer is still paused, so the end may not have overtaken the queued bytes.
    settle(0.1);
    EXPECT_FALSE(media.connections[0].ended) << "ended while bytes still waited";
    media.connections[0].paused = false;
    ASSERT_TRUE(waitFor([this] { return media.connections[0].ended; }));
    EXPECT_TRUE(media.connections[0].bytes == offered) << "bytes lost or reordered";

    // Written straight to the peer's socket to show that the other direction still works after the
    // tunnel ended its output. MSG_NOSIGNAL turns a broken connection into a failed check in place
    // of a signal that ends the process.
    ASSERT_EQ(::send(media.connections[0].fd, "late", 4, MSG_NOSIGNAL), 4);
    ASSERT_TRUE(waitFor([this] { return !user.media.empty(); }));
    EXPECT_EQ(user.media, std::vector<std::string>{"late"});
    EXPECT_EQ(std::count(user.reports.begin(), user.reports.end(), "down"), 0) << "down before the peer closed";
    // Only now does the peer close its side, and the user gets the down report with TCP_LOST.
    media.close(0);
    ASSERT_TRUE(waitFor([this] { return user.reports.back() == "down"; }));
    EXPECT_EQ(user.downError, ConnectError::TCP_LOST);
}

TEST_F(MediaTunnelImplTest, AStreamTunnelNeverOpensASecondConnection)
{
    // The settings ask for three connections at once and spawnMultiTcps is called directly as
    // well, yet a stream stays on one connection, with or without congestion control; spread over
    // several, its bytes would have no common order.
    for (bool congestionControl : {false, true}) {
        SCOPED_TRACE(congestionControl);
        tunnel.reset();
        media.dropAll();
        configure("multiConnections=3\nenableMultiImmediately=true\n");
        make(true, congestionControl);
        ASSERT_TRUE(waitFor([this] { return upConnections() == 1; }));
        tunnel->spawnMultiTcps();
        settle(0.2);
        EXPECT_EQ(tunnel->connectionCount(), 1);
        EXPECT_EQ(media.connections.size(), 1u);
    }
}

} // namespace
