// The scenarios the SIP roads are tested with, each client against its server once, sipp to
// sipp over UDP: registrations (a challenge answered, a registrar out of service), a call with
// media counted both ways through a tap, re-INVITEs from either side, crossing re-INVITEs, a
// challenged BYE, a caller that never ACKs, and INFO.

#include "sip/peer/MediaTap.h"
#include "sipstack/peer/SippProcess.h"
#include "support/PortBlock.h"
#include "tunnel/base/peer/PythonPeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

using sippeer::SippProcess;
using sippeer::TapCounts;
using sippeer::tapCounts;

namespace {

const char* const DEBIAN_PCAP = "/usr/share/sip-tester/g711a.pcap";

struct SippPair {
    const char* name;
    const char* client;
    const char* server;
    std::vector<std::string> clientArguments;
    std::vector<std::string> serverArguments;
};

void PrintTo(const SippPair& row, std::ostream* os)
{
    *os << row.name;
}

std::string sippPairName(const testing::TestParamInfo<SippPair>& info)
{
    return info.param.name;
}

SippProcess::Options sippServer(const std::string& scenario, std::vector<std::string> arguments)
{
    SippProcess::Options o;
    o.role = SippProcess::Role::Server;
    o.scenario = scenario;
    o.calls = 0; // until finish()
    o.lingerMs = 0;
    o.extraArguments = std::move(arguments);
    return o;
}

SippProcess::Options sippClient(const std::string& scenario, int serverPort, std::vector<std::string> arguments)
{
    SippProcess::Options o;
    o.scenario = scenario;
    o.remotePort = serverPort;
    o.extraArguments = std::move(arguments);
    return o;
}

// Runs the client's one call against the server; both must count it a success.
void expectBothSucceed(SippProcess& server, SippProcess::Options clientOptions)
{
    SippProcess client(std::move(clientOptions));
    const SippProcess::Outcome clientOutcome = client.run();
    EXPECT_TRUE(clientOutcome.allSucceeded()) << "exit " << clientOutcome.exitCode << "\n" << client.report();
    EXPECT_EQ(clientOutcome.successful, 1);
    const SippProcess::Outcome serverOutcome = server.finish();
    EXPECT_TRUE(serverOutcome.allSucceeded()) << "exit " << serverOutcome.exitCode << "\n" << server.report();
    EXPECT_EQ(serverOutcome.successful, 1);
}

class SippDialogPairTest : public testing::TestWithParam<SippPair> {};

TEST_P(SippDialogPairTest, TheCallSucceedsOnBothSides)
{
    const SippPair& pair = GetParam();
    SippProcess server(sippServer(pair.server, pair.serverArguments));
    ASSERT_TRUE(server.start()) << server.error();
    expectBothSucceed(server, sippClient(pair.client, server.port(), pair.clientArguments));
}

// A caller with credentials, and a registrar that checks them.
const std::vector<std::string> ALICE = {"-s", "alice", "-au", "alice", "-ap", "s3cret"};
const std::vector<std::string> ALICES_REGISTRAR = {"-s", "alice", "-key", "password", "s3cret"};

const SippPair dialogPairs[] = {
    {"Register", "uac-register.xml", "uas-register.xml", {}, {}},
    {"RegisterChallenged", "uac-register.xml", "uas-register-auth.xml", ALICE, ALICES_REGISTRAR},
    {"RegisterRefused503", "uac-register-503.xml", "uas-register-503.xml", {}, {}},
    {"CallerReinvites", "uac-invite-reinvite.xml", "uas-invite-reinvited.xml", {}, {}},
    {"CalleeReinvites", "uac-invite-reinvited.xml", "uas-invite-reinvite.xml", {}, {}},
    {"CrossingReinvites491", "uac-invite-glare.xml", "uas-invite-glare.xml", {}, {}},
    {"ByeChallenged401", "uac-invite-bye-auth.xml", "uas-invite-bye-401.xml", ALICE, {}},
    {"CallerNeverAcks", "uac-invite-no-ack.xml", "uas-invite-no-ack.xml", {}, {}},
    {"Info", "uac-invite-info.xml", "uas-invite-info.xml", {}, {}},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, SippDialogPairTest, testing::ValuesIn(dialogPairs), sippPairName);

TEST(SippScenarioTest, ChallengedRegisterWithAWrongPasswordFails)
{
    SippProcess server(sippServer("uas-register-auth.xml", ALICES_REGISTRAR));
    ASSERT_TRUE(server.start()) << server.error();
    SippProcess client(sippClient("uac-register.xml", server.port(), {"-s", "alice", "-au", "alice", "-ap", "wrong"}));
    const SippProcess::Outcome outcome = client.run();
    EXPECT_EQ(outcome.successful, 0) << client.report();
    EXPECT_NE(client.messages().find("403 Forbidden"), std::string::npos) << client.messages();
}

TEST(SippScenarioTest, CallWithMediaCarriesRtpBothWays)
{
    ASSERT_EQ(::access(DEBIAN_PCAP, R_OK), 0) << DEBIAN_PCAP << " is missing: install the Debian package sip-tester";
    // sipp's echo binds the port given with -mp and port + 2.
    const testsupport::PortBlock calleeMediaPorts(4);
    const int calleeMedia = calleeMediaPorts.first();
    ASSERT_GT(calleeMedia, 0);
    tunnelpeer::PythonPeer tap("media_tap.py", {"--target", "127.0.0.1:" + std::to_string(calleeMedia)});
    ASSERT_EQ(tap.error(), "");

    SippProcess callee(sippServer("uas-invite-media.xml", {"-rtp_echo", "-mp", std::to_string(calleeMedia), "-key",
                                                           "sdp_port", std::to_string(tap.readyValue("port"))}));
    ASSERT_TRUE(callee.start()) << callee.error();
    expectBothSucceed(callee, sippClient("uac-invite-media.xml", callee.port(), {}));

    // A second of the recording went out (packets of 20 or 30 ms); the echo of the last few may
    // still be on its way when the call ends.
    const TapCounts counts = tapCounts(tap);
    EXPECT_GE(counts.toCallee, 20) << tap.log();
    EXPECT_GE(counts.toCaller, 20) << tap.log();
    EXPECT_LE(counts.toCaller, counts.toCallee);
    EXPECT_LE(counts.toCallerBytes, counts.toCalleeBytes);
}

} // namespace
