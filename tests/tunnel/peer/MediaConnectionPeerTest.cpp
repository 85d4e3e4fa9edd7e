// Media connections to the test server's media port, which checks the leg hello and echoes
// every simple frame: datagram and stream round trips, real congestion and the loss of a leg.

#include "net/peer/PeerUtil.h"
#include "sdk/core/ConnectError.h"
#include "support/ConfigEngine.h"
#include "support/ReactorLoop.h"
#include "tunnel/MediaConnection.h"
#include "tunnel/MediaConnectionRecorder.h"
#include "tunnel/MediaFrame.h"
#include "tunnel/base/ControlRecord.h"
#include "tunnel/base/TunnelConfig.h"
#include "tunnel/base/TunnelParam.h"
#include "tunnel/base/peer/TunnelServerProcess.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::runFor;
using testsupport::runUntil;
using tunnelpeer::TunnelServerProcess;
using tunneltest::MediaConnectionRecorder;

const int LEG_ID = 0x1234;
const int CHALLENGE = 0x4321;
const double MEDIA_CONNECTION_SETTLE_SECONDS = 10.0;

// A simple frame of the test server carrying `size` bytes that tell their own position.
std::string serverFrame(int number, int size)
{
    std::string frame;
    frame += static_cast<char>((size >> 8) & 0xff);
    frame += static_cast<char>(size & 0xff);
    for (int i = 0; i < size; ++i)
        frame += static_cast<char>('a' + (number + i) % 26);
    return frame;
}

class MediaConnectionPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        netpeer::ignoreSigpipe();
        TunnelConfig::cleanup();
        TunnelServerProcess::Options o;
        o.legs = {std::to_string(LEG_ID) + ":" + std::to_string(CHALLENGE)};
        server = std::make_unique<TunnelServerProcess>(o);
        ASSERT_EQ(server->error(), "");
        tunneltest::storeControlRecord(server->tcpPort());
    }

    void TearDown() override
    {
        connection.reset();
        runFor(reactor, 0.02);
        TunnelConfig::cleanup();
    }

    void open(bool stream, int challenge = CHALLENGE, int bitRate = 0)
    {
        connection = std::make_unique<MediaConnection>(&tunnel, 0, "audio", &tunnel, "127.0.0.1", server->mediaPort(),
                                                       LEG_ID, challenge, bitRate, true, stream, false);
        ASSERT_TRUE(runUntil(
            reactor, [this] { return !tunnel.ups.empty() || !tunnel.downs.empty(); }, MEDIA_CONNECTION_SETTLE_SECONDS));
        ASSERT_EQ(tunnel.ups, std::vector<int>{0}) << ::testing::PrintToString(tunnel.downs) << server->log();
        ASSERT_TRUE(server->waitForEvents("HELLO")) << server->log();
    }

    bool send(const std::string& bytes)
    {
        return connection->sendToConn(bytes.data(), static_cast<int>(bytes.size()), true);
    }

    bool awaitBytes(size_t count)
    {
        return runUntil(
            reactor, [this, count] { return tunnel.bytes.size() >= count; }, MEDIA_CONNECTION_SETTLE_SECONDS);
    }

    Reactor reactor;
    testsupport::ConfigEngine engine;
    std::unique_ptr<TunnelServerProcess> server;
    MediaConnectionRecorder tunnel;
    std::unique_ptr<MediaConnection> connection;
};

TEST_F(MediaConnectionPeerTest, DatagramFramesComeBackWholeWithTheirLengthBytes)
{
    open(false);
    connection->start();
    const std::vector<std::string> frames = {MediaFrame::encode(false, "rtp packet", 10),
                                             MediaFrame::encode(true, "rtcp", 4), MediaFrame::encode(false, "", 0),
                                             MediaFrame::encode(false, std::string(1400, 'v').data(), 1400)};
    std::string all;
    for (const std::string& frame : frames) {
        EXPECT_TRUE(send(frame));
        all += frame;
    }
    ASSERT_TRUE(awaitBytes(all.size())) << server->log();
    EXPECT_EQ(tunnel.chunks, frames);
    EXPECT_EQ(server->events("HELLO"),
              std::vector<std::string>{"HELLO " + std::to_string(LEG_ID) + " " + std::to_string(CHALLENGE)});
}

TEST_F(MediaConnectionPeerTest, StreamBytesComeBackUnchangedAndInOrder)
{
    open(true);
    connection->start();
    std::string all;
    for (int i = 0; i < 20; ++i)
        all += serverFrame(i, 1 + 37 * i);
    // Cut across frame boundaries, down to single bytes.
    for (size_t at = 0, step = 1; at < all.size(); at += step, step = step % 97 + 13)
        EXPECT_TRUE(send(all.substr(at, step)));
    ASSERT_TRUE(awaitBytes(all.size())) << server->log();
    EXPECT_EQ(tunnel.bytes, all);
}

// The connection does not read until started, so the server's echo backs up and the connection's
// own sends are refused: a datagram connection refuses while congested, and the refused frame's
// rest still goes out whole.
TEST_F(MediaConnectionPeerTest, DatagramCongestionIsReportedOnceAndEndsWhenTheTransportResumes)
{
    open(false, CHALLENGE, 16);
    const std::string frame = MediaFrame::encode(false, std::string(1000, 'd').data(), 1000);
    int taken = 0;
    while (send(frame) && taken < 100000)
        ++taken;
    ASSERT_LT(taken, 100000) << "the transport never refused";
    EXPECT_EQ(tunnel.congested, 1);
    EXPECT_TRUE(connection->isCongested());
    EXPECT_FALSE(send(frame)) << "a congested connection refuses";
    EXPECT_EQ(tunnel.congested, 1) << "a refusal while congested is not reported again";

    connection->start();
    ASSERT_TRUE(runUntil(
        reactor, [this] { return tunnel.ready == 1; }, MEDIA_CONNECTION_SETTLE_SECONDS))
        << server->log();
    EXPECT_TRUE(send(frame));
    const size_t expected = static_cast<size_t>(taken + 2) * frame.size(); // the refused one's rest went out
    ASSERT_TRUE(awaitBytes(expected)) << tunnel.bytes.size() << " of " << expected;
    runFor(reactor, 0.1);
    EXPECT_EQ(tunnel.chunks, std::vector<std::string>(taken + 2, frame));
}

// The frames of one read go out in one write. When the socket takes such a write in part, the
// frames it took whole count as sent, the connection congests as for a single frame, and the
// transport keeps the rest of that write, which arrives whole and in order once the peer reads
// again; the next batch is refused without reaching the transport.
TEST_F(MediaConnectionPeerTest, ABatchWrittenInPartKeepsItsRestQueuedAndTheFramingHolds)
{
    open(false, CHALLENGE, 16);
    const int perBatch = 4;
    std::vector<std::string> carried;
    int number = 0;
    int taken = perBatch;
    while (taken == perBatch && number < 400000) {
        std::vector<std::string> batch;
        for (int i = 0; i < perBatch; ++i) {
            const std::string payload = serverFrame(number++, 997).substr(2);
            batch.push_back(MediaFrame::encode(false, payload.data(), static_cast<int>(payload.size())));
        }
        MediaFrameRef frames[perBatch];
        for (int i = 0; i < perBatch; ++i) {
            frames[i].data = batch[static_cast<size_t>(i)].data();
            frames[i].length = static_cast<int>(batch[static_cast<size_t>(i)].size());
        }
        taken = connection->sendFrames(frames, perBatch);
        for (int i = 0; i < perBatch; ++i)
            EXPECT_EQ(frames[i].sent, i < taken) << "frame " << i << " of a batch";
        carried.insert(carried.end(), batch.begin(), batch.end());
    }
    ASSERT_LT(taken, perBatch) << "the transport never refused";
    EXPECT_EQ(tunnel.congested, 1);
    EXPECT_TRUE(connection->isCongested());
    MediaFrameRef refused[2];
    const std::string late = MediaFrame::encode(false, "late", 4);
    for (MediaFrameRef& frame : refused) {
        frame.data = late.data();
        frame.length = static_cast<int>(late.size());
    }
    EXPECT_EQ(connection->sendFrames(refused, 2), 0) << "a congested connection refuses";
    EXPECT_FALSE(refused[0].sent || refused[1].sent);

    connection->start();
    ASSERT_TRUE(runUntil(
        reactor, [this] { return tunnel.ready == 1; }, MEDIA_CONNECTION_SETTLE_SECONDS))
        << server->log();
    size_t expected = 0;
    for (const std::string& frame : carried)
        expected += frame.size();
    ASSERT_TRUE(awaitBytes(expected)) << tunnel.bytes.size() << " of " << expected;
    runFor(reactor, 0.1);
    EXPECT_TRUE(tunnel.chunks == carried) << "frames lost, cut or mixed up: " << tunnel.chunks.size() << " of "
                                          << carried.size();
}

// Bytes offered to a congested stream wait and go out in order when it resumes.
TEST_F(MediaConnectionPeerTest, StreamBytesOfferedWhileCongestedWaitAndKeepTheirOrder)
{
    open(true, CHALLENGE, 16);
    std::string all;
    int number = 0;
    while (tunnel.congested == 0 && number < 100000) {
        const std::string frame = serverFrame(number++, 998);
        EXPECT_TRUE(send(frame));
        all += frame;
    }
    ASSERT_EQ(tunnel.congested, 1) << "the transport never refused";
    for (int i = 0; i < 50; ++i) {
        const std::string frame = serverFrame(number++, 998);
        EXPECT_TRUE(send(frame)) << "a stream takes bytes while congested";
        all += frame;
    }
    connection->start();
    ASSERT_TRUE(awaitBytes(all.size())) << tunnel.bytes.size() << " of " << all.size();
    EXPECT_TRUE(tunnel.bytes == all) << "bytes lost or reordered";
    EXPECT_EQ(tunnel.ready, tunnel.congested);
    EXPECT_FALSE(connection->isCongested());
}

// The media engine closes a leg whose hello it does not know; the owner deletes the connection
// inside the loss report.
TEST_F(MediaConnectionPeerTest, ALostLegIsReportedDownAndMayBeDeletedInsideTheReport)
{
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream" : "datagram");
        tunnel = MediaConnectionRecorder();
        tunnel.onDown = [this] { connection.reset(); };
        connection = std::make_unique<MediaConnection>(&tunnel, 3, "audio", &tunnel, "127.0.0.1", server->mediaPort(),
                                                       LEG_ID, CHALLENGE + 1, 0, true, stream, true);
        ASSERT_TRUE(runUntil(
            reactor, [this] { return !tunnel.downs.empty(); }, MEDIA_CONNECTION_SETTLE_SECONDS))
            << server->log();
        EXPECT_EQ(tunnel.ups, std::vector<int>{3}) << "a media leg is up without an answer";
        EXPECT_EQ(tunnel.downs, std::vector<std::string>{ConnectError::TCP_LOST->name + "@3"});
        EXPECT_EQ(connection, nullptr);
        runFor(reactor, 0.05);
    }
}

} // namespace
