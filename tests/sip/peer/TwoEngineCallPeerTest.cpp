// Two softphones, each behind an engine daemon of its own, call each other through the test
// tunnel service: the signalling through both control tunnels, the media through a media tunnel
// on each side, paired by the service's media engine.

#include "sip/peer/MediaTap.h"
#include "sip/peer/ProxiedRoad.h"
#include "sip/peer/SippTrace.h"
#include "sip/peer/TwoEngineRoad.h"
#include "sipstack/SdpContents.h"
#include "support/PortBlock.h"
#include "util/StringUtil.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <unistd.h>

namespace twoenginecall {

using twoengine::MediaChoice;
using twoengine::TwoEngineRoad;

const char* const RECORDING = "/usr/share/sip-tester/g711a.pcap";

// Message type codes, as the service's docstring gives them.
const int GET_CLIENT_CONFIG = 10;
const int CONNECT_USERS = 16;
const int CONNECT_USERS_RESP = 17;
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

// Starts the callee and registers both softphones, the caller ("sipp", at the caller's address)
// through engine 1 and the callee ("bob", at its port on calleeHost) through engine 2; the
// caller calls bob through engine 1. Empty when all went well, else what failed. The callee may
// register at engine 1 too.
std::string twoPhonesRegistered(TwoEngineRoad& road, sippeer::SippProcess& callee,
                                sippeer::SippProcess::Options& caller, const std::string& calleeHost = "127.0.0.1",
                                bool calleeAtEngineOne = false)
{
    if (!callee.start())
        return callee.report();
    caller.extraArguments = {"-s", "bob"};
    caller.port = siptest::ProxyEngine::freePort();
    caller.remotePort = road.one->sipPort();
    caller.timeLimit = std::chrono::milliseconds(30000);
    if (road.registrar.registerUser("sipp", caller.host, caller.port, road.one->sipPort()) != 200 ||
        road.registrar.registerUser("bob", calleeHost, callee.port(),
                                    (calleeAtEngineOne ? road.one : road.two)->sipPort()) != 200)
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
    // sipp's media binds the port given with -mp and the next ones.
    const testsupport::PortBlock calleeMediaPorts(4);
    const int calleeMedia = calleeMediaPorts.first();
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

// A call up between the two engines' softphones, the caller waiting for a BYE, once the service
// has routed its ACK: what ends it is the test's.
class TwoEngineHeldCallPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(road.serviceReady) << road.service.log();
        ASSERT_TRUE(road.enginesStarted()) << road.report();
        auto callerOptions = proxiedsipp::sippClient("uac-proxied-call-bye-received.xml", {});
        ASSERT_EQ(twoPhonesRegistered(road, callee, callerOptions), "");
        caller = std::make_unique<sippeer::SippProcess>(std::move(callerOptions));
        ASSERT_TRUE(caller->start()) << caller->report();
        ASSERT_TRUE(waitFor([&] { return routedAck(road.service); })) << road.report();
    }

    static constexpr std::size_t wholeLog = 1 << 24;
    TwoEngineRoad road;
    sippeer::SippProcess callee{calleeOf("uas-invite.xml")};
    std::unique_ptr<sippeer::SippProcess> caller;
};

// The service drops both control tunnels in the middle of a call: each engine ends its side of
// the call for the lost tunnel and says BYE to its softphone.
TEST_F(TwoEngineHeldCallPeer, ALostTunnelEndsTheCallWithAByeToEachSoftphone)
{
    ASSERT_TRUE(road.service.drop());

    const sippeer::SippProcess::Outcome called = caller->wait();
    EXPECT_TRUE(called.allSucceeded()) << caller->report() << road.report();
    const sippeer::SippProcess::Outcome answered = callee.finish();
    EXPECT_TRUE(answered.allSucceeded()) << callee.report() << road.report();
    // The daemons write their logs on a timer: the line may follow the BYE that ended the softphone's call.
    for (const auto* engine : {road.one.get(), road.two.get()}) {
        const auto ended = [&] {
            return engine->logTail(wholeLog).find("Call ended(TUNNEL_DOWN") != std::string::npos;
        };
        EXPECT_TRUE(waitFor(ended)) << road.report();
    }
}

// A user stops the engine during a call: the call's media session, still waiting for the service
// to release its leg, goes with the engine, and the sanitizers find nothing left (a leak makes
// the daemon's exit status non-zero).
TEST_F(TwoEngineHeldCallPeer, AStopDuringACallLeavesNothingBehind)
{
    ASSERT_TRUE(waitFor([&] { return road.service.controlFrames(JOIN_LEG).size() == 2; })) << road.report();

    EXPECT_EQ(road.one->terminate(), 0) << road.one->logTail();
    const std::string log = road.one->logTail(wholeLog);
    EXPECT_EQ(log.find("LeakSanitizer"), std::string::npos) << road.one->logTail();
    EXPECT_NE(log.find("Terminating"), std::string::npos) << "the media session was deleted before the end";
}

// The softphones' addresses: on loopback, but not the one address the engine takes for a
// softphone on the engine's own host, whose media never go direct.
const char* const CALLER_HOST = "127.0.0.2";
const char* const CALLEE_HOST = "127.0.0.3";

// What a call between softphones on their own media addresses showed.
struct LanCall {
    bool succeeded = false;
    std::string failure;
    int callerMediaPort = 0;
    int calleeSdpPort = 0; // the tap's, in front of the callee
    std::unique_ptr<sipstack::SdpContents> offerAtCallee;
    std::unique_ptr<sipstack::SdpContents> answerAtCaller;
    sippeer::TapCounts tapped;
};

std::unique_ptr<sipstack::SdpContents> firstSdp(const std::string& trace, bool received, const std::string& start)
{
    const auto traced = siptest::tracedMessages(trace);
    const auto found = siptest::selectTraced(traced, received, start);
    if (found.empty() || found[0]->getSdp() == nullptr)
        return nullptr;
    return std::make_unique<sipstack::SdpContents>(*found[0]->getSdp());
}

// Three seconds of the recording from the caller to the callee's echo and back, the callee behind
// a media tap on its own address; both softphones behind engine 1 when asked.
LanCall callOnOwnMediaAddresses(TwoEngineRoad& road, bool bothAtEngineOne = false)
{
    LanCall call;
    // sipp's media binds the port given with -mp and the next ones.
    const testsupport::PortBlock calleeMediaPorts(4);
    const int calleeMedia = calleeMediaPorts.first();
    tunnelpeer::PythonPeer tap("media_tap.py", {"--host", CALLEE_HOST, "--target",
                                                std::string(CALLEE_HOST) + ":" + std::to_string(calleeMedia)});
    if (!tap.error().empty()) {
        call.failure = tap.error();
        return call;
    }
    call.calleeSdpPort = tap.readyValue("port");
    const testsupport::PortBlock callerMediaPorts(4);
    call.callerMediaPort = callerMediaPorts.first();
    sippeer::SippProcess::Options calleeOptions =
        calleeOf("uas-invite-media.xml", {"-rtp_echo", "-mp", std::to_string(calleeMedia), "-key", "sdp_port",
                                          std::to_string(call.calleeSdpPort)});
    calleeOptions.host = CALLEE_HOST;
    sippeer::SippProcess callee(std::move(calleeOptions));
    // Dialled as a softphone dials: each engine then knows the other's user by its registered id.
    auto callerOptions = proxiedsipp::sippClient("uac-call-media-aor.xml", {});
    callerOptions.host = CALLER_HOST;
    call.failure = twoPhonesRegistered(road, callee, callerOptions, CALLEE_HOST, bothAtEngineOne);
    if (!call.failure.empty())
        return call;
    callerOptions.extraArguments.insert(callerOptions.extraArguments.end(),
                                        {"-mp", std::to_string(call.callerMediaPort)});

    sippeer::SippProcess caller(std::move(callerOptions));
    const bool called = caller.run().allSucceeded();
    const bool answered = callee.finish().allSucceeded();
    call.succeeded = called && answered;
    if (!call.succeeded)
        call.failure = caller.report() + callee.report() + road.report();
    call.offerAtCallee = firstSdp(callee.messages(), true, "INVITE ");
    call.answerAtCaller = firstSdp(caller.messages(), true, "SIP/2.0 200 ");
    call.tapped = sippeer::tapCounts(tap);
    return call;
}

std::vector<std::string> fieldsOf(const std::string& payload)
{
    std::vector<std::string> fields;
    StringUtil::split(payload, ";;", &fields);
    return fields;
}

long framesThroughTheService(tunnelpeer::TunnelServerProcess& service)
{
    long frames = 0;
    for (const auto& stat : service.mediaStats())
        frames += stat.framesIn;
    return frames;
}

// Each engine's CONNECT_USERS answer names the LAN-check address and port that the other engine
// gave in its client configuration request.
void expectConnectAnswersNameThePeerEngine(const tunnelpeer::TunnelServerProcess& service)
{
    std::map<int, std::string> lanCheckOf;
    for (const auto& request : service.controlFrames(GET_CLIENT_CONFIG)) {
        const auto fields = fieldsOf(request.payload);
        ASSERT_GE(fields.size(), 8u) << request.payload;
        lanCheckOf[request.connection] = fields[5] + ":" + fields[7];
    }
    ASSERT_EQ(lanCheckOf.size(), 2u);
    const auto answers = service.sentFrames(CONNECT_USERS_RESP);
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& answer : answers) {
        const auto fields = fieldsOf(answer.payload);
        ASSERT_GE(fields.size(), 4u) << answer.payload;
        const std::string named = fields[1] + ":" + fields[2];
        EXPECT_NE(named, lanCheckOf[answer.connection]) << "its own engine's";
        EXPECT_TRUE(named == lanCheckOf.begin()->second || named == lanCheckOf.rbegin()->second) << named;
        EXPECT_EQ(fields[3], "false");
    }
}

// Both engines learn from the service where the other one's same-LAN check listens, each finds
// its peer's user there, and the call goes direct: each softphone sees the other's own media
// address, and the media never touch the service.
TEST(TwoEngineCallPeer, PeersOnTheSameLanSendTheirMediaDirectly)
{
    ASSERT_EQ(::access(RECORDING, R_OK), 0) << "install the Debian package sip-tester";
    TwoEngineRoad road(MediaChoice{.alwaysTunnelMedia = false, .lanCheck = true});
    ASSERT_TRUE(road.serviceReady) << road.service.log();
    ASSERT_TRUE(road.enginesStarted()) << road.report();

    const LanCall call = callOnOwnMediaAddresses(road);
    ASSERT_TRUE(call.succeeded) << call.failure;
    expectConnectAnswersNameThePeerEngine(road.service);
    const std::size_t wholeLog = 1 << 24;
    EXPECT_NE(road.one->logTail(wholeLog).find("Received OK, we are on same LAN"), std::string::npos);
    EXPECT_NE(road.two->logTail(wholeLog).find("Received OK, we are on same LAN"), std::string::npos);

    ASSERT_NE(call.offerAtCallee, nullptr);
    ASSERT_NE(call.answerAtCaller, nullptr);
    EXPECT_EQ(call.offerAtCallee->connectionAddress(), CALLER_HOST);
    EXPECT_EQ(call.offerAtCallee->media().at(0).port(), call.callerMediaPort);
    EXPECT_EQ(call.answerAtCaller->connectionAddress(), CALLEE_HOST);
    EXPECT_EQ(call.answerAtCaller->media().at(0).port(), call.calleeSdpPort);

    EXPECT_GE(call.tapped.toCallee, 100);
    EXPECT_GE(call.tapped.toCaller * 100, call.tapped.toCallee * 95);
    EXPECT_EQ(framesThroughTheService(road.service), 0);
}

// The same call with the check switched off: the probe answers "not on the same LAN" at once, so
// the media go through the media tunnels, paired by the service, and no softphone learns the
// other's address.
TEST(TwoEngineCallPeer, WithTheLanCheckOffTheMediaAreRelayed)
{
    ASSERT_EQ(::access(RECORDING, R_OK), 0) << "install the Debian package sip-tester";
    TwoEngineRoad road(MediaChoice{.alwaysTunnelMedia = false, .lanCheck = false});
    ASSERT_TRUE(road.serviceReady) << road.service.log();
    ASSERT_TRUE(road.enginesStarted()) << road.report();

    const LanCall call = callOnOwnMediaAddresses(road);
    ASSERT_TRUE(call.succeeded) << call.failure;
    const std::size_t wholeLog = 1 << 24;
    EXPECT_NE(road.one->logTail(wholeLog).find("Lan-check is disabled, returning false"), std::string::npos);

    ASSERT_NE(call.offerAtCallee, nullptr);
    ASSERT_NE(call.answerAtCaller, nullptr);
    EXPECT_NE(call.offerAtCallee->connectionAddress(), CALLER_HOST);
    EXPECT_NE(call.answerAtCaller->connectionAddress(), CALLEE_HOST);

    EXPECT_GE(call.tapped.toCallee, 100);
    EXPECT_GE(call.tapped.toCaller * 100, call.tapped.toCallee * 95);
    EXPECT_GE(framesThroughTheService(road.service), call.tapped.toCallee);
}

} // namespace twoenginecall

namespace twoenginecall {

// Two softphones behind the same engine call each other: the caller's INVITE is taken for the
// caller's, the service routes it back through the same tunnel to the callee, and each side's
// call finds its peer registered at this same engine, so the media go direct without a probe.
TEST(TwoEngineCallPeer, TwoSoftphonesOfOneEngineCallEachOtherDirectly)
{
    ASSERT_EQ(::access(RECORDING, R_OK), 0) << "install the Debian package sip-tester";
    TwoEngineRoad road(MediaChoice{.alwaysTunnelMedia = false, .lanCheck = true});
    ASSERT_TRUE(road.serviceReady) << road.service.log();
    ASSERT_TRUE(road.enginesStarted()) << road.report();

    const LanCall call = callOnOwnMediaAddresses(road, true);
    ASSERT_TRUE(call.succeeded) << call.failure;
    const std::size_t wholeLog = 1 << 24;
    const std::string log = road.one->logTail(wholeLog);
    EXPECT_EQ(log.find("we are on same LAN"), std::string::npos) << "a probe ran for a peer of this engine";
    // Two calls of the same Call-ID on the engine, the caller's and the callee's.
    EXPECT_EQ(road.service.controlFrames(CONNECT_USERS).size(), 2u) << road.report();
    ASSERT_NE(call.offerAtCallee, nullptr);
    ASSERT_NE(call.answerAtCaller, nullptr);
    EXPECT_EQ(call.offerAtCallee->connectionAddress(), CALLER_HOST);
    EXPECT_EQ(call.answerAtCaller->connectionAddress(), CALLEE_HOST);
    EXPECT_GE(call.tapped.toCallee, 100);
    EXPECT_GE(call.tapped.toCaller * 100, call.tapped.toCallee * 95);
    EXPECT_EQ(framesThroughTheService(road.service), 0);
}

} // namespace twoenginecall
