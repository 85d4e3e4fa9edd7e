// Two ICE sessions of one call whose candidates are host candidates and tessar candidates relayed
// by the test service: where UDP gets through, the checks choose the direct pair; where the
// parties' UDP is blocked, the relayed one, carried through the tunnel.

#include "media/CompoundMediaSessionImpl.h"
#include "media/IceSessionHarness.h"
#include "media/StunnedRtpSession.h"
#include "media/TransportPair.h"
#include "media/peer/MediaServiceRoad.h"
#include "net/UdpSocket.h"
#include "sdk/core/Config.h"
#include "sdk/core/UdpPortManager.h"
#include "support/PortBlock.h"
#include "support/UdpBlockedNetwork.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using icetest::IceEnd;

// Entered before the engine of the road is made, so that all of it lives in the network.
struct NetworkOfTheRoad {
    explicit NetworkOfTheRoad(bool udpBlocked)
        : network(udpBlocked ? std::make_unique<testsupport::UdpBlockedNetwork>() : nullptr)
    {
    }
    std::unique_ptr<testsupport::UdpBlockedNetwork> network;
};

class IceRoad : public NetworkOfTheRoad, public mediapeer::MediaServiceRoad {
protected:
    explicit IceRoad(bool udpBlocked) : NetworkOfTheRoad(udpBlocked) {}

    void SetUp() override
    {
        if (network) {
            if (network->refused())
                GTEST_SKIP() << network->error();
            ASSERT_TRUE(network->entered()) << network->error();
        }
        MediaServiceRoad::SetUp();
        ASSERT_TRUE(server->setMediaMode("pair"));
        ice.media.ports = &ports;
        ice.media.publicHost = Config::defaultText("pseudoHostName");
        ice.media.natType = udpBlocked() ? UdpBlocked : OpenInternet;
        ice.reactor = &reactor;
    }

    void TearDown() override
    {
        for (IceEnd* end : {&a, &b})
            if (end->live())
                end->session->close(nullptr);
        // The relay sockets release their legs and end once the server has answered.
        if (server)
            until([this] { return server->releasedLegs().size() >= server->reservedLegs().size(); });
        testsupport::runFor(reactor, 0.1);
        MediaServiceRoad::TearDown();
    }

    bool udpBlocked() const { return network != nullptr; }

    void start(IceEnd& end)
    {
        end.session = new icetest::TrackedIceSession(end.gone, registration, "audio", &end.owner, "call-ice", 64, false,
                                                     nullptr, nullptr, ice);
        end.session->setPeerAddress("127.0.0.1", static_cast<unsigned>(end.phone.rtpPort()),
                                    static_cast<unsigned>(end.phone.rtcpPort()));
        end.session->init();
    }

    // The call's SDP from one side to the other. Across the firewall the host candidates are
    // where its UDP is lost.
    void offer(IceEnd& from, IceEnd& to)
    {
        std::vector<AlternateMediaAddress> candidates = from.session->getAlternates();
        if (udpBlocked())
            for (AlternateMediaAddress& candidate : candidates)
                if (candidate.isLocal())
                    candidate.address = testsupport::UdpBlockedNetwork::BLOCKED_HOST;
        to.session->setRemoteIceUFrag(from.session->getLocalIceUFrag());
        to.session->setRemoteIcePass(from.session->getLocalIcePass());
        to.session->setPeersAlternates(candidates);
    }

    void checkBothWays()
    {
        a.owner.controlling = true;
        start(a);
        start(b);
        ASSERT_TRUE(until([this] { return a.owner.heardOf("reserved audio") && b.owner.heardOf("reserved audio"); }))
            << server->log();
        for (IceEnd* end : {&a, &b}) {
            EXPECT_NE(end->session->stunnedSession(), nullptr);
            EXPECT_NE(end->session->tessarSession(), nullptr);
            EXPECT_EQ(end->session->turnSession(), nullptr);
        }
        offer(a, b);
        offer(b, a);
        ASSERT_TRUE(until([this] { return a.session->isCheckCompleted() && b.session->isCheckCompleted(); }))
            << icetest::progressOf(a) << icetest::progressOf(b) << server->log();
        // The controlled side hears the controlling side's choice in its SDP.
        const auto chosen = a.session->getValidRemoteAlternates();
        ASSERT_EQ(chosen.size(), 2u);
        b.session->setSelectedByRemoteLocalAlternate(chosen);
    }

    // The softphones hear each other through the chosen path.
    void carryMedia()
    {
        a.phone.rtp.sendTo(static_cast<int>(a.session->getLocalMediaPort()), std::string("\x80\x00", 2) + "rtp-a");
        b.phone.rtp.sendTo(static_cast<int>(b.session->getLocalMediaPort()), std::string("\x80\x00", 2) + "rtp-b");
        std::vector<std::string> atA;
        std::vector<std::string> atB;
        ASSERT_TRUE(until([&] {
            for (auto& bytes : a.phone.rtp.receivedBytes())
                atA.push_back(bytes);
            for (auto& bytes : b.phone.rtp.receivedBytes())
                atB.push_back(bytes);
            return !atA.empty() && !atB.empty();
        })) << server->log();
        EXPECT_EQ(atB[0], std::string("\x80\x80", 2) + "rtp-a");
        EXPECT_EQ(atA[0], std::string("\x80\x80", 2) + "rtp-b");
    }

    // Ports of the test's own: a wide range would meet ports other test programs reserved.
    const testsupport::PortBlock mediaPorts{testsupport::PortBlock::MAX_SIZE};
    UdpPortManager ports{mediaPorts.first(), mediaPorts.size()};
    IceSessionSettings ice;
    IceEnd a;
    IceEnd b;
};

class CompoundMediaSessionPeerTest : public IceRoad {
protected:
    CompoundMediaSessionPeerTest() : IceRoad(false) {}
};

TEST_F(CompoundMediaSessionPeerTest, WhereUdpGetsThroughTheDirectPairIsChosenOnBothSides)
{
    checkBothWays();
    for (IceEnd* end : {&a, &b}) {
        EXPECT_EQ(end->session->getMediaTransportMethod(), "ICE:STUN");
        EXPECT_EQ(end->session->getActiveSession(), end->session->stunnedSession());
    }
    // The controlled side let the relayed sub-session go; the pair it checked went with it.
    EXPECT_EQ(b.session->tessarSession(), nullptr);
    const auto bLocal = b.session->getAlternates();
    ASSERT_EQ(bLocal.size(), 2u);
    EXPECT_EQ(bLocal[0].type, "host");
    const auto aRemote = a.session->getValidRemoteAlternates();
    EXPECT_EQ(aRemote[0].port, bLocal[0].port);
    carryMedia();
}

class UdpBlockedCompoundMediaSessionPeerTest : public IceRoad {
protected:
    UdpBlockedCompoundMediaSessionPeerTest() : IceRoad(true) {}
};

TEST_F(UdpBlockedCompoundMediaSessionPeerTest, WhereUdpIsBlockedTheTunnelledPairIsChosen)
{
    checkBothWays();
    for (IceEnd* end : {&a, &b}) {
        EXPECT_EQ(end->session->getMediaTransportMethod(), "ICE:Tunneled");
        EXPECT_EQ(end->session->getActiveSession(), end->session->tessarSession());
    }
    EXPECT_EQ(b.session->stunnedSession(), nullptr);
    carryMedia();
}

} // namespace
