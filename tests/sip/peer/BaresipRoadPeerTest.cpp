// Real softphones (baresip) behind the engine, on the roads a user meets: each registers through
// its engine and calls the other, and the tone each one sends reaches the other. What a softphone
// counts of the call's RTP is what counts here, and every address it was offered for media must
// be one it can send to.

#include "net/peer/PeerUtil.h"
#include "sip/peer/BaresipPhone.h"
#include "sip/peer/BaresipRoad.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

namespace baresiproads {

using baresippeer::BaresipPhone;
using baresippeer::BaresipRoad;
using baresippeer::EngineSettings;
using baresippeer::Network;

// Long enough for 150 packets of 20 ms each way.
const auto TALK = std::chrono::seconds(3);
const long MIN_PACKETS = 100;
// Each way, this share of what one softphone sent must reach the other.
const long MIN_PERCENT = 80;
const int SIGNALLING_MS = 15000;

std::unique_ptr<BaresipPhone> phoneBehind(BaresipRoad& road, std::size_t engine, std::vector<std::string> users)
{
    BaresipPhone::Options options;
    options.users = std::move(users);
    options.domain = baresippeer::REALM;
    options.proxyPort = road.engine(engine).sipPort();
    return std::make_unique<BaresipPhone>(std::move(options));
}

// The softphone's registration came through: empty, else the softphone's and the road's story.
std::string registered(BaresipRoad& road, BaresipPhone& phone, const std::string& user)
{
    if (phone.registrationStatus(user, SIGNALLING_MS) == 200)
        return "";
    return user + " did not register\n" + phone.report() + road.report();
}

// Every media address offered to the softphone is one it can send to: on every road here the
// softphones run on loopback, and an engine's settings name loopback or nothing, so the address is
// the one the softphone's own SIP reached its engine on, never the unspecified one nor the LAN's.
void expectReachableMediaAddresses(const BaresipPhone& phone, const std::string& who)
{
    const std::vector<std::string> offered = phone.receivedConnectionAddresses();
    EXPECT_FALSE(offered.empty()) << who << " was never offered a media address";
    for (const std::string& address : offered)
        EXPECT_EQ(address, "127.0.0.1") << who << " was offered " << address << " for media";
}

void expectOneWay(const baresippeer::RtpCounts& from, const baresippeer::RtpCounts& to, const std::string& way)
{
    std::cout << "RTP " << way << ": " << from.sent << " sent, " << to.received << " received\n";
    EXPECT_GE(from.sent, MIN_PACKETS) << way;
    EXPECT_GE(to.received * 100, from.sent * MIN_PERCENT)
        << way << ": " << from.sent << " sent, " << to.received << " received";
}

// The caller dials the callee's address of record, the callee answers by itself, both talk for a
// while and the caller hangs up; each softphone's counts of the call both ways.
void expectCallWithAudioBothWays(BaresipRoad& road, BaresipPhone& caller, BaresipPhone& callee,
                                 const std::string& calleeUser)
{
    ASSERT_TRUE(caller.command("dial", callee.aorOf(calleeUser))) << caller.report();
    const bool up = caller.waitForEvent("CALL_ESTABLISHED", "", SIGNALLING_MS) &&
                    callee.waitForEvent("CALL_ESTABLISHED", "", SIGNALLING_MS);
    ASSERT_TRUE(up) << caller.report() << callee.report() << road.report();
    std::this_thread::sleep_for(TALK);
    ASSERT_TRUE(caller.command("hangup")) << caller.report();
    EXPECT_TRUE(callee.waitForEvent("CALL_CLOSED", "", SIGNALLING_MS)) << callee.report() << road.report();

    const baresippeer::RtpCounts atCaller = caller.lastCallCounts();
    const baresippeer::RtpCounts atCallee = callee.lastCallCounts();
    expectOneWay(atCaller, atCallee, "caller to callee");
    expectOneWay(atCallee, atCaller, "callee to caller");
    expectReachableMediaAddresses(caller, "the caller");
    expectReachableMediaAddresses(callee, "the callee");
    if (::testing::Test::HasFailure())
        ADD_FAILURE() << caller.report() << callee.report() << road.report();
}

struct RoadCase {
    const char* name;
    Network network;
    int engines; // 1: both softphones behind the one engine
};

void PrintTo(const RoadCase& road, std::ostream* out)
{
    *out << road.name;
}

class BaresipCallPeer : public ::testing::TestWithParam<RoadCase> {};

// Two softphones, each behind its engine (or both behind one), register and call each other.
TEST_P(BaresipCallPeer, TwoSoftphonesHearEachOther)
{
    const RoadCase& road = GetParam();
    BaresipRoad built(road.network, road.engines);
    if (!built.skipReason().empty())
        GTEST_SKIP() << built.skipReason();
    ASSERT_EQ(built.error(), "");

    const auto alice = phoneBehind(built, 0, {"alice"});
    const auto bob = phoneBehind(built, road.engines > 1 ? 1 : 0, {"bob"});
    ASSERT_EQ(alice->error(), "");
    ASSERT_EQ(bob->error(), "");
    ASSERT_EQ(registered(built, *alice, "alice"), "");
    ASSERT_EQ(registered(built, *bob, "bob"), "");
    expectCallWithAudioBothWays(built, *alice, *bob, "bob");
}

const RoadCase ROADS[] = {
    {"UdpOpen", Network::UDP_OPEN, 2},
    {"UdpBlockedLoopbackOnly", Network::BLOCKED_LOOPBACK_ONLY, 2},
    {"UdpBlockedWithLanAddress", Network::BLOCKED_WITH_LAN_ADDRESS, 2},
    {"OneEngineUdpOpen", Network::UDP_OPEN, 1},
    {"OneEngineUdpBlocked", Network::BLOCKED_LOOPBACK_ONLY, 1},
};

INSTANTIATE_TEST_SUITE_P(Roads, BaresipCallPeer, ::testing::ValuesIn(ROADS),
                         [](const ::testing::TestParamInfo<RoadCase>& info) { return info.param.name; });

// One softphone with four accounts registers them all at once through an engine that takes three
// users: three get 200, the fourth a 503 that says why.
TEST(BaresipRegistrationPeer, FourAccountsAtOnceAboveThreeUsers)
{
    EngineSettings settings;
    settings.maxUsers = 3;
    BaresipRoad road(Network::UDP_OPEN, 1, settings);
    ASSERT_EQ(road.error(), "");
    const auto phone = phoneBehind(road, 0, {"one", "two", "three", "four"});
    ASSERT_EQ(phone->error(), "");

    // Each account's answer; the one refused says why, in its reason phrase or a Warning.
    int accepted = 0;
    std::vector<std::string> refusals;
    for (const char* user : {"one", "two", "three", "four"}) {
        std::string line;
        const int status = phone->registrationStatus(user, SIGNALLING_MS, &line);
        ASSERT_NE(status, 0) << user << " got no answer\n" << phone->report() << road.report();
        if (status == 200)
            ++accepted;
        else
            refusals.push_back(line);
    }
    EXPECT_EQ(accepted, 3) << phone->report() << road.report();
    ASSERT_EQ(refusals.size(), 1u) << phone->report();
    EXPECT_NE(refusals[0].find(" 503 "), std::string::npos) << refusals[0];
    EXPECT_NE(phone->output().find("This proxy is not allowing more than 3 registrations."), std::string::npos)
        << phone->report();
}

} // namespace baresiproads
