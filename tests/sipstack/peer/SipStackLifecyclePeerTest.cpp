// The stack stopped and started again, and rebound to another port, as the proxy does, while
// sipp keeps calling and transactions are open both ways.

#include "sipstack/peer/SilentUdpPeer.h"
#include "sipstack/peer/StackPeerFixture.h"

namespace sippeer {
namespace {

using Clock = std::chrono::steady_clock;

// waitForShutdown keeps to its limit, give or take the scheduler; the whole stop (the thread
// joined, the stack deleted) must not hang.
const auto WAIT_LIMIT = std::chrono::milliseconds(RunningStack::SHUTDOWN_WAIT_MS) + 200ms;
const auto STOP_LIMIT = 3s;

class StackLifecycleTest : public StackPeerFixture {
protected:
    // Stops the stack in use within the limits. Whether its thread ended within the proxy's wait
    // depends on the machine's load as much as on the stack: counted, for the test's record.
    testing::AssertionResult stopsInTime(bool unregisterFirst = false)
    {
        const RunningStack::Stopped stopped = stack->stop(unregisterFirst);
        slowestStop = std::max(slowestStop, stopped.took);
        lateThreads += stopped.endedInWait ? 0 : 1;
        if (stopped.waited < WAIT_LIMIT && stopped.took < STOP_LIMIT)
            return testing::AssertionSuccess();
        return testing::AssertionFailure()
               << "waitForShutdown took " << stopped.waited.count() << " ms, the whole stop " << stopped.took.count()
               << " ms (the user let go of the stack in " << stopped.detached.count() << " ms, the thread joined in "
               << stopped.joined.count() << " ms, the stack deleted in " << stopped.deleted.count() << " ms)";
    }

    void TearDown() override
    {
        RecordProperty("slowestStopMs", static_cast<int>(slowestStop.count()));
        RecordProperty("threadsOutlivingTheWait", lateThreads);
    }

    std::chrono::milliseconds slowestStop{0};
    int lateThreads = 0;

    SippProcess::Outcome optionsRound(int calls)
    {
        SippProcess::Options options = sippClient("uac-options.xml");
        options.calls = calls;
        SippProcess client(options);
        const SippProcess::Outcome outcome = client.run();
        EXPECT_TRUE(outcome.allSucceeded()) << outcomeText(outcome, client);
        return outcome;
    }
};

// sipp calls without pause while the stack on its port is stopped and started again a hundred
// times; each time the user also has a request of its own out to a peer that never answers,
// and INVITEs wait for their delayed answers. No stop hangs, each hands the user the stack's
// shutdown, and the port serves again afterwards.
TEST_F(StackLifecycleTest, StopsAndStartsAHundredTimesWithTransactionsInFlight)
{
    const int cycles = 100;
    const unsigned short port = stack->port();
    user.script("INVITE", Answer{{180, 200}, 30ms});
    SilentUdpPeer silent;
    ASSERT_GT(silent.port(), 0);
    SippProcess::Options options = sippClient("uac-invite.xml");
    options.calls = 0;
    options.rate = 50;
    options.lingerMs = 0;
    options.timeLimit = 60s;
    options.traceMessages = false;
    {
        SippProcess client(options);
        ASSERT_TRUE(client.start()) << client.error();
        for (int cycle = 0; cycle < cycles; ++cycle) {
            ASSERT_TRUE(user.send(newRequest(sipstack::OPTIONS, peerUri(silent.port()), port)));
            // Out on the wire: its transaction waits for an answer when the stack stops.
            EXPECT_TRUE(netpeer::waitUntil([&] { return silent.arrivals("OPTIONS").size() > size_t(cycle); }, 2000));
            std::this_thread::sleep_for(30ms);
            EXPECT_TRUE(stopsInTime()) << "cycle " << cycle;
            stack = std::make_unique<RunningStack>(user, port);
            ASSERT_TRUE(stack->started()) << "cycle " << cycle << ": " << stack->error();
        }
        // Its calls are of no interest any more: killed, not waited for.
    }

    EXPECT_TRUE(user.waitFor([&](const std::vector<Received>&) { return user.shutdownMessages() == cycles; }, 2s))
        << user.shutdownMessages();
    EXPECT_GT(user.requests("INVITE").size(), static_cast<size_t>(cycles));
    EXPECT_EQ(optionsRound(3).successful, 3);
}

// A rebind while the user owes an answer and waits for one: the old stack ends in time and its
// client transaction with it (no more retransmissions); the owed answer goes out through the new
// stack, without state, to the request's Via; the old port is free again.
TEST_F(StackLifecycleTest, RebindWhileTransactionsArePending)
{
    const unsigned short oldPort = stack->port();
    // Answered after sipp's first retransmission, which goes to the old port in vain.
    user.script("OPTIONS", Answer{{200}, 1000ms});
    SippProcess pending(sippClient("uac-options.xml"));
    ASSERT_TRUE(pending.start()) << pending.error();
    ASSERT_TRUE(user.waitForRequests("OPTIONS", 1, 3s));
    SilentUdpPeer silent;
    ASSERT_GT(silent.port(), 0);
    const Clock::time_point invitedAt = Clock::now();
    ASSERT_TRUE(user.send(newRequest(sipstack::INVITE, peerUri(silent.port()), oldPort)));
    ASSERT_TRUE(netpeer::waitUntil([&] { return !silent.received().empty(); }, 2000));

    EXPECT_TRUE(stopsInTime(true));
    const Clock::time_point stoppedAt = Clock::now();
    stack = std::make_unique<RunningStack>(user);
    ASSERT_TRUE(stack->started()) << stack->error();
    EXPECT_NE(stack->port(), oldPort);

    const SippProcess::Outcome outcome = pending.wait();
    EXPECT_TRUE(outcome.allSucceeded()) << outcomeText(outcome, pending);
    EXPECT_EQ(user.requests("OPTIONS").size(), 1u);
    // The copies due before the stop (timer A: 500 ms, 1500 ms, 3500 ms after the first) may
    // have gone out on a slow machine; none after it. The window ends past the first copy that
    // would be due after the stop, however late the stop came.
    std::size_t dueBeforeStop = 1;
    auto nextDue = invitedAt + 500ms;
    for (auto interval = 1000ms; nextDue <= stoppedAt; interval *= 2, nextDue += interval)
        ++dueBeforeStop;
    ASSERT_TRUE(netpeer::waitUntil([&] { return Clock::now() > nextDue + 100ms; }, 40000));
    EXPECT_LE(silent.arrivals("INVITE").size(), dueBeforeStop);

    EXPECT_EQ(optionsRound(2).successful, 2);
    ScriptedTransactionUser other;
    RunningStack again(other, oldPort);
    EXPECT_TRUE(again.started()) << again.error();
}

} // namespace
} // namespace sippeer
