// A sipp caller calls a sipp callee through the engine's proxy over UDP on loopback, the call's
// media left direct (the sessions pass it untouched) and its states a pass-through one: the
// dialog's requests and answers cross both ways and the call ends on either side's BYE.

#include "sip/PassThroughCallState.h"
#include "sip/UdpRegistration.h"
#include "sip/peer/ProxiedRoad.h"
#include "sip/peer/SippTrace.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using calltest::PassThroughCallState;
using proxiedsipp::ProxiedRoad;

struct CallPair {
    const char* name;
    const char* caller;
    const char* callee;
    std::vector<std::string> heard;
};

void PrintTo(const CallPair& row, std::ostream* os)
{
    *os << row.name;
}

const CallPair callPairs[] = {
    {"CallerEnds",
     "uac-proxied-call-info.xml",
     "uas-proxied-call-info.xml",
     {"invite from client", "response 180", "response 200", "ack from client", "info", "bye", "bye response 200"}},
    {"CalleeEnds",
     "uac-proxied-call-byed.xml",
     "uas-proxied-call-bye.xml",
     {"invite from client", "response 180", "response 200", "ack from client", "info", "bye", "bye response 200"}},
};

class CallSippTest : public testing::TestWithParam<CallPair> {};

TEST_P(CallSippTest, TheDialogCrossesTheEngineBothWays)
{
    const CallPair& row = GetParam();
    PassThroughCallState state;
    ProxiedRoad road(proxiedsipp::sippServer(row.callee));
    (void)road.engine.config.enableStunMedia(false);
    (void)road.engine.config.enableTurnMedia(false);
    (void)road.engine.config.setIceEnabled(false);
    ASSERT_TRUE(road.start()) << road.server.error();

    sippeer::SippProcess::Options caller = proxiedsipp::sippClient(row.caller, {"-s", "bob"});
    caller.port = siptest::ProxyEngine::freePort();
    UdpRegistration* registration = road.proxy->getRegistrations().create(
        "sipp@127.0.0.1", sipstack::NameAddr("<sip:sipp@127.0.0.1:" + std::to_string(caller.port) + ">"), 3600, false,
        false);
    ASSERT_NE(registration, nullptr);
    road.run(std::move(caller));

    EXPECT_TRUE(road.clientOutcome.allSucceeded()) << road.clientReport;
    EXPECT_TRUE(road.serverOutcome.allSucceeded()) << road.server.report();
    // A callee whose ACK comes late on a loaded machine resends its answers: each is heard again.
    std::vector<std::string> heard = state.heard;
    heard.erase(std::unique(heard.begin(), heard.end()), heard.end());
    EXPECT_EQ(heard, row.heard);

    // The callee got the caller's SDP as it was: the media goes directly.
    const auto atCaller = siptest::tracedMessages(road.clientTrace);
    const auto atCallee = siptest::tracedMessages(road.server.messages());
    const auto sent = siptest::selectTraced(atCaller, false, "INVITE ");
    const auto arrived = siptest::selectTraced(atCallee, true, "INVITE ");
    ASSERT_FALSE(sent.empty());
    ASSERT_FALSE(arrived.empty());
    ASSERT_NE(arrived[0]->getSdp(), nullptr);
    EXPECT_EQ(arrived[0]->getSdp()->encode(), sent[0]->getSdp()->encode());
    EXPECT_EQ(arrived[0]->vias().size(), 2u);
    EXPECT_FALSE(arrived[0]->recordRoutes().empty());
}

INSTANTIATE_TEST_SUITE_P(Dialogs, CallSippTest, testing::ValuesIn(callPairs),
                         [](const testing::TestParamInfo<CallPair>& info) { return std::string(info.param.name); });

} // namespace
