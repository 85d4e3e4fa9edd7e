// Listeners that delete the agent, or end probes, inside the agent's own calls (run under
// AddressSanitizer).

#include "stun/StunDetectorHarness.h"
#include "stun/StunTransaction.h"

namespace {

using namespace stuntest;

// Drives an agent whose listeners delete it, cancel probes or start new ones from inside a
// callback, then checks who was told what and that no timer stays armed. The requests go to the
// scripted peer, and answer() replies to the oldest one still queued there. Time is manual, so an
// unanswered probe ends only when a test advances the clock.
class StunDetectorLifetimeTest : public AgentTest {
protected:
    StunDetectorLifetimeTest() { host.agent->useClock(clock); }

    StunTransaction* probe(ProbeRecorder& listener, const std::string& user = "R:L")
    {
        return host.agent->probe(&listener, user, "pwR", peer.address(), 0, false);
    }

    // The far end answers the request it just received.
    void answer(std::uint16_t type)
    {
        const std::string request = atPeer();
        ASSERT_FALSE(request.empty());
        ourstun::StunMessage msg;
        msg.header.type = type;
        // The answer must carry the request's 16-byte transaction id, bytes 4 to 19 of the
        // message, or the agent finds no probe to give it to.
        std::copy(request.begin() + 4, request.begin() + 20, msg.header.transactionId.octet);
        if (type == ourstun::BindErrorResponseMsg) {
            ourstun::stunCreateErrorResponse(msg, 4, 87, "Role Conflict");
        } else {
            msg.hasXorMappedAddress = true;
            msg.xorMappedAddress.address = StunUtils::xorMapAddress(host.address());
        }
        ASSERT_TRUE(peer.sendTo(host.address(), encodeWith(msg, "pwR")));
    }

    ManualStunClock clock;
    AgentHost host{&reactor, "L", "pwL"};
    ProbeRecorder outcome;
};

TEST_F(StunDetectorLifetimeTest, AProbeListenerMayDeleteTheAgentWhateverEndedTheProbe)
{
    // Only the last case moves the clock, so its probes start at 0 and run out at 9500.
    const struct {
        const char* name;
        std::function<void()> end;
        int failure; // -1: success
    } cases[] = {
        {"success", [this] { answer(ourstun::BindResponseMsg); }, -1},
        {"error answer", [this] { answer(ourstun::BindErrorResponseMsg); }, 487},
        {"no answer", [this] { clock.advanceTo(9500); }, STUN_NO_ANSWER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The other probe's request from the previous round may still be queued, and answer()
        // would reply to that one instead.
        drainPeer();
        host.agent = std::make_unique<StunDetector>(host.socket_.get(), "", "L", "pwL");
        host.agent->useClock(clock);
        ProbeRecorder other;
        outcome = ProbeRecorder();
        outcome.then = [this] { host.agent.reset(); };
        // Started first because answer() takes the first datagram, and because of two waits due
        // together the clock fires the one armed earlier.
        ASSERT_NE(probe(outcome), nullptr);
        ASSERT_NE(probe(other), nullptr); // still outstanding when the agent goes
        c.end();
        runUntil([&] { return outcome.calls > 0; });
        EXPECT_EQ(host.agent, nullptr);
        EXPECT_EQ(outcome.succeeded, c.failure < 0);
        EXPECT_EQ(outcome.failure, c.failure);
        // Reason 0 means the closing agent ended it, even at 9500 ms when its own timeout was due
        // too.
        EXPECT_EQ(other.failure, 0);
        EXPECT_EQ(clock.armed(), 0u);
    }
}

TEST_F(StunDetectorLifetimeTest, AProbeThatCannotBeEncodedMayDeleteTheAgentInsideProbe)
{
    outcome.then = [this] { host.agent.reset(); };
    // The 300-character user name cannot be encoded, so the listener runs before probe() returns,
    // and probe() must still return null with its agent gone.
    EXPECT_EQ(probe(outcome, std::string(300, 'u')), nullptr);
    EXPECT_EQ(outcome.failure, 400);
    EXPECT_EQ(host.agent, nullptr);
}

TEST_F(StunDetectorLifetimeTest, ACheckListMayDeleteTheAgentWhenItHearsTheCheck)
{
    CheckRecorder checks;
    checks.then = [this] { host.agent.reset(); };
    host.agent->addServerListener("L:R", &checks);
    ourstun::StunMessage check;
    ourstun::stunBuildReqSimple(&check, text("L:R"), false, false);
    ASSERT_TRUE(peer.sendTo(host.address(), encodeWith(check, "pwL")));
    runUntil([&] { return !checks.checks.empty(); });
    EXPECT_EQ(host.agent, nullptr);
    // The answer is already on the wire when the listener deletes the agent, so the peer can still
    // read it afterwards.
    EXPECT_EQ(parsed(atPeer()).header.type, ourstun::BindResponseMsg) << "answered before the check list heard";
}

// Against the listener's rules, but it must not free the probe twice.
TEST_F(StunDetectorLifetimeTest, AListenerThatCancelsItsEndedProbeIsHarmless)
{
    StunTransaction* probing = probe(outcome);
    outcome.then = [&probing] { probing->cancel(); };
    answer(ourstun::BindResponseMsg);
    runUntil([&] { return outcome.calls > 0; });
    EXPECT_TRUE(outcome.succeeded);
}

TEST_F(StunDetectorLifetimeTest, WhileTheAgentClosesAListenerMayEndAnotherProbeOrStartANewOne)
{
    // Whichever of the pair hears of the close first cancels the other.
    ProbeRecorder first;
    ProbeRecorder second;
    StunTransaction* firstProbe = probe(first);
    StunTransaction* secondProbe = probe(second);
    first.then = [&] { secondProbe->cancel(); };
    second.then = [&] { firstProbe->cancel(); };
    ProbeRecorder starter;
    ProbeRecorder startedLate;
    ASSERT_NE(probe(starter), nullptr);
    StunDetector* closing = host.agent.get(); // the owner's pointer is already null meanwhile
    // The late probe joins while the agent is ending the others, so the close has to pick up
    // probes added meanwhile.
    starter.then = [&] { closing->probe(&startedLate, "R:L", "pwR", peer.address(), 0, false); };
    host.agent.reset();
    // If first hears of the close, it cancels second, which then stays at 0 calls; the other order
    // gives the same sum.
    EXPECT_EQ(first.calls + second.calls, 1);
    EXPECT_EQ(starter.failure, 0);
    EXPECT_EQ(startedLate.failure, 0) << "a probe started during the close ends with the agent";
    EXPECT_EQ(clock.armed(), 0u);
}

} // namespace
