// Two agents on loopback check each other, as the two ends of a media path do.

#include "stun/StunDetectorHarness.h"

namespace {

using namespace stuntest;

// Lets two real agents probe each other over loopback, sharing one reactor and running on the
// ordinary clock. Each probe names the receiver first in the user name and is keyed with the
// receiver's password; the receiver reports the check to its listener and its answer ends the
// sender's probe.
class StunDetectorLoopbackTest : public AgentTest {
protected:
    AgentHost alice{&reactor, "alice", "alicePass"};
    AgentHost bob{&reactor, "bob", "bobPass"};
    CheckRecorder aliceChecks;
    CheckRecorder bobChecks;
    ProbeRecorder aliceProbe;
    ProbeRecorder bobProbe;

    void SetUp() override
    {
        // Registered under the name the other side will send, with the receiver's own part first.
        alice.agent->addServerListener("alice:bob", &aliceChecks);
        bob.agent->addServerListener("bob:alice", &bobChecks);
    }
};

TEST_F(StunDetectorLoopbackTest, EachSideLearnsItsMappedAddressAndTheOtherHearsTheCheck)
{
    // The two probes differ in priority and in the candidate flag, so a value delivered to the
    // wrong side would show.
    ASSERT_NE(alice.agent->probe(&aliceProbe, "bob:alice", "bobPass", bob.address(), 0x6e0001ff, true), nullptr);
    ASSERT_NE(bob.agent->probe(&bobProbe, "alice:bob", "alicePass", alice.address(), 12345, false), nullptr);
    runUntil([&] { return aliceProbe.calls > 0 && bobProbe.calls > 0; });

    EXPECT_TRUE(aliceProbe.succeeded);
    EXPECT_EQ(aliceProbe.text, "bob:alice");
    // Nothing translates addresses on loopback, so the mapped address is the sender's own.
    EXPECT_EQ(aliceProbe.mapped, alice.address());
    EXPECT_TRUE(bobProbe.succeeded);
    EXPECT_EQ(bobProbe.text, "alice:bob");
    EXPECT_EQ(bobProbe.mapped, bob.address());

    ASSERT_EQ(bobChecks.checks.size(), 1u);
    const Accepted& atBob = bobChecks.checks[0];
    EXPECT_EQ(atBob.user, "bob:alice");
    EXPECT_EQ(atBob.source, alice.address());
    EXPECT_EQ(atBob.local, bob.address());
    EXPECT_EQ(atBob.priority, 0x6e0001ffu);
    EXPECT_TRUE(atBob.useCandidate);
    ASSERT_EQ(aliceChecks.checks.size(), 1u);
    EXPECT_EQ(aliceChecks.checks[0].priority, 12345u);
    EXPECT_FALSE(aliceChecks.checks[0].useCandidate);
}

TEST_F(StunDetectorLoopbackTest, ACheckKeyedWithTheWrongPasswordIsRejectedAndTheProbeFailsWith431)
{
    const struct {
        const char* name;
        const char* passwordOfBob; // as alice knows it
        int failure;               // -1: succeeds
    } cases[] = {
        {"right", "bobPass", -1},
        {"wrong", "guess", 431},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        aliceProbe = ProbeRecorder();
        // Cleared each round, or the check accepted with the right password would still count in
        // the wrong one.
        bobChecks.checks.clear();
        ASSERT_NE(alice.agent->probe(&aliceProbe, "bob:alice", c.passwordOfBob, bob.address(), 1, false), nullptr);
        runUntil([&] { return aliceProbe.calls > 0; });
        EXPECT_EQ(aliceProbe.succeeded, c.failure < 0);
        EXPECT_EQ(aliceProbe.failure, c.failure);
        // A rejected check must not reach bob's listener at all, though alice does hear of the
        // rejection.
        EXPECT_EQ(bobChecks.checks.size(), c.failure < 0 ? 1u : 0u);
    }
}

} // namespace
