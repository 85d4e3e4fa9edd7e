// A relayed session on the test service's UDP leg: the softphone's RTP and RTCP go from the call's
// sockets through the session to the media engine, which echoes them, and back; a stranger
// writing to the call's port is dropped.

#include "media/DirectRtpSession.h"
#include "media/LoopbackPeer.h"
#include "media/peer/MediaServiceRoad.h"
#include "net/UdpSocket.h"
#include "sdk/core/CallEndReason.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mediatest::LoopbackPeer;

// Drives one relayed session from reservation to release over loopback sockets. The helper makes
// the call's two sockets, each paired with one softphone socket, and the session takes them
// together with the registration from the base fixture. In the test body the reactor turns inside
// until(), so results that depend on the network are awaited there before they are compared.
// Echoed bytes, the session's counters and the server's list of legs then have to agree.
class DirectRtpSessionPeerTest : public mediapeer::MediaServiceRoad {
protected:
    static UdpSocket* callSocket(const LoopbackPeer& softphone)
    {
        // Port 0 lets the system pick a free port, so callers read the real one back from
        // getLocalAddr().
        auto* socket = new UdpSocket(nullptr, 0, "call");
        socket->setLocalAddr(InetAddr(0, 0x7f000001u));
        EXPECT_TRUE(socket->open(false));
        socket->setRemoteAddrPort(softphone.address());
        return socket;
    }

    LoopbackPeer softphone;
    LoopbackPeer softphoneRtcp;
    LoopbackPeer stranger;
};

TEST_F(DirectRtpSessionPeerTest, RtpAndRtcpGoThroughTheRelayAndBackOnlyFromTheSoftphone)
{
    UdpSocket* rtp = callSocket(softphone);
    UdpSocket* rtcp = callSocket(softphoneRtcp);
    const int rtpPort = rtp->getLocalAddr().hport();
    const int rtcpPort = rtcp->getLocalAddr().hport();
    auto* session = new DirectRtpSession(registration, "audio", &owner, "call-5", rtp, rtcp, "relay.example");
    // The session is never deleted here; the handle reads null once it has gone, so its end can be
    // awaited without touching the pointer.
    const ResponseHandler::Handle alive = session->ReserveLegHandler::handle();
    session->setPeerAddress("127.0.0.1", static_cast<unsigned>(softphone.port()),
                            static_cast<unsigned>(softphoneRtcp.port()));
    session->init();
    ASSERT_TRUE(until([&] { return session->isActive(); })) << server->log();
    EXPECT_EQ(owner.heard, std::vector<std::string>{"reserved audio"});
    EXPECT_EQ(session->getLocalMediaAddress(), "127.0.0.1");
    // The address to advertise is the relay's UDP port, not the port of the call socket the
    // softphone sends to.
    EXPECT_EQ(session->getLocalMediaPort(), static_cast<unsigned>(server->udpPort()));
    const std::vector<tunnelpeer::TunnelServerProcess::Leg> legs = server->reservedLegs();
    ASSERT_EQ(legs.size(), 1u);
    EXPECT_EQ(legs[0].kind, "udp");

    const int count = 20;
    std::vector<std::string> sent;
    for (int i = 0; i < count; ++i) {
        // The index makes each payload unique, so a lost, swapped or repeated echo shows up in the
        // comparison.
        sent.push_back("rtp-" + std::to_string(i) + std::string(160, 'x'));
        softphone.sendTo(rtpPort, sent.back());
    }
    softphoneRtcp.sendTo(rtcpPort, "rtcp-report");
    stranger.sendTo(rtpPort, "injected");
    std::vector<std::string> back;
    std::vector<std::string> rtcpBack;
    ASSERT_TRUE(until([&] {
        for (std::string& d : softphone.receivedBytes())
            back.push_back(std::move(d));
        for (std::string& d : softphoneRtcp.receivedBytes())
            rtcpBack.push_back(std::move(d));
        return back.size() >= static_cast<size_t>(count) && !rtcpBack.empty();
    })) << back.size()
        << " back\n"
        << server->log();
    EXPECT_EQ(back, sent);
    EXPECT_EQ(rtcpBack, std::vector<std::string>{"rtcp-report"});
    // 20 RTP datagrams and one RTCP make 21, each counted once towards the relay and once on its
    // way back: 42.
    EXPECT_EQ(session->forwardedDatagrams(), 2u * (count + 1));
    EXPECT_EQ(session->droppedDatagrams(), 1u);
    EXPECT_TRUE(stranger.received().empty());

    session->close(CallEndReason::NORMAL);
    ASSERT_TRUE(until([&] { return *alive == nullptr; })) << server->log();
    EXPECT_EQ(server->releasedLegs(), std::vector<int>{legs[0].legId});
}

} // namespace
