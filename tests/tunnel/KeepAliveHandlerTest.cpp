/*
 * Checks how a keep-alive handler paces requests and reports missing answers, using a listener
 * that records both. start() sends the first request; each tick then either sends the next one, if
 * an answer came through receive(), or reports the answer missing. The fixture tests call the tick
 * by hand to fix the order of events, while the timer tests run a reactor with a short interval to
 * cover arming, stopping and deletion.
 */
#include "tunnel/KeepAlive.h"
#include "tunnel/KeepAliveHandlerImpl.h"
#include "tunnel/KeepAliveListener.h"
#include "tunnel/MsgType.h"

#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::runFor;
using testsupport::runUntil;

struct Sent {
    MsgType* type;
    int msgNo;
    std::string payload;
};

// The counters change before the hooks run, so a hook that answers or deletes the handler still
// leaves its call recorded.
struct RecordingListener : KeepAliveListener {
    void keepAliveMissing() override
    {
        ++missing;
        if (onMissing)
            onMissing();
    }
    bool send(MsgType* type, int msgNo, std::string payload) override
    {
        // Refused requests are recorded too, so sent counts attempts, not successes.
        sent.push_back({type, msgNo, payload});
        if (onSend)
            onSend();
        return sendSucceeds;
    }

    int missing = 0;
    std::vector<Sent> sent;
    bool sendSucceeds = true;
    std::function<void()> onSend;
    std::function<void()> onMissing;
};

// The handler reads no clock: the tests call its tick themselves. Its own timer is armed with
// an interval far beyond the test's life.
class KeepAliveHandlerTest : public ::testing::Test {
protected:
    // The cast is unchecked: it relies on create() returning a KeepAliveHandlerImpl.
    void tick() { static_cast<KeepAliveHandlerImpl&>(*handler).onTimeout(nullptr); }

    // Declared first so that it is destroyed last, after the handler whose timer it carries.
    Reactor reactor; // the process default, which carries the handler's timer
    RecordingListener listener;
    std::unique_ptr<KeepAliveHandler> handler = KeepAlive::create(&listener, 600000, "a");
};

TEST_F(KeepAliveHandlerTest, StartSendsAtOnceAndAnsweredIntervalsAreNeverReported)
{
    handler->start();
    ASSERT_EQ(listener.sent.size(), 1U);
    for (int interval = 0; interval < 3; ++interval) {
        handler->receive("a");
        tick();
    }
    EXPECT_EQ(listener.missing, 0);
    // One request from start() plus one for each of the three answered ticks.
    ASSERT_EQ(listener.sent.size(), 4U);
    for (size_t i = 0; i < listener.sent.size(); ++i) {
        EXPECT_EQ(listener.sent[i].type, MsgType::KEEP_ALIVE_REQUEST);
        EXPECT_EQ(listener.sent[i].payload, "a");
        if (i > 0) {
            EXPECT_NE(listener.sent[i].msgNo, listener.sent[i - 1].msgNo) << "each request needs a fresh number";
        }
    }
}

TEST_F(KeepAliveHandlerTest, UnansweredIntervalIsReportedOnEveryTickUntilALateAnswer)
{
    testsupport::TraceCapture log{"ALIVE", "INFO"};
    handler->start();
    tick();
    tick();
    EXPECT_EQ(listener.missing, 2);
    EXPECT_EQ(listener.sent.size(), 1U) << "a missing answer is reported, not answered by a new request";
    EXPECT_TRUE(log.contains("Keep-alive timer expired, keepAliveIsReceived = false"));

    // The payload differs from the "a" that was sent, yet it counts as an answer.
    handler->receive("late");
    tick();
    EXPECT_EQ(listener.missing, 2) << "the late answer clears the next tick";
    EXPECT_EQ(listener.sent.size(), 2U);
    // The previous tick sent request 2, which nobody answered, so the count goes from 2 to 3.
    tick();
    EXPECT_EQ(listener.missing, 3);
}

TEST_F(KeepAliveHandlerTest, AnswersAreCountedNotMatched)
{
    handler->start();
    handler->receive("a");
    handler->receive("a");
    tick();
    // The first tick used up both answers, so this one finds none.
    tick();
    EXPECT_EQ(listener.missing, 1) << "two answers in one interval count once";
}

TEST_F(KeepAliveHandlerTest, RequestThatCouldNotBeSentIsReportedMissing)
{
    listener.sendSucceeds = false;
    handler->start();
    tick();
    EXPECT_EQ(listener.missing, 1);
    EXPECT_EQ(listener.sent.size(), 1U) << "no retry";
}

TEST(KeepAliveHandlerTimerTest, NeverStartedSendsAndReportsNothing)
{
    Reactor reactor;
    RecordingListener listener;
    auto handler = KeepAlive::create(&listener, 20, "a");
    runFor(reactor, 0.1);
    handler.reset();
    EXPECT_TRUE(listener.sent.empty());
    EXPECT_EQ(listener.missing, 0);
}

TEST(KeepAliveHandlerTimerTest, RealTimerKeepsAnsweredTunnelQuietAndStopsForGood)
{
    Reactor reactor;
    RecordingListener listener;
    auto handler = KeepAlive::create(&listener, 20, "a");
    // Answers from inside send(), before it returns; a handler that cleared its answer mark only
    // afterwards would lose this answer and report it missing.
    listener.onSend = [&handler] { handler->receive("a"); };
    handler->start();
    ASSERT_TRUE(runUntil(reactor, [&listener] { return listener.sent.size() >= 4; }));
    EXPECT_EQ(listener.missing, 0);

    // Requests so far are answered, so the next tick still sends one; the reports begin on the
    // tick after that.
    listener.onSend = nullptr;
    ASSERT_TRUE(runUntil(reactor, [&listener] { return listener.missing >= 2; }))
        << "an unanswered tunnel is reported on each tick";

    handler->stop();
    // A repeated stop must do no harm.
    handler->stop();
    const size_t sent = listener.sent.size();
    const int missing = listener.missing;
    runFor(reactor, 0.1);
    EXPECT_EQ(listener.sent.size(), sent) << "no tick after stop";
    EXPECT_EQ(listener.missing, missing);
    handler.reset();
}

TEST(KeepAliveHandlerTimerTest, ListenerMayDeleteTheHandlerInsideItsReport)
{
    Reactor reactor;
    RecordingListener listener;
    auto handler = KeepAlive::create(&listener, 20, "a");
    // Destroys the handler while its own tick is on the stack, so the tick must not touch members
    // after reporting.
    listener.onMissing = [&handler] { handler.reset(); };
    handler->start();
    ASSERT_TRUE(runUntil(reactor, [&handler] { return handler == nullptr; }));
    // Keeps the loop running so that a timer outliving its handler would show up.
    runFor(reactor, 0.1);
    EXPECT_EQ(listener.missing, 1);
}

} // namespace
