// A sipp call through the engine whose media goes through a STUN media session: its public pair
// learns its addresses from a real STUN server (stund), the callee is offered the public side and
// the caller answered with the local side, and RTP crosses both ways, counted by a tap in front
// of the callee's echo.

#include "media/StunMediaSettings.h"
#include "media/StunnedRtpSession.h"
#include "sdk/core/UdpPortManager.h"
#include "sip/PassThroughCallState.h"
#include "sip/UdpRegistration.h"
#include "sip/call/Call.h"
#include "sip/peer/EngineLikeCallEnvironment.h"
#include "sip/peer/MediaTap.h"
#include "sip/peer/ProxiedRoad.h"
#include "sip/peer/SippTrace.h"
#include "stun/peer/StundProcess.h"
#include "support/PortBlock.h"
#include "tunnel/base/peer/PythonPeer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <unistd.h>

namespace {

using calltest::PassThroughCallState;
using proxiedsipp::ProxiedRoad;

const char* const G711_PCAP = "/usr/share/sip-tester/g711a.pcap";

// The engine's environment, except that STUN media is on and its sessions gather from the test's
// STUN server with the test's ports.
class StunMediaEnvironment : public proxiedsipp::EngineLikeCallEnvironment {
public:
    explicit StunMediaEnvironment(int stunPort)
    {
        media.activeStunServer = InetAddr(static_cast<unsigned short>(stunPort), "127.0.0.1");
        media.stunServers = "127.0.0.1:" + std::to_string(stunPort);
        media.natType = OpenInternet;
        media.ports = &ports;
    }

    CallSettings settings() const override
    {
        CallSettings s;
        s.stunMediaEnabled = true;
        return s;
    }
    int natType() const override { return OpenInternet; }
    bool isPublicAddress(const std::string&) const override { return false; }
    bool isLockedClient() const override { return false; }
    MediaSession* createStunned(const std::string& name, MediaSessionOwner* owner, const std::string& callId) override
    {
        session = new StunnedRtpSession(name, owner, callId, nullptr, nullptr, media);
        return session;
    }

    // Ports of the test's own: a wide range would meet ports other test programs reserved.
    const testsupport::PortBlock mediaPorts{testsupport::PortBlock::MAX_SIZE};
    UdpPortManager ports{mediaPorts.first(), mediaPorts.size()};
    StunMediaSettings media;
    StunnedRtpSession* session = nullptr; // until the call closes it
};

TEST(CallStunMediaTest, TheCallerSeesTheLocalSideTheCalleeThePublicOneAndRtpCrossesBothWays)
{
    ASSERT_EQ(::access(G711_PCAP, R_OK), 0) << G711_PCAP << " is missing: install the Debian package sip-tester";
    const std::string stund = stuntest::findStund();
    ASSERT_FALSE(stund.empty()) << "stund is missing: install the Debian package stun-server";
    const int stunPort = stuntest::freeUdpPort();
    stuntest::Stund stunServer(stund, stunPort);
    ASSERT_TRUE(stunServer.started());
    ASSERT_TRUE(stunServer.waitUntilAnswering());

    // sipp's media binds the port given with -mp and the next ones.
    const testsupport::PortBlock calleeMedia(4);
    tunnelpeer::PythonPeer tap("media_tap.py", {"--target", "127.0.0.1:" + std::to_string(calleeMedia.first())});
    ASSERT_EQ(tap.error(), "");

    PassThroughCallState state;
    StunMediaEnvironment environment(stunPort);
    sippeer::SippProcess::Options callee = proxiedsipp::sippServer("uas-invite-media.xml");
    callee.extraArguments = {"-rtp_echo", "-mp",      std::to_string(calleeMedia.first()),
                             "-key",      "sdp_port", std::to_string(tap.readyValue("port"))};
    ProxiedRoad road(std::move(callee));
    ASSERT_TRUE(road.start()) << road.server.error();

    // The caller's call, made with the test's environment before its INVITE arrives.
    sippeer::SippProcess::Options caller =
        proxiedsipp::sippClient("uac-proxied-call-media.xml", {"-s", "bob", "-cid_str", "stuncall-%u"});
    caller.port = siptest::ProxyEngine::freePort();
    caller.timeLimit = std::chrono::milliseconds(20000);
    UdpRegistration* registration = road.proxy->getRegistrations().create(
        "sipp@127.0.0.1", sipstack::NameAddr("<sip:sipp@127.0.0.1:" + std::to_string(caller.port) + ">"), 3600, false,
        false);
    ASSERT_NE(registration, nullptr);
    registration->getCalls().put("stuncall-1", new Call("stuncall-1", registration, road.proxy.get(), &environment));
    unsigned localPort = 0;
    unsigned publicPort = 0;
    state.whenReserved = [&] {
        localPort = environment.session->getLocalMediaPort();
        publicPort = environment.session->getPublicMediaPort();
    };
    road.run(std::move(caller));

    EXPECT_TRUE(road.clientOutcome.allSucceeded()) << road.clientReport;
    EXPECT_TRUE(road.serverOutcome.allSucceeded()) << road.server.report();
    ASSERT_NE(localPort, 0u);
    ASSERT_NE(publicPort, 0u);
    EXPECT_NE(localPort, publicPort);

    const auto atCaller = siptest::tracedMessages(road.clientTrace);
    const auto atCallee = siptest::tracedMessages(road.server.messages());
    const auto offered = siptest::selectTraced(atCallee, true, "INVITE ");
    const auto answered = siptest::selectTraced(atCaller, true, "SIP/2.0 200 ");
    ASSERT_FALSE(offered.empty());
    ASSERT_FALSE(answered.empty());
    ASSERT_NE(offered[0]->getSdp(), nullptr);
    ASSERT_NE(answered[0]->getSdp(), nullptr);
    EXPECT_EQ(offered[0]->getSdp()->media().at(0).port(), publicPort);
    EXPECT_EQ(answered[0]->getSdp()->media().at(0).port(), localPort);

    // A second of the recording went out; the echo of the last few may still be on its way.
    const sippeer::TapCounts counts = sippeer::tapCounts(tap);
    EXPECT_GE(counts.toCallee, 20) << tap.log();
    EXPECT_GE(counts.toCaller, 20) << tap.log();
}

} // namespace
