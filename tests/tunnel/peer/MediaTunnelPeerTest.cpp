// A media tunnel against the test server's media engine, whose throttled reader congests the
// tunnel's first connection for real: the tunnel grows to more connections, and every datagram
// it took comes back once, each connection's in the order sent.

#include "net/peer/PeerUtil.h"
#include "support/ReactorLoop.h"
#include "support/TempDir.h"
#include "tunnel/MediaConnection.h"
#include "tunnel/MediaTunnelImpl.h"
#include "tunnel/MediaTunnelRecorder.h"
#include "tunnel/TunnelEngine.h"
#include "tunnel/base/ControlRecord.h"
#include "tunnel/base/TunnelConfig.h"
#include "tunnel/base/TunnelParam.h"
#include "tunnel/base/peer/TunnelServerProcess.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using testsupport::runUntil;
using tunnelpeer::TunnelServerProcess;
using tunneltest::MediaTunnelRecorder;

// Both the configured limit and the expected count: growth must reach it, and a join with index 4
// must not exist.
const int CONNECTIONS = 4;
// kbit/s: a small send buffer, so that the unread first connection congests soon.
const int BIT_RATE = 64;
const double MEDIA_TUNNEL_SETTLE_SECONDS = 20.0;

// An RTP-sized media-tunnel frame whose datagram starts with its number.
std::string numbered(uint32_t seq)
{
    std::string datagram;
    // Big-endian, the order numberOf reads back: 258 becomes the bytes 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8)
        datagram += static_cast<char>((seq >> shift) & 0xff);
    datagram += std::string(168, static_cast<char>('a' + seq % 26));
    // The length counts the zero byte after it but not its own two bytes: 4 + 168 + 1 = 173, so
    // the whole frame has 175 bytes.
    const size_t length = datagram.size() + 1;
    return std::string{static_cast<char>(length >> 8), static_cast<char>(length & 0xff), '\0'} + datagram;
}

// Needs a frame of at least 7 bytes: the number follows the two length bytes and the zero byte, at
// offsets 3 to 6.
uint32_t numberOf(const std::string& frame)
{
    uint32_t seq = 0;
    // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended and
    // overwriting the higher bytes already gathered.
    for (int i = 3; i < 7; ++i)
        seq = seq << 8 | static_cast<unsigned char>(frame[static_cast<size_t>(i)]);
    return seq;
}

class MediaTunnelPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        netpeer::ignoreSigpipe();
        TunnelConfig::cleanup();
        server = std::make_unique<TunnelServerProcess>(TunnelServerProcess::Options{});
        ASSERT_EQ(server->error(), "");
        dir.write("vdclient.cfg",
                  "[Tunnel]\nmultiConnections=" + std::to_string(CONNECTIONS) + "\nmultiMeasureInterval=0.2\n");
        engine = std::make_unique<tunneltest::TunnelEngine>(dir.str());
        tunneltest::storeControlRecord(server->tcpPort());
    }

    void TearDown() override
    {
        // Also runs after a failed SetUp; the engine may then be null, but so is the tunnel, and
        // the engine is not touched here.
        if (tunnel != nullptr)
            engine->tunnels->releaseMediaTunnel(tunnel);
        testsupport::runFor(reactor, 0.05);
        engine.reset();
    }

    // Needs a created tunnel that really is a MediaTunnelImpl, since the cast is unchecked. Empty
    // slots and connections not yet up count as nothing.
    int upConnections() const
    {
        auto* impl = static_cast<MediaTunnelImpl*>(tunnel);
        int up = 0;
        for (int slot = 0; slot < MediaTunnelImpl::MAX_CONNECTIONS; ++slot)
            up += impl->connectionAt(slot) != nullptr && impl->connectionAt(slot)->isUp() ? 1 : 0;
        return up;
    }

    // Offers the next datagram and notes what became of it.
    void offerNext()
    {
        // The number is used up whatever happens to the datagram, so accepted rises but may have
        // gaps, and next - 1 is the count offered.
        const uint32_t seq = next++;
        const std::string frame = numbered(seq);
        // A false return means either a drop or a refusal; only a drop raises this counter, so the
        // value from before the call tells them apart.
        const int droppedBefore = tunnel->getDroppedPackets();
        if (tunnel->sendToConn(frame.data(), static_cast<int>(frame.size()), true))
            accepted.push_back(seq);
        else if (tunnel->getDroppedPackets() > droppedBefore)
            dropped.insert(seq);
        // else refused by a blocked connection, whose transport still sends the frame's rest
    }

    Reactor reactor;
    testsupport::TempDir dir;
    std::unique_ptr<TunnelServerProcess> server;
    std::unique_ptr<tunneltest::TunnelEngine> engine;
    MediaTunnelRecorder user;
    // Not owned through this pointer: TearDown hands it back to the engine's tunnels, which must
    // happen before the engine is reset.
    MediaTunnel* tunnel = nullptr;
    uint32_t next = 1;
    std::vector<uint32_t> accepted;
    std::set<uint32_t> dropped;
};

TEST_F(MediaTunnelPeerTest, AThrottledFirstConnectionMakesTheTunnelGrowAndEveryTakenDatagramComesBackOnce)
{
    const TunnelServerProcess::Leg leg = server->reserveLeg("datagram", "call-1", "audio");
    ASSERT_GT(leg.legId, 0) << server->log();
    ASSERT_TRUE(server->setMediaMode("echo"));
    // Set before the tunnel exists, so that its first connection is held from the start; the rate
    // 0 stops reading until resumeReading.
    ASSERT_TRUE(server->throttleFirstConnection(0));
    // The callback reads the tunnel member when the report arrives, so the member must be assigned
    // by then.
    user.onReport = [this](const std::string& report) {
        if (report == "up")
            tunnel->start();
    };
    tunnel = engine->tunnels->createMediaTunnel("audio", &user, "127.0.0.1", server->mediaPort(), leg.legId,
                                                leg.challenge, BIT_RATE, false, true);

    // A steady stream until the tunnel has grown to its count and a few hundred went out on the
    // new connections.
    size_t acceptedWhenGrown = 0;
    // The condition does the sending too: each pass offers up to four datagrams. Zero in
    // acceptedWhenGrown means not grown yet; if growth is seen at 120 taken, the wait ends once at
    // least 421 are taken.
    ASSERT_TRUE(runUntil(
        reactor,
        [&] {
            if (tunnel->isConnected())
                for (int i = 0; i < 4; ++i)
                    offerNext();
            if (acceptedWhenGrown == 0 && upConnections() == CONNECTIONS)
                acceptedWhenGrown = accepted.size();
            return acceptedWhenGrown > 0 && accepted.size() > acceptedWhenGrown + 300;
        },
        MEDIA_TUNNEL_SETTLE_SECONDS))
        << "connections up: " << upConnections() << ", offered " << next - 1 << ", taken " << accepted.size()
        << ", dropped " << dropped.size() << "\n"
        << server->log();
    EXPECT_FALSE(dropped.empty()) << "the growth needs drops while the first connection is blocked";
    for (int index = 0; index < CONNECTIONS; ++index)
        EXPECT_TRUE(server->waitForMediaJoin(leg.legId, index, 0)) << index;
    EXPECT_FALSE(server->waitForMediaJoin(leg.legId, CONNECTIONS, 0)) << "never more than configured";

    ASSERT_TRUE(server->resumeReading());
    std::map<uint32_t, int> seen;
    ASSERT_TRUE(runUntil(
        reactor,
        [&] {
            for (const std::string& frame : user.media)
                ++seen[numberOf(frame)];
            // Frames already counted must go, or the next pass would count them again and the
            // exactly-once checks would fail.
            user.media.clear();
            for (uint32_t seq : accepted)
                if (seen.count(seq) == 0)
                    return false;
            return true;
        },
        MEDIA_TUNNEL_SETTLE_SECONDS))
        << "came back " << seen.size() << " of " << accepted.size();
    // The wait above ends as soon as each accepted number was seen, so a late duplicate would go
    // unnoticed without this extra time.
    testsupport::runFor(reactor, 0.2);
    for (const std::string& frame : user.media)
        ++seen[numberOf(frame)];

    // The lookup adds no entries, because the wait proved every accepted number present; the size
    // of seen is compared below.
    for (uint32_t seq : accepted)
        EXPECT_EQ(seen[seq], 1) << "datagram " << seq;
    // Also covers numbers in neither list: a refused datagram may still arrive, but no more than
    // once.
    for (const auto& [seq, times] : seen) {
        EXPECT_EQ(dropped.count(seq), 0u) << "a dropped datagram " << seq << " arrived";
        EXPECT_EQ(times, 1) << "datagram " << seq;
    }

    const std::vector<TunnelServerProcess::MediaStat> stats = server->mediaStats();
    int connections = 0;
    long framesIn = 0;
    for (const TunnelServerProcess::MediaStat& stat : stats) {
        if (stat.legId != leg.legId)
            continue;
        ++connections;
        framesIn += stat.framesIn;
        // Order holds only within a connection; datagrams on different connections may overtake
        // each other.
        EXPECT_TRUE(stat.ordered) << "connection " << stat.connection << " out of order";
        EXPECT_EQ(stat.framesOut, stat.framesIn) << "connection " << stat.connection;
    }
    EXPECT_EQ(connections, CONNECTIONS);
    // Compared with seen, not accepted, because refused datagrams whose rest was still sent reach
    // the server as well.
    EXPECT_EQ(static_cast<size_t>(framesIn), seen.size());
    EXPECT_EQ(tunnel->getSentPackets(), static_cast<int>(accepted.size()));
    EXPECT_EQ(tunnel->getDroppedPackets(), static_cast<int>(dropped.size()));
}

} // namespace
