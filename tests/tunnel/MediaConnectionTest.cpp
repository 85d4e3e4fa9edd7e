// The media-tunnel frame splitter, the state names, and a media connection's decisions driven
// through its handler's reports with a socketless tunnel connection.

#include "tunnel/MediaConnection.h"

#include "support/Bytes.h"
#include "support/ConfigEngine.h"
#include "support/ReactorLoop.h"
#include "tunnel/ApplicState.h"
#include "tunnel/MediaConnectionRecorder.h"
#include "tunnel/MediaFrame.h"
#include "tunnel/base/ControlRecord.h"
#include "tunnel/base/FakeTunnelConnection.h"
#include "tunnel/base/TunnelConfig.h"
#include "tunnel/base/TunnelParam.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testsupport::runFor;
using testsupport::runUntil;
using tunneltest::MediaConnectionRecorder;

using testsupport::bytes;

// Each case feeds its chunks to a fresh splitter and compares the frames that come out and the
// bytes still held back. Cuts fall inside the length bytes, inside the payload and between frames.
TEST(MediaFrameSplitterTest, CutsChunksIntoWholeFramesWithTheirLengthBytes)
{
    // The two length bytes count the kind byte and the payload but not themselves, so a has length
    // 3 and takes 5 bytes in all.
    const std::string a = bytes({0, 3, 0x00, 'a', 'b'});
    const std::string b = bytes({0, 2, 0x80, 'c'});
    // A frame with length 0 is just its two length bytes. The cases expect it to be held, with 2
    // bytes left, until at least one further byte arrives.
    const std::string empty = bytes({0, 0});
    // The largest datagram a frame carries: 65537 bytes in all.
    std::string datagram(65534, '\0');
    // The low byte of i * 13 repeats after 256 positions; adding i / 256 makes neighbouring blocks
    // differ, so a piece copied to the wrong offset shows up in the comparison.
    for (size_t i = 0; i < datagram.size(); ++i)
        datagram[i] = static_cast<char>(i * 13 + i / 256);
    // With the kind byte the length is 65534 + 1 = 65535, the highest value two length bytes can
    // hold.
    const std::string big = MediaFrame::encode(false, datagram.data(), static_cast<int>(datagram.size()));
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> frames;
        // Bytes the splitter must still hold after the last chunk.
        int left;
    };
    const Case cases[] = {
        {"two frames and one byte, then the rest", {a + b + a.substr(0, 1), a.substr(1)}, {a, b, a}, 0},
        {"two frames and one byte, nothing more yet", {a + b + a.substr(0, 1)}, {a, b}, 1},
        {"L = 0 waits for one more byte", {empty}, {}, 2},
        {"L = 0 then a byte of the next frame", {empty, b.substr(0, 1), b.substr(1)}, {empty, b}, 0},
        {"L = 0 inside one chunk", {empty + b}, {empty, b}, 0},
        {"byte by byte", {a.substr(0, 1), a.substr(1, 1), a.substr(2, 1), a.substr(3, 1), a.substr(4)}, {a}, 0},
        {"the rest and the next frame in one chunk", {b.substr(0, 3), b.substr(3) + a}, {b, a}, 0},
        {"the longest frame collected from pieces",
         {big.substr(0, 10), big.substr(10, 30000), big.substr(30010)},
         {big},
         0},
        {"the longest frame after a collected one",
         {a.substr(0, 2), a.substr(2) + big.substr(0, 5000), big.substr(5000) + b},
         {a, big, b},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> frames;
        MediaFrameSplitter splitter([&frames](char* frame, int length) {
            frames.emplace_back(frame, static_cast<size_t>(length));
            return true;
        });
        // The chunk is taken by value because the case table is const and feed gets a writable
        // buffer.
        for (std::string chunk : c.chunks)
            EXPECT_TRUE(splitter.feed(chunk.data(), static_cast<int>(chunk.size())));
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(splitter.buffered(), c.left);
    }
}

TEST(MediaFrameSplitterTest, AStoppedSinkEndsTheChunk)
{
    int delivered = 0;
    MediaFrameSplitter stopping([&delivered](char*, int) {
        ++delivered;
        return false;
    });
    // Two complete frames of 3 bytes each. The sink refuses to go on after the first, so the
    // second is not delivered, yet feed still returns true: stopping is no failure.
    std::string two = bytes({0, 1, 0, 0, 1, 0});
    EXPECT_TRUE(stopping.feed(two.data(), static_cast<int>(two.size())));
    EXPECT_EQ(delivered, 1);
}

TEST(MediaFrameTest, EncodesLengthKindAndDatagram)
{
    EXPECT_EQ(MediaFrame::encode(false, "rtp", 3), bytes({0, 4, 0x00, 'r', 't', 'p'}));
    EXPECT_EQ(MediaFrame::encode(true, "", 0), bytes({0, 1, 0x80}));
    // 300 bytes and the kind byte make 301, which is 0x012d, high byte first. frameLength adds the
    // two length bytes and gives 303.
    const std::string long300 = MediaFrame::encode(false, std::string(300, 'z').data(), 300);
    EXPECT_EQ(long300.substr(0, 3), bytes({0x01, 0x2d, 0x00}));
    EXPECT_EQ(MediaFrame::frameLength(long300.data()), 303);
}

TEST(ApplicStateTest, NamesEveryValueAndTheUnknown)
{
    const std::pair<int, std::string> cases[] = {
        {ApplicState::IDLE, "IDLE"},
        {ApplicState::CONN_DOWN, "CONN_DOWN"},
        {ApplicState::CONN_UP, "CONN_UP"},
        {ApplicState::CONGESTED, "CONGESTED"},
        {ApplicState::CLOSED, "CLOSED"},
        {ApplicState::STOPPED, "STOPPED"},
        {6, "UNKNOWN state 6"},
        {-1, "UNKNOWN state -1"},
    };
    for (const auto& [value, name] : cases)
        EXPECT_EQ(ApplicState::toString(value), name);
}

// Holds one connection between a real reactor and a recorder. Tests call the connection's up, down
// and receive methods themselves, then run the reactor to let the delayed reports through.
class MediaConnectionTest : public ::testing::Test {
protected:
    // The connection is deleted here because the members it uses are destroyed only after this
    // body. A test that deleted it already must have set the pointer to null.
    ~MediaConnectionTest() override
    {
        delete connection;
        TunnelConfig::cleanup();
    }

    // What a connected control tunnel leaves in the settings; the media attempt goes to a
    // loopback port nobody listens on and stays quiet for the few passes a test runs.
    void make(bool stream, int index = 2)
    {
        // The recorder is passed twice, once as the owner and once as the media listener, so both
        // kinds of report end up in one object.
        connection =
            new MediaConnection(&tunnel, index, "audio", &tunnel, "127.0.0.1", 9, 7, 9, 0, true, stream, false);
    }

    Reactor reactor;
    testsupport::ConfigEngine engine;
    MediaConnectionRecorder tunnel;
    MediaConnection* connection = nullptr;
};

// Without a control tunnel the handler fails inside the constructor; the report comes later,
// and the owner deletes the connection inside it.
TEST_F(MediaConnectionTest, AFailedConnectIsReportedFromTheNextPassAndMayDeleteTheConnection)
{
    // Clearing the pointer keeps the fixture's destructor from deleting the connection a second
    // time.
    tunnel.onDown = [this] {
        delete connection;
        connection = nullptr;
    };
    // No control record is stored before this call, which is what makes the connect fail. A report
    // from inside the constructor would find the connection pointer still null, so the callback
    // would have nothing to delete.
    make(false, 4);
    EXPECT_TRUE(tunnel.downs.empty()) << "no report from inside the constructor";
    ASSERT_TRUE(runUntil(
        reactor, [this] { return !tunnel.downs.empty(); }, 1.0));
    EXPECT_EQ(tunnel.downs, std::vector<std::string>{ConnectError::CTRL_TNL_NOT_CONN->name + "@4"});
    EXPECT_EQ(connection, nullptr);
}

TEST_F(MediaConnectionTest, ReceivedInputIsFramedInDatagramModeAndPassedOnAsItComesInStreamMode)
{
    // With this record in the settings the constructor gets past the CTRL_TNL_NOT_CONN failure of
    // the test above.
    tunneltest::storeControlRecord(5060);
    const std::string frame = bytes({0, 2, 0x00, 'm'});
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream" : "datagram");
        // A fresh recorder for each mode, so the lists compared below hold only this pass's
        // events.
        tunnel = MediaConnectionRecorder();
        make(stream);
        connection->start(); // before up: nothing to start, no harm
        tunneltest::FakeTunnelConnection layer;
        connection->connIsUp(&layer);
        EXPECT_EQ(tunnel.ups, std::vector<int>{2});
        EXPECT_EQ(layer.listener, connection);
        EXPECT_EQ(layer.starts, 0) << "the first connection waits for start()";
        connection->start();
        EXPECT_EQ(layer.starts, 1);

        // The first chunk is the 4-byte frame and one byte of the next, the second the missing 3
        // bytes. Datagram mode must deliver 4 and 4 bytes, stream mode 5 and 3 as they came.
        std::string chunk = frame + frame.substr(0, 1);
        connection->receiveFromConn(chunk.data(), static_cast<int>(chunk.size()));
        std::string rest = frame.substr(1);
        connection->receiveFromConn(rest.data(), static_cast<int>(rest.size()));
        if (stream)
            EXPECT_EQ(tunnel.chunks, (std::vector<std::string>{chunk, rest}));
        else
            EXPECT_EQ(tunnel.chunks, (std::vector<std::string>{frame, frame}));
        EXPECT_FALSE(connection->sendToConn(frame.data(), 4, true)) << "no transport taken over";

        // The loss enters through the listener the connection registered on the layer. The owner
        // hears of it only once the reactor has run, so downs is still empty right after the call.
        layer.listener->connIsDown(ConnectError::TCP_LOST);
        EXPECT_TRUE(tunnel.downs.empty());
        ASSERT_TRUE(runUntil(
            reactor, [this] { return !tunnel.downs.empty(); }, 1.0));
        EXPECT_EQ(tunnel.downs, std::vector<std::string>{ConnectError::TCP_LOST->name + "@2"});
        EXPECT_FALSE(connection->isUp());
        // The connection was handed the layer, which ends with this loop pass, so it has to go
        // first.
        delete connection;
        connection = nullptr;
    }
}

// A listener that closes the connection inside a delivery gets no further frame of that chunk,
// and a close withdraws a pending down report.
TEST_F(MediaConnectionTest, CloseInsideADeliveryStopsTheChunkAndWithdrawsTheReport)
{
    tunneltest::storeControlRecord(5060);
    make(false);
    tunneltest::FakeTunnelConnection layer;
    connection->connIsUp(&layer);
    // Closes the connection from within its own receive call, while the second frame of the chunk
    // is still undelivered.
    tunnel.onReceive = [this] { connection->close(); };
    std::string two = bytes({0, 1, 0, 0, 1, 0x80});
    connection->receiveFromConn(two.data(), static_cast<int>(two.size()));
    EXPECT_EQ(tunnel.chunks.size(), 1u);
    EXPECT_TRUE(layer.closed);
    // This loss comes after the close. Running the reactor for 0.1 s gives a report time to
    // appear, and none may.
    connection->connIsDown(ConnectError::TCP_LOST);
    runFor(reactor, 0.1);
    EXPECT_TRUE(tunnel.downs.empty());
}

} // namespace
