// The session interface's defaults, the inert session, the rate of the status dumps and the
// factories.

#include "media/DummyMediaSession.h"
#include "media/IceSessionHarness.h"
#include "media/MediaFakes.h"
#include "media/MediaSessionFactory.h"
#include "media/StunnedRtpSession.h"
#include "net/UdpSocket.h"
#include "sdk/core/CallEndReason.h"
#include "sdk/core/UdpPortManager.h"
#include "support/ConfigEngine.h"
#include "support/PortBlock.h"
#include "thread/TimeValue.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

TEST(MediaSessionTest, BaseDefaultsAnswerEmptyAndZero)
{
    DummyMediaSession session("audio");
    MediaSession& base = session;
    EXPECT_EQ(base.getPeerAddress(), "");
    EXPECT_EQ(base.getPeerMediaPort(), 0u);
    EXPECT_EQ(base.getPeerMediaControlPort(), 0u);
    EXPECT_EQ(base.getPublicMediaAddress(), "");
    EXPECT_EQ(base.getPublicMediaPort(), 0u);
    EXPECT_EQ(base.getPublicMediaControlPort(), 0u);
    EXPECT_EQ(base.getStunPassword(), "");
    EXPECT_EQ(base.asCompoundMediaSession(), nullptr);
}

TEST(MediaSessionTest, DummyAnswersAsAnInertStream)
{
    DummyMediaSession session("video", "RTP/SAVP");
    EXPECT_TRUE(session.isReserved());
    EXPECT_TRUE(session.hadMediaBothWays());
    EXPECT_TRUE(session.isActive());
    EXPECT_FALSE(session.modify("v=0"));
    EXPECT_EQ(session.getTransportMethod(), 0);
    EXPECT_EQ(session.getFailReason(), CallEndReason::NORMAL);
    EXPECT_EQ(session.getLocalMediaPort(), 0u);
    EXPECT_EQ(session.getLocalMediaAddress(), "");
    EXPECT_EQ(session.getMediaName(), "video");
    EXPECT_EQ(session.getTransport(), "RTP/SAVP");
    EXPECT_TRUE(session.getAlternates().empty());
    EXPECT_EQ(session.getMediaTransportMethod(), "Direct");
}

// ASan tells if close left anything behind or freed it twice.
TEST(MediaSessionTest, DummyCloseFreesItAtOnce)
{
    MediaSession* session = CreateDummyMediaSession("audio");
    EXPECT_EQ(session->getTransport(), "RTP/AVP");
    session->close(CallEndReason::NORMAL);
    MediaSession* other = CreateDummyMediaSession("audio", "RTP/SAVP");
    EXPECT_EQ(other->getTransport(), "RTP/SAVP");
    other->close(CallEndReason::NORMAL);
}

TEST(MediaSessionTest, LinkRateCountsWholeSecondsSinceTheStart)
{
    const TimeValue now(1000, 500000);
    struct Row {
        TimeValue start;
        unsigned bytes;
        float kbps;
    };
    const Row rows[] = {
        {TimeValue(997, 500000), 12000, 32.0f}, // 3 s
        {TimeValue(999, 600000), 12000, 0.0f},  // 0.9 s
        {TimeValue(0, 0), 12000, 0.0f},         // never started
        {TimeValue(998, 0), 12000, 48.0f},      // 2.5 s count as 2
        {TimeValue(990, 500000), 0, 0.0f},
    };
    for (const Row& row : rows)
        EXPECT_FLOAT_EQ(MediaSession::getLinkRate(row.bytes, row.start, now), row.kbps) << row.start.sec();
}

// The STUN kinds are made by their factories, without an engine too; nothing opens before init.
TEST(MediaSessionTest, FactoriesMakeTheStunKinds)
{
    mediatest::RecordingOwner owner;
    std::unique_ptr<MediaSession> sessions[] = {
        std::unique_ptr<MediaSession>(CreateStunnedRtpSession("audio", &owner, "c1", nullptr, nullptr)),
        std::unique_ptr<MediaSession>(CreateTurnedRtpSession("video", &owner, "c2", nullptr, nullptr)),
        std::unique_ptr<MediaSession>(
            CreateTunneledRtpSession(nullptr, "audio", &owner, "c3", 64, true, nullptr, nullptr, true)),
    };
    const std::vector<std::string> methods{"STUN", "TURN", "Tunneled"};
    for (size_t i = 0; i < methods.size(); ++i) {
        ASSERT_NE(sessions[i], nullptr);
        EXPECT_EQ(sessions[i]->getMediaTransportMethod(), methods[i]);
    }
    EXPECT_EQ(sessions[0]->getTransportMethod(), 4);
    EXPECT_EQ(sessions[1]->getTransportMethod(), 5);
    EXPECT_TRUE(owner.heard.empty());
}

// A tunnelled session offers the softphone the address its SIP reached the engine on: with the
// softphone on this host, loopback, whatever other addresses the host has; and never 0.0.0.0,
// which softphones read as no media, when that address is not known.
TEST(MediaSessionTest, TheTunnelledKindOffersTheSoftphoneAnAddressItReaches)
{
    Reactor reactor; // the process default for the sockets
    for (const std::string arrival : {"127.0.0.1", ""}) {
        SCOPED_TRACE("SIP arrived on \"" + arrival + "\"");
        mediatest::RecordingOwner owner;
        owner.sipArrival = arrival;
        UdpPortManager ports(20000, 40000);
        UdpSocket* rtp = nullptr;
        UdpSocket* rtcp = nullptr;
        ASSERT_TRUE(ports.getConsecutiveUdpSockets(&rtp, &rtcp));
        std::unique_ptr<MediaSession> session(
            CreateTunneledRtpSession(nullptr, "audio", &owner, "c5", 64, false, rtp, rtcp, false));
        ASSERT_NE(session, nullptr);
        const std::string offered = session->getLocalMediaAddress();
        if (!arrival.empty()) {
            EXPECT_EQ(offered, arrival);
        }
        EXPECT_NE(offered, "0.0.0.0");
        EXPECT_FALSE(offered.empty());
        EXPECT_EQ(session->getLocalMediaPort(), rtp->getLocalAddr().hport());
    }
}

// The engine as the factories reach it: a configuration and a port source.
struct PortsEngine : testsupport::ConfigEngine {
    UdpPortManager* ports = nullptr;
    UdpPortManager* getUdpPortManager() const override { return ports; }
};

// The STUN kind offers the softphone what the tunnelled kind offers it: the address its SIP
// reached the engine on, not the host's first (or, with loopback only, 0.0.0.0).
TEST(MediaSessionTest, TheStunKindOffersTheSoftphoneTheAddressItsSipArrivedOn)
{
    Reactor reactor; // the process default for the sockets
    const testsupport::PortBlock block(8);
    UdpPortManager ports(block.first(), block.size());
    PortsEngine engine;
    engine.ports = &ports;
    mediatest::RecordingOwner owner;
    owner.sipArrival = "127.0.0.1";
    std::unique_ptr<MediaSession> session(CreateStunnedRtpSession("audio", &owner, "c6", nullptr, nullptr));
    auto* stunned = dynamic_cast<StunnedRtpSession*>(session.get());
    ASSERT_NE(stunned, nullptr);
    stunned->disableGathering();
    stunned->init();
    ASSERT_EQ(owner.heard, std::vector<std::string>{"reserved audio"});
    EXPECT_EQ(session->getLocalMediaAddress(), "127.0.0.1");
}

// The ICE kind too: an ICE session by its interface, closed by its owner before it started.
TEST(MediaSessionTest, FactoryMakesTheIceKind)
{
    icetest::RecordingIceOwner owner;
    MediaSession* session = CreateCompoundMediaSession(nullptr, "audio", &owner, "c4", 64, false, nullptr, nullptr);
    ASSERT_NE(session, nullptr);
    CompoundMediaSession* ice = session->asCompoundMediaSession();
    ASSERT_EQ(ice, session);
    EXPECT_EQ(session->getTransportMethod(), 6);
    EXPECT_EQ(session->getMediaTransportMethod(), "ICE");
    EXPECT_EQ(session->getTransport(), "RTP/AVP");
    EXPECT_FALSE(session->modify("v=0"));
    EXPECT_EQ(ice->toString(), "Iced audio for c4");
    session->close(nullptr); // it deletes itself
    EXPECT_TRUE(owner.heard.empty());
}

} // namespace
