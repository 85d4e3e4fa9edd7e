// A probe without credentials against a real classic STUN server, as the relay pinhole opener
// sends one: the server must take our request and we its answer.

#include "stun/StunDetectorHarness.h"

#include "stun/peer/StundProcess.h"

namespace {

using namespace stuntest;

class StunDetectorStundPeerTest : public AgentTest {};

TEST_F(StunDetectorStundPeerTest, ACredentialFreeProbeLearnsTheMappedAddress)
{
    const std::string program = findStund();
    ASSERT_FALSE(program.empty()) << "stund is missing: install the Debian package stun-server";
    const int port = freeUdpPort();
    Stund server(program, port);
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.waitUntilAnswering());

    ProbeRecorder outcome; // outlives the agent
    AgentHost host(&reactor, "", "");
    host.agent =
        std::make_unique<StunDetector>(host.socket_.get(), InetAddr(static_cast<unsigned short>(port), 0x7f000001u));
    // A classic server takes only user names whose length is a multiple of 4.
    ASSERT_NE(host.agent->probe(&outcome, "pinhole1", "", host.agent->stunServer(), 0, false), nullptr);
    runUntil([&] { return outcome.calls > 0; });
    EXPECT_TRUE(outcome.succeeded) << outcome.failure << " " << outcome.text;
    EXPECT_EQ(outcome.text, "pinhole1");
    EXPECT_EQ(outcome.mapped, host.address());
}

} // namespace
