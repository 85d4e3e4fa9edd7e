// The tunnelled session over a fake registration and fake media tunnels, with its relays' real
// sockets on loopback: the frames both ways, the blocked and congested tunnel, a close that
// overtakes the tunnel, and a session without sockets.

#include "media/TunneledRtpSession.h"
#include "media/LoopbackPeer.h"
#include "media/MediaFakes.h"
#include "net/UdpSocket.h"
#include "sdk/core/ConnectError.h"
#include "sdk/core/UdpPortManager.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using mediatest::FakeTunnelProvider;
using mediatest::HandlerRegistration;
using mediatest::RecordingOwner;

// An RTP port and the next one, as the engine's port manager hands them out.
void socketPair(UdpSocket*& rtp, UdpSocket*& rtcp)
{
    UdpPortManager ports(20000, 40000);
    ASSERT_TRUE(ports.getConsecutiveUdpSockets(&rtp, &rtcp));
}

// The softphone: one plain socket each for RTP and RTCP.
class Softphone {
public:
    int rtpPort() const { return rtp_.port(); }
    int rtcpPort() const { return rtcp_.port(); }
    void send(bool rtcp, int toPort, const std::string& bytes) const { (rtcp ? rtcp_ : rtp_).sendTo(toPort, bytes); }
    std::vector<std::string> received(bool rtcp) const { return (rtcp ? rtcp_ : rtp_).receivedBytes(); }

private:
    mediatest::LoopbackPeer rtp_;
    mediatest::LoopbackPeer rtcp_;
};

std::string frameOf(unsigned char channel, const std::string& datagram)
{
    const size_t length = datagram.size() + 1;
    return std::string{static_cast<char>(length >> 8), static_cast<char>(length & 0xff), static_cast<char>(channel)} +
           datagram;
}

class TunneledRtpSessionTest : public ::testing::Test {
protected:
    void create(bool withSockets = true)
    {
        UdpSocket* rtp = nullptr;
        UdpSocket* rtcp = nullptr;
        if (withSockets)
            socketPair(rtp, rtcp);
        session = new TunneledRtpSession(&registration, "audio", &owner, "call-1", 64, false, rtp, rtcp, tunnels,
                                         "relay.example");
        alive = session->ReserveLegHandler::handle();
    }
    void TearDown() override
    {
        if (!gone())
            delete session;
    }
    bool gone() const { return alive && *alive == nullptr; }
    // Reserved and joined; the tunnel is still connecting.
    void joined()
    {
        session->setPeerAddress("127.0.0.1", static_cast<unsigned>(phone.rtpPort()),
                                static_cast<unsigned>(phone.rtcpPort()));
        session->init();
        registration.reserve->reserveLegOk("me.host", "127.0.0.1", 4443, 40000, 7, 99);
        registration.join->joinLegOk();
    }
    void up()
    {
        joined();
        tunnels.report([](MediaTunnelListener& l) { l.connIsUp(); });
    }
    // Frames the fake tunnel took, once `count` have come.
    std::vector<std::string> framesSent(size_t count)
    {
        testsupport::runUntil(reactor, [&] { return tunnels.record.frames.size() >= count; });
        return tunnels.record.frames;
    }
    int rtpPort() { return static_cast<int>(session->getLocalMediaPort()); }

    Reactor reactor;
    HandlerRegistration registration;
    RecordingOwner owner;
    FakeTunnelProvider tunnels;
    Softphone phone;
    TunneledRtpSession* session = nullptr;
    ResponseHandler::Handle alive;
};

TEST_F(TunneledRtpSessionTest, ReservesATcpLegAndOpensItsTunnelWithTheAnswer)
{
    create();
    joined();
    EXPECT_EQ(registration.requests, (std::vector<std::string>{"reserveLeg bob UP_DOWN_TCP_TCP true true call-1 audio",
                                                               "joinLeg bob alice audio 7 call-1"}));
    EXPECT_EQ(tunnels.created, "audio me.host:4443 leg 7 challenge 99 64 kbps multi off");
    EXPECT_EQ(owner.heard, std::vector<std::string>{"reserved audio"});
    EXPECT_TRUE(session->tunnelStillConnecting());
    EXPECT_TRUE(session->isActive());
    tunnels.report([](MediaTunnelListener& l) { l.connIsUp(); });
    EXPECT_FALSE(session->tunnelStillConnecting());
    EXPECT_TRUE(tunnels.record.started);
    EXPECT_EQ(session->getTransportMethod(), 8);
    EXPECT_EQ(session->getMediaTransportMethod(), "Tunneled");
}

TEST_F(TunneledRtpSessionTest, EachDatagramBecomesOneFrameAndEachFrameOneDatagram)
{
    create();
    up();
    const std::string rtp(172, 'r');
    phone.send(false, rtpPort(), rtp);
    std::vector<std::string> frames = framesSent(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), 175u);
    EXPECT_EQ(frames[0].substr(0, 3), std::string("\x00\xAD\x00", 3));
    phone.send(true, rtpPort() + 1, rtp);
    frames = framesSent(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].substr(0, 3), std::string("\x00\xAD\x80", 3));

    struct Row {
        const char* what;
        unsigned char channel;
        std::string payload;
        bool toRtcp;
        bool delivered;
    };
    const Row rows[] = {
        {"RTP", 0x00, "rtp-back", false, true},
        {"RTCP", 0x80, "rtcp-back", true, true},
        {"any non-zero channel is RTCP", 0x01, "rtcp-too", true, true},
        {"two bytes are no datagram", 0x00, "ab", false, false},
    };
    for (const Row& row : rows) {
        const auto before = session->counters();
        std::string frame = frameOf(row.channel, row.payload);
        session->receiveFromConn(frame.data(), static_cast<int>(frame.size()));
        std::vector<std::string> got;
        testsupport::runUntil(
            reactor,
            [&] {
                for (std::string& d : phone.received(row.toRtcp))
                    got.push_back(std::move(d));
                return !got.empty();
            },
            row.delivered ? 5.0 : 0.05);
        EXPECT_EQ(got, row.delivered ? std::vector<std::string>{row.payload} : std::vector<std::string>{}) << row.what;
        const auto after = session->counters();
        EXPECT_EQ(after.packetsFromTunnel, before.packetsFromTunnel + 1) << row.what;
        EXPECT_EQ(after.packetsDroppedToUdp, before.packetsDroppedToUdp + (row.delivered ? 0 : 1)) << row.what;
    }
    EXPECT_TRUE(session->hadMediaBothWays());
}

TEST_F(TunneledRtpSessionTest, DatagramsBeforeTheTunnelIsUpAreCountedAndDiscardedWithOneWarning)
{
    testsupport::TraceCapture trace("ALL", "DEBUG");
    create();
    joined();
    for (int i = 0; i < 3; ++i)
        phone.send(false, rtpPort(), std::string(20, 'x'));
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return session->counters().packetsFromUdp == 3; }));
    EXPECT_EQ(session->counters().packetsDroppedToTunnel, 3u);
    EXPECT_EQ(session->counters().bytesDroppedToTunnel, 69u);
    EXPECT_EQ(trace.count("it's not open yet!, discarding 23B"), 1);
    EXPECT_TRUE(tunnels.record.frames.empty());
}

TEST_F(TunneledRtpSessionTest, ACongestedTunnelDropsUntilItIsReadyAgain)
{
    testsupport::TraceCapture trace("ALL", "MAIN");
    create();
    up();
    tunnels.report([](MediaTunnelListener& l) { l.connIsCongested(); });
    tunnels.report([](MediaTunnelListener& l) { l.connIsCongested(); });
    phone.send(false, rtpPort(), "lost-1");
    phone.send(false, rtpPort(), "lost-2");
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return session->counters().packetsDroppedToTunnel == 2; }));
    EXPECT_EQ(trace.count("congested media tunnel for audio for the 1. time"), 1);
    EXPECT_EQ(trace.count("congested media tunnel for audio for the 2. time"), 0) << "only the first without INFO";
    EXPECT_EQ(trace.count("it's congested!"), 1);
    tunnels.report([](MediaTunnelListener& l) { l.connIsReady(); });
    phone.send(false, rtpPort(), "carried");
    ASSERT_EQ(framesSent(1).size(), 1u);
    EXPECT_EQ(tunnels.record.frames[0].substr(3), "carried");
    EXPECT_EQ(session->counters().congestionCount, 2u);
}

TEST_F(TunneledRtpSessionTest, OnlyTheSoftphoneMayWriteToTheRelays)
{
    create();
    up();
    Softphone stranger;
    stranger.send(false, rtpPort(), "injected");
    phone.send(false, rtpPort(), "genuine");
    ASSERT_EQ(framesSent(1).size(), 1u);
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return session->counters().strays == 1; }));
    EXPECT_EQ(tunnels.record.frames, std::vector<std::string>{frameOf(0, "genuine")});
}

TEST_F(TunneledRtpSessionTest, PeerAddressesAndCandidates)
{
    create();
    session->setPeerAddress("10.1.2.3", 5004, 0);
    EXPECT_EQ(session->getPeerAddress(), "10.1.2.3:5004");
    EXPECT_EQ(session->getPeerMediaPort(), 5004u);
    EXPECT_EQ(session->getPeerMediaControlPort(), 5005u);
    const std::vector<AlternateMediaAddress> candidates = session->getAlternates();
    ASSERT_EQ(candidates.size(), 2u);
    for (unsigned component : {1u, 2u}) {
        const AlternateMediaAddress& c = candidates[component - 1];
        EXPECT_EQ(c.component, component);
        EXPECT_EQ(c.foundation, session->foundation());
        EXPECT_EQ(c.port, 443u);
        EXPECT_EQ(c.priority, 5000u);
        EXPECT_EQ(c.type, "tessar");
        EXPECT_EQ(c.transport, "tcp");
    }
    EXPECT_EQ(session->foundation().size(), 4u);
}

TEST_F(TunneledRtpSessionTest, AfterPrepareCloseATunnelLossChangesNothing)
{
    testsupport::TraceCapture trace("ALL", "DEBUG");
    create();
    up();
    session->prepareClose();
    tunnels.report([](MediaTunnelListener& l) { l.connIsDown(ConnectError::TCP_LOST); });
    EXPECT_TRUE(session->isActive());
    EXPECT_EQ(trace.count("Tunnel went down"), 0);
    EXPECT_EQ(owner.heard, std::vector<std::string>{"reserved audio"});
}

TEST_F(TunneledRtpSessionTest, ATunnelLossWhileActiveIsReportedAndReleasesTheLeg)
{
    create();
    up();
    tunnels.report([](MediaTunnelListener& l) { l.connIsDown(ConnectError::TCP_LOST); });
    EXPECT_EQ(owner.heard.back(), "failed ME_TUN_CONN_FAIL");
    EXPECT_EQ(registration.requests.back(), "releaseLeg call-1 7");
    EXPECT_EQ(tunnels.record.released, 1);
    registration.release->releaseLegOk();
    testsupport::runFor(reactor, 0.01);
    EXPECT_TRUE(gone());
}

TEST_F(TunneledRtpSessionTest, TheDumpSaysAllWhenNothingWasDropped)
{
    create();
    const std::string dump = session->getDump();
    EXPECT_EQ(dump.find("audio: Local Address: RTP= "), 0u) << dump;
    EXPECT_NE(dump.find("from tunnel at 0 kbps, passed on all"), std::string::npos) << dump;
    EXPECT_NE(dump.find("from UDP, 0 kbps, passed on all"), std::string::npos) << dump;
}

// Released while its tunnel still connects, the session waits for the tunnel; the late up
// report closes the tunnel and ends the session.
TEST_F(TunneledRtpSessionTest, ATunnelThatComesUpAfterTheReleaseIsClosedAndTheSessionEnds)
{
    create();
    session->init();
    registration.reserve->reserveLegOk("me.host", "127.0.0.1", 4443, 40000, 7, 99);
    session->prepareClose();
    session->close(CallEndReason::NORMAL); // Joining, tunnel connecting: kept
    registration.join->joinLegOk();
    registration.release->releaseLegOk();
    EXPECT_EQ(session->state(), MediaSessionState::ReleasedWhileConnecting);
    tunnels.report([](MediaTunnelListener& l) { l.connIsUp(); });
    EXPECT_EQ(tunnels.record.released, 1);
    testsupport::runFor(reactor, 0.01);
    EXPECT_TRUE(gone());
    tunnels.report([](MediaTunnelListener& l) { l.connIsDown(ConnectError::TCP_LOST); });
}

TEST_F(TunneledRtpSessionTest, ASessionThatGoesFirstWithdrawsFromItsTunnelAndReleasesIt)
{
    create();
    joined();
    delete session;
    EXPECT_EQ(tunnels.record.released, 1);
    EXPECT_EQ(tunnels.record.listener, nullptr);
    tunnels.report([](MediaTunnelListener& l) { l.connIsUp(); }); // reaches nobody
    std::string frame = frameOf(0, "late");
    EXPECT_TRUE(gone());
}

TEST_F(TunneledRtpSessionTest, WithoutTwoSocketsInitFailsAndNothingReachesAMissingRelay)
{
    create(false);
    EXPECT_FALSE(session->hasRelays());
    session->init();
    EXPECT_EQ(owner.heard, std::vector<std::string>{"failed SOCKET_FAILURE"});
    EXPECT_TRUE(registration.requests.empty());
    EXPECT_EQ(session->getLocalMediaAddress(), "");
    EXPECT_EQ(session->getLocalMediaPort(), 0u);
    EXPECT_EQ(session->getPeerAddress(), "");
    EXPECT_EQ(session->getPeerMediaPort(), 0u);
    EXPECT_EQ(session->getPeerMediaControlPort(), 0u);
    EXPECT_FALSE(session->hadMediaBothWays());
    session->setPeerAddress("127.0.0.1", 5004, 5005);
    std::string frame = frameOf(0, "no relay");
    session->receiveFromConn(frame.data(), static_cast<int>(frame.size()));
    EXPECT_EQ(session->counters().packetsDroppedToUdp, 1u);
    session->closeMediaTunnel();
    (void)session->getDump();
    session->close(CallEndReason::NORMAL);
    testsupport::runFor(reactor, 0.01);
    EXPECT_TRUE(gone());
}

} // namespace
