// Two softphones, each behind an engine daemon of its own, call each other through the test
// tunnel service: the signalling through both control tunnels, the media through a media tunnel
// on each side, paired by the service's media engine.

#include "sip/peer/MediaTap.h"
#include "sip/peer/ProxiedRoad.h"
#include "sip/peer/TwoEngineRoad.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace twoenginecall {

using twoengine::TwoEngineRoad;

const char* const RECORDING = "/usr/share/sip-tester/g711a.pcap";

// Message type codes, as the service's docstring gives them.
const int CONNECT_USERS = 16;
const int DISCONNECT_USERS = 18;
const int RESERVE_LEG = 20;
const int JOIN_LEG = 22;
const int RELEASE_LEG = 24;

bool waitFor(const std::function<bool()>& condition, double seconds = 10.0)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// What the service's media engine carried on every connection of the leg, summed.
struct LegTraffic {
    long in = 0;
    long out = 0;
};

LegTraffic trafficOf(tunnelpeer::TunnelServerProcess& service, int legId)
{
    LegTraffic traffic;
    for (const auto& stat : service.mediaStats()) {
        if (stat.legId == legId) {
            traffic.in += stat.framesIn;
            traffic.out += stat.framesOut;
        }
    }
    return traffic;
}

// The callee, a sipp server with that scenario; bounded, as every sipp of these calls is.
sippeer::SippProcess::Options calleeOf(const std::string& scenario, std::vector<std::string> arguments = {})
{
    sippeer::SippProcess::Options options = proxiedsipp::sippServer(scenario);
    options.extraArguments = std::move(arguments);
    options.timeLimit = std::chrono::milliseconds(40000);
    return options;
}

// Starts the callee and registers both softphones, the caller ("sipp", at the caller's port)
// through engine 1 and the callee ("bob", at its port) through engine 2; the caller calls bob
// through engine 1. Empty when all went well, else what failed.
std::string twoPhonesRegistered(TwoEngineRoad& road, sippeer::SippProcess& callee,
                                sippeer::SippProcess::Options& caller)
{
    if (!callee.start())
        return callee.report();
    caller.extraArguments = {"-s", "bob"};
    caller.port = siptest::ProxyEngine::freePort();
    caller.remotePort = road.one->sipPort();
    caller.timeLimit = std::chrono::milliseconds(30000);
    if (road.registrar.registerUser("sipp", caller.port, road.one->sipPort()) != 200 ||
        road.registrar.registerUser("bob", callee.port(), road.two->sipPort()) != 200)
        return road.report();
    return {};
}

TEST(TwoEngineCallPeer, ACallCrossesBothEnginesWithItsMediaPairedByTheService)
{
    ASSERT_EQ(::access(RECORDING, R_OK), 0) << RECORDING << " is missing: install the Debian package sip-tester";
    TwoEngineRoad road;
    ASSERT_TRUE(road.serviceReady) << road.service.log();
    ASSERT_TRUE(road.enginesStarted()) << road.report();

    // The callee echoes what reaches it; the tap in front of it counts both ways.
    const int calleeMedia = siptest::ProxyEngine::freePort();
    tunnelpeer::PythonPeer tap("media_tap.py", {"--target", "127.0.0.1:" + std::to_string(calleeMedia)});
    ASSERT_EQ(tap.error(), "");
    sippeer::SippProcess callee(
        calleeOf("uas-invite-media.xml", {"-rtp_echo", "-mp", std::to_string(calleeMedia), "-key", "sdp_port",
                                          std::to_string(tap.readyValue("port"))}));
    auto callerOptions = proxiedsipp::sippClient("uac-proxied-call-media-long.xml", {});
    ASSERT_EQ(twoPhonesRegistered(road, callee, callerOptions), "");

    sippeer::SippProcess caller(std::move(callerOptions));
    const sippeer::SippProcess::Outcome called = caller.run();
    EXPECT_TRUE(called.allSucceeded()) << caller.report() << road.report();
    const sippeer::SippProcess::Outcome answered = callee.finish();
    EXPECT_TRUE(answered.allSucceeded()) << callee.report();

    // Connected, a leg reserved and joined on each side, released and disconnected at the end.
    EXPECT_FALSE(road.service.controlFrames(CONNECT_USERS).empty()) << road.report();
    EXPECT_EQ(road.service.controlFrames(RESERVE_LEG).size(), 2u);
    EXPECT_EQ(road.service.controlFrames(JOIN_LEG).size(), 2u);
    const auto legs = road.service.reservedLegs();
    ASSERT_EQ(legs.size(), 2u) << road.report();
    EXPECT_TRUE(waitFor([&] { return road.service.releasedLegs().size() == 2; })) << road.report();
    EXPECT_EQ(road.service.controlFrames(RELEASE_LEG).size(), 2u);
    EXPECT_TRUE(waitFor([&] { return !road.service.controlFrames(DISCONNECT_USERS).empty(); })) << road.report();

    // Three seconds of the recording crossed, and its echo came back: at least 95 % of each way.
    const sippeer::TapCounts counts = sippeer::tapCounts(tap);
    const LegTraffic first = trafficOf(road.service, legs[0].legId);
    const LegTraffic second = trafficOf(road.service, legs[1].legId);
    EXPECT_GE(counts.toCallee, 100) << tap.log();
    const long towardsCallee = std::max(first.in, second.in);
    const long towardsCaller = std::min(first.in, second.in);
    EXPECT_GE(counts.toCallee * 100, towardsCallee * 95) << tap.log();
    EXPECT_GE(towardsCaller * 100, counts.toCaller * 95) << tap.log();
    EXPECT_GE(first.out + second.out, (first.in + second.in) * 95 / 100);
}

// The far softphone is busy: its 486 crosses both engines; engine 2 acknowledges it to the
// callee, the caller's ACK ends its own transaction, and both sides give their legs back.
TEST(TwoEngineCallPeer, AFarBusyIsAcknowledgedOnBothSides)
{
    TwoEngineRoad road;
    ASSERT_TRUE(road.serviceReady) << road.service.log();
    ASSERT_TRUE(road.enginesStarted()) << road.report();
    sippeer::SippProcess callee(calleeOf("uas-invite-486.xml"));
    auto callerOptions = proxiedsipp::sippClient("uac-invite-486.xml", {});
    ASSERT_EQ(twoPhonesRegistered(road, callee, callerOptions), "");

    sippeer::SippProcess caller(std::move(callerOptions));
    const sippeer::SippProcess::Outcome called = caller.run();
    EXPECT_TRUE(called.allSucceeded()) << caller.report() << road.report();
    // The callee's scenario ends only once the engine's ACK of its 486 came.
    const sippeer::SippProcess::Outcome answered = callee.finish();
    EXPECT_TRUE(answered.allSucceeded()) << callee.report() << road.report();
    EXPECT_TRUE(waitFor([&] { return road.service.controlFrames(DISCONNECT_USERS).size() >= 2; })) << road.report();
    EXPECT_EQ(road.service.releasedLegs().size(), road.service.reservedLegs().size());
}

bool routedAck(const tunnelpeer::TunnelServerProcess& service)
{
    for (const std::string& line : service.events("SIP-ROUTE")) {
        if (line.rfind("SIP-ROUTE ACK ", 0) == 0)
            return true;
    }
    return false;
}

// The service drops both control tunnels in the middle of a call: each engine ends its side of
// the call for the lost tunnel and says BYE to its softphone.
TEST(TwoEngineCallPeer, ALostTunnelEndsTheCallWithAByeToEachSoftphone)
{
    TwoEngineRoad road;
    ASSERT_TRUE(road.serviceReady) << road.service.log();
    ASSERT_TRUE(road.enginesStarted()) << road.report();
    sippeer::SippProcess callee(calleeOf("uas-invite.xml"));
    auto callerOptions = proxiedsipp::sippClient("uac-proxied-call-bye-received.xml", {});
    ASSERT_EQ(twoPhonesRegistered(road, callee, callerOptions), "");

    sippeer::SippProcess caller(std::move(callerOptions));
    ASSERT_TRUE(caller.start()) << caller.report();
    ASSERT_TRUE(waitFor([&] { return routedAck(road.service); })) << road.report();
    ASSERT_TRUE(road.service.drop());

    const sippeer::SippProcess::Outcome called = caller.wait();
    EXPECT_TRUE(called.allSucceeded()) << caller.report() << road.report();
    const sippeer::SippProcess::Outcome answered = callee.finish();
    EXPECT_TRUE(answered.allSucceeded()) << callee.report() << road.report();
    const std::size_t wholeLog = 1 << 24;
    EXPECT_NE(road.one->logTail(wholeLog).find("Call ended(TUNNEL_DOWN"), std::string::npos);
    EXPECT_NE(road.two->logTail(wholeLog).find("Call ended(TUNNEL_DOWN"), std::string::npos);
}

} // namespace twoenginecall
