// Two tunnel-relayed ICE sub-sessions of one call through the test service in pair mode: each
// softphone's RTP and RTCP reach the other softphone, and each session answers the other's
// connectivity checks, which travel with the relay's address trailer.

#include "media/StunMediaHarness.h"
#include "media/StunSender.h"
#include "media/TunneledRtpSessionForIce.h"
#include "media/peer/MediaServiceRoad.h"
#include "sdk/core/UdpPortManager.h"
#include "stun/StunServerListener.h"
#include "support/PortBlock.h"
#include "tunnel/TunneledUdpSocket.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using mediatest::LoopbackPeer;
using mediatest::RecordingOwner;
using mediatest::StunSoftphone;

// Where a check came from, as the relay delivered it.
struct CheckSources : StunServerListener {
    void bindAccepted(const std::string&, const InetAddr& source, const InetAddr&, unsigned, bool) override
    {
        sources.push_back(source);
    }
    std::vector<InetAddr> sources;
};

class TunneledRtpSessionForIcePeerTest : public mediapeer::MediaServiceRoad {
protected:
    struct End {
        RecordingOwner owner;
        StunSoftphone phone;
        TunneledRtpSessionForIce* session = nullptr;
        std::vector<std::string> rtp;
        std::vector<std::string> rtcp;

        void collect()
        {
            for (std::string& bytes : phone.rtp.receivedBytes())
                rtp.push_back(std::move(bytes));
            for (std::string& bytes : phone.rtcp.receivedBytes())
                rtcp.push_back(std::move(bytes));
        }
    };

    void SetUp() override
    {
        MediaServiceRoad::SetUp();
        ASSERT_TRUE(server->setMediaMode("pair"));
        settings.ports = &ports;
        settings.publicHost = "relay.example";
    }

    void TearDown() override
    {
        for (End* end : {&a, &b})
            if (end->session != nullptr)
                end->session->close(nullptr);
        // The relay sockets release their legs and end once the server has answered.
        until([this] { return server->releasedLegs().size() >= reserved; });
        testsupport::runFor(reactor, 0.1);
        MediaServiceRoad::TearDown();
    }

    void start(End& end)
    {
        end.session = new TunneledRtpSessionForIce(registration, "audio", &end.owner, "call-ice", 64, false, nullptr,
                                                   nullptr, settings);
        // Known before the relay is: applied once it is.
        end.session->setPeerAddress("127.0.0.1", static_cast<unsigned>(end.phone.rtpPort()),
                                    static_cast<unsigned>(end.phone.rtcpPort()));
        end.session->init();
        ++reserved;
    }

    // Ports of the test's own: a wide range would meet ports other test programs reserved.
    const testsupport::PortBlock mediaPorts{testsupport::PortBlock::MAX_SIZE};
    UdpPortManager ports{mediaPorts.first(), mediaPorts.size()};
    StunMediaSettings settings;
    std::size_t reserved = 0;
    // Outlive the sessions: a probe still unanswered when they go is told so.
    stuntest::ProbeRecorder fromA;
    stuntest::ProbeRecorder fromB;
    End a;
    End b;
};

TEST_F(TunneledRtpSessionForIcePeerTest, TwoSubSessionsCarryMediaAndChecksThroughTheRelay)
{
    start(a);
    start(b);
    ASSERT_TRUE(until([this] { return !a.owner.heard.empty() && !b.owner.heard.empty(); })) << server->log();
    for (End* end : {&a, &b}) {
        ASSERT_EQ(end->owner.heard, std::vector<std::string>{"reserved audio"}) << server->log();
        EXPECT_TRUE(end->session->isReserved());
        EXPECT_EQ(end->session->getPeerMediaPort(), static_cast<unsigned>(end->phone.rtpPort()));
        EXPECT_EQ(end->session->publicRtpSender()->getSendToAdr(),
                  mediatest::StunMediaHarness::loopback(static_cast<unsigned>(end->phone.rtpPort())));
        end->session->setRemoteAddress("127.0.0.1", TunneledUdpSocket::PSEUDO_RTP_PORT,
                                       TunneledUdpSocket::PSEUDO_RTCP_PORT);
    }
    ASSERT_TRUE(until([this] { return server->reservedLegs().size() == 2; }));
    for (const auto& leg : server->reservedLegs())
        ASSERT_TRUE(server->waitForMediaJoin(leg.legId, 0)) << server->log();

    for (End* from : {&a, &b}) {
        const std::string tag = from == &a ? "a" : "b";
        from->phone.rtp.sendTo(static_cast<int>(from->session->getLocalMediaPort()),
                               std::string("\x80\x00", 2) + "rtp-" + tag);
        from->phone.rtcp.sendTo(static_cast<int>(from->session->localRtcpSender()->getLocalPort()),
                                std::string("\x81\xc8", 2) + "rtcp-" + tag);
    }
    ASSERT_TRUE(until([this] {
        a.collect();
        b.collect();
        return a.rtp.size() == 1 && a.rtcp.size() == 1 && b.rtp.size() == 1 && b.rtcp.size() == 1;
    })) << server->log();
    EXPECT_EQ(b.rtp[0], std::string("\x80\x80", 2) + "rtp-a"); // the first RTP datagram is marked
    EXPECT_EQ(b.rtcp[0], std::string("\x81\xc8", 2) + "rtcp-a");
    EXPECT_EQ(a.rtp[0], std::string("\x80\x80", 2) + "rtp-b");
    EXPECT_EQ(a.rtcp[0], std::string("\x81\xc8", 2) + "rtcp-b");

    // B's check reaches A, whatever address it was sent to; A learns where the relay has B and
    // checks back there, and B's answer makes the round trip.
    auto user = [](End& to, End& from) {
        return to.session->getStunRtpDetector()->localUser() + ":" + from.session->getStunRtpDetector()->localUser();
    };
    CheckSources atA;
    a.session->getStunRtpDetector()->addServerListener(user(a, b), &atA);
    (void)b.session->publicRtpSender()->probe(&fromB, user(a, b), a.session->getStunPassword(),
                                              TunneledUdpSocket::pseudoAddress(true), 1000, false);
    ASSERT_TRUE(until([&] { return !atA.sources.empty(); })) << server->log();
    (void)a.session->publicRtpSender()->probe(&fromA, user(b, a), b.session->getStunPassword(), atA.sources[0], 1000,
                                              false);
    ASSERT_TRUE(until([&] { return fromA.calls > 0; })) << server->log();
    EXPECT_TRUE(fromA.succeeded) << fromA.failure << " " << fromA.text;
    a.session->getStunRtpDetector()->removeServerListener(user(a, b), &atA);
}

} // namespace
