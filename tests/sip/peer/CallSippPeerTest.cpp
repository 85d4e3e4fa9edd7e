// A sipp caller calls a sipp callee through the engine's proxy over UDP on loopback, the call's
// media left direct (the sessions pass it untouched): the dialog's requests and answers cross
// both ways and the call ends on either side's BYE.

#include "sip/RegistrationTable.h"
#include "sip/UdpRegistration.h"
#include "sip/peer/ProxiedRoad.h"
#include "sip/peer/SippTrace.h"
#include "support/TraceCapture.h"
#include "tunnel/base/peer/PythonPeer.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using proxiedsipp::ProxiedRoad;

struct CallPair {
    const char* name;
    const char* caller;
    const char* callee;
    // The call's moves, "OLD -> NEW", in order.
    std::vector<std::string> moves;
};

void PrintTo(const CallPair& row, std::ostream* os)
{
    *os << row.name;
}

const CallPair callPairs[] = {
    {"CallerEnds",
     "uac-proxied-call-info.xml",
     "uas-proxied-call-info.xml",
     {"Idle -> Proceeding", "Proceeding -> Answered", "Answered -> Active", "Active -> Ending", "Ending -> Idle"}},
    {"CalleeEnds",
     "uac-proxied-call-byed.xml",
     "uas-proxied-call-bye.xml",
     {"Idle -> Proceeding", "Proceeding -> Answered", "Answered -> Active", "Active -> Ending", "Ending -> Idle"}},
};

class CallSippTest : public testing::TestWithParam<CallPair> {};

TEST_P(CallSippTest, TheDialogCrossesTheEngineBothWays)
{
    const CallPair& row = GetParam();
    testsupport::TraceCapture trace("SIP", "DEBUG");
    ProxiedRoad road(proxiedsipp::sippServer(row.callee));
    road.keepSoftphoneMedia();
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
    std::vector<std::string> moves;
    for (const std::string& line : trace.lines()) {
        const std::size_t arrow = line.find(" -> ");
        if (arrow != std::string::npos) {
            moves.push_back(line.substr(line.rfind(' ', arrow - 1) + 1));
        }
    }
    EXPECT_EQ(moves, row.moves);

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

// Two softphones registered at the same engine call each other on the direct road: the caller's
// INVITE is taken for the caller's and goes to the service, which sends it back to the engine for
// the callee; the dialog ends on the caller's BYE the same way.
TEST(CallSippLocal, TwoSoftphonesOfOneEngineCallEachOtherThroughTheService)
{
    tunnelpeer::PythonPeer service("sip_hairpin.py", {});
    ASSERT_EQ(service.error(), "");
    ProxiedRoad road(proxiedsipp::sippServer("uas-proxied-call-info.xml"));
    road.servicePort = service.readyValue("port");
    road.keepSoftphoneMedia();
    ASSERT_TRUE(road.start()) << road.server.error();

    sippeer::SippProcess::Options caller = proxiedsipp::sippClient("uac-proxied-call-info.xml", {"-s", "bob"});
    caller.port = siptest::ProxyEngine::freePort();
    RegistrationTable& table = road.proxy->getRegistrations();
    ASSERT_NE(table.create("sipp@127.0.0.1",
                           sipstack::NameAddr("<sip:sipp@127.0.0.1:" + std::to_string(caller.port) + ">"), 3600,
                           false, false),
              nullptr);
    ASSERT_NE(table.create("bob@127.0.0.1",
                           sipstack::NameAddr("<sip:bob@127.0.0.1:" + std::to_string(road.server.port()) + ">"),
                           3600, false, false),
              nullptr);
    road.run(std::move(caller));

    EXPECT_TRUE(road.clientOutcome.allSucceeded()) << road.clientReport << service.log();
    EXPECT_TRUE(road.serverOutcome.allSucceeded()) << road.server.report();
    std::vector<std::string> bounced;
    for (const std::string& line : service.lines("SIP-BOUNCE")) {
        bounced.push_back(line.substr(line.find(' ') + 1));
    }
    // Once each: the callee's side goes straight to the callee.
    EXPECT_EQ(std::count(bounced.begin(), bounced.end(), "INVITE"), 1) << service.log();
    EXPECT_EQ(std::count(bounced.begin(), bounced.end(), "BYE"), 1) << service.log();
}

} // namespace
