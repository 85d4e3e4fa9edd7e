// A tunnelled session on the test service's datagram leg: the softphone's datagrams travel as
// media-tunnel frames to the media engine, which echoes them; a throttled media engine congests
// the tunnel for real.

#include "media/EngineMediaTunnels.h"
#include "media/LoopbackPeer.h"
#include "media/TunneledRtpSession.h"
#include "media/peer/MediaServiceRoad.h"
#include "net/UdpSocket.h"
#include "sdk/core/CallEndReason.h"
#include "sdk/core/UdpPortManager.h"
#include "support/PortBlock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using mediatest::LoopbackPeer;

// Exercises a tunnelled session under steady load and under congestion, using datagrams that carry
// their own sequence number so that order and loss can be read from the echoes. The fixture starts
// the session on a fresh pair of sockets, waits until it can send, and keeps a handle that tells
// when it has gone. One test sends in windows and expects nothing lost; the other stops the
// server's reading until datagrams are dropped, then lets it resume and expects echoes again.
const int DATAGRAMS = 1000;
// DATAGRAMS has to stay a multiple of this: the sending loop tests its limit once per window, and
// the totals expected later count exactly DATAGRAMS.
const int WINDOW = 50;
// kbit/s: sizes the media connection's send buffer.
const unsigned BANDWIDTH = 256;

// A 172-byte RTP-sized datagram that starts with its number.
std::string numbered(uint32_t seq)
{
    std::string datagram(172, static_cast<char>('a' + seq % 26));
    // The number goes in big-endian: 1000 is 0x3e8, so the bytes are 00 00 03 e8, followed by 168
    // fill letters 'm' (1000 % 26 = 12).
    for (int i = 0; i < 4; ++i)
        datagram[static_cast<size_t>(i)] = static_cast<char>((seq >> (24 - 8 * i)) & 0xff);
    return datagram;
}

uint32_t numberOf(const std::string& datagram)
{
    uint32_t seq = 0;
    // The cast to unsigned char matters where char is signed: 0xe8 would otherwise widen to
    // 0xffffffe8 and overwrite the higher bytes. Datagrams shorter than four bytes yield a number
    // from what is there, and an empty one yields 0.
    for (int i = 0; i < 4 && i < static_cast<int>(datagram.size()); ++i)
        seq = seq << 8 | static_cast<unsigned char>(datagram[static_cast<size_t>(i)]);
    return seq;
}

class TunneledRtpSessionPeerTest : public mediapeer::MediaServiceRoad {
protected:
    void TearDown() override
    {
        // A test may have closed the session already, so the handle is asked before the pointer is
        // used. Waiting for the end matters because the base TearDown closes the registration and
        // destroys the tunnels.
        if (session != nullptr && *alive != nullptr) {
            session->prepareClose();
            session->close(CallEndReason::NORMAL);
            until([this] { return *alive == nullptr; });
        }
        MediaServiceRoad::TearDown();
    }

    void start()
    {
        UdpSocket* rtp = nullptr;
        UdpSocket* rtcp = nullptr;
        const testsupport::PortBlock mediaPorts(testsupport::PortBlock::MAX_SIZE);
        UdpPortManager ports(mediaPorts.first(), mediaPorts.size());
        // The ports are adjacent, which is why the RTCP socket can be reached at rtpPort + 1.
        ASSERT_TRUE(ports.getConsecutiveUdpSockets(&rtp, &rtcp));
        session = new TunneledRtpSession(registration, "audio", &owner, "call-6", BANDWIDTH, false, rtp, rtcp, tunnels,
                                         "relay.example", "127.0.0.1");
        alive = session->ReserveLegHandler::handle();
        session->setPeerAddress("127.0.0.1", static_cast<unsigned>(softphone.port()),
                                static_cast<unsigned>(softphoneRtcp.port()));
        session->init();
        // Active alone is not enough: the lossless test expects zero drops, so sending has to wait
        // until the tunnel accepts datagrams.
        ASSERT_TRUE(until([this] { return session->isActive() && !session->sendBlocked(); })) << server->log();
        rtpPort = static_cast<int>(session->getLocalMediaPort());
    }

    // What came back to the softphone's RTP socket since the last call, by number.
    void collect(std::vector<uint32_t>& numbers) const
    {
        for (const std::string& d : softphone.receivedBytes())
            numbers.push_back(numberOf(d));
    }

    EngineMediaTunnels tunnels{nullptr};
    LoopbackPeer softphone;
    LoopbackPeer softphoneRtcp;
    TunneledRtpSession* session = nullptr;
    ResponseHandler::Handle alive;
    int rtpPort = 0;
};

TEST_F(TunneledRtpSessionPeerTest, AThousandDatagramsComeBackInOrder)
{
    start();
    const std::vector<tunnelpeer::TunnelServerProcess::Leg> legs = server->reservedLegs();
    ASSERT_EQ(legs.size(), 1u);
    EXPECT_EQ(legs[0].kind, "datagram");
    std::vector<uint32_t> back;
    for (uint32_t next = 0; next < DATAGRAMS;) {
        for (int i = 0; i < WINDOW; ++i)
            softphone.sendTo(rtpPort, numbered(next++));
        // Waiting for the whole window to return keeps at most 50 datagrams under way, so socket
        // buffers and the tunnel are not flooded.
        ASSERT_TRUE(until([&] {
            collect(back);
            return back.size() >= next;
        })) << back.size()
            << " of " << next << " back\n"
            << server->log();
    }
    std::vector<uint32_t> expected;
    for (uint32_t seq = 0; seq < DATAGRAMS; ++seq)
        expected.push_back(seq);
    EXPECT_EQ(back, expected);
    softphoneRtcp.sendTo(rtpPort + 1, "rtcp-report");
    std::vector<std::string> rtcpBack;
    ASSERT_TRUE(until([&] {
        for (std::string& d : softphoneRtcp.receivedBytes())
            rtcpBack.push_back(std::move(d));
        return !rtcpBack.empty();
    }));
    EXPECT_EQ(rtcpBack, std::vector<std::string>{"rtcp-report"});
    const TunneledRtpSession::Counters counted = session->counters();
    EXPECT_EQ(counted.packetsFromUdp, DATAGRAMS + 1u);
    EXPECT_EQ(counted.packetsFromTunnel, DATAGRAMS + 1u);
    EXPECT_EQ(counted.packetsDroppedToTunnel + counted.packetsDroppedToUdp, 0u);
    // Each datagram counts three bytes more than its payload: 172 + 3 = 175 for RTP, and 11 + 3 =
    // 14 for "rtcp-report".
    EXPECT_EQ(counted.bytesFromUdp, 175u * DATAGRAMS + 14u);

    session->close(CallEndReason::NORMAL);
    ASSERT_TRUE(until([this] { return *alive == nullptr; })) << server->log();
    EXPECT_EQ(server->releasedLegs(), std::vector<int>{legs[0].legId});
}

TEST_F(TunneledRtpSessionPeerTest, AThrottledMediaEngineCostsDatagramsNotTheSession)
{
    start();
    ASSERT_TRUE(server->throttleFirstConnection(0));
    uint32_t next = 0;
    // Each pass adds five datagrams, and the loop goes on past the first sign of congestion until
    // one has really been dropped.
    ASSERT_TRUE(until([&] {
        for (int i = 0; i < 5; ++i)
            softphone.sendTo(rtpPort, numbered(next++));
        return session->counters().congestionCount > 0 && session->counters().packetsDroppedToTunnel > 0;
    })) << "sent "
        << next << "\n"
        << server->log();
    EXPECT_TRUE(session->isActive());
    // The owner has heard nothing beyond the reservation, so congestion was not reported to it as
    // a failure.
    EXPECT_TRUE(owner.heard == std::vector<std::string>{"reserved audio"});

    ASSERT_TRUE(server->resumeReading());
    ASSERT_TRUE(until([this] { return !session->sendBlocked(); })) << server->log();
    // Once ready again, what the softphone sends comes back, after what the tunnel had taken. A
    // loaded machine may congest the tunnel again for a moment while it catches up: the
    // softphone keeps sending, 20 ahead at most, until 20 came back.
    const uint32_t firstAfter = next + 1000;
    std::vector<uint32_t> back;
    uint32_t resent = firstAfter;
    ASSERT_TRUE(until([&] {
        collect(back);
        size_t after = 0;
        // Numbers sent before the pause are all below next, so the gap of 1000 separates late
        // echoes from new ones: with next at 300, old numbers end at 299 and new ones start at
        // 1300.
        for (uint32_t seq : back)
            after += seq >= firstAfter ? 1 : 0;
        // With 3 new echoes back, up to 23 may have been sent. Lost datagrams use up this
        // allowance, since only echoes raise it.
        if (resent - firstAfter < after + 20)
            softphone.sendTo(rtpPort, numbered(resent++));
        return after >= 20;
    })) << server->log();
    EXPECT_TRUE(session->isActive());
    // Datagrams dropped at the tunnel were still read from UDP, so this total covers everything
    // sent in both phases; the last ones may still be waiting in the socket, hence the wait.
    ASSERT_TRUE(until([&] { return session->counters().packetsFromUdp == next + (resent - firstAfter); }));
    EXPECT_GT(session->counters().packetsDroppedToTunnel, 0u);
}

} // namespace
