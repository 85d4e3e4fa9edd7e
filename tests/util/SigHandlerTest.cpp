/*
 * Follows a signal from delivery to its report on the reactor thread. The handler only stores the
 * mask and notifies; the reactor later calls back, where the mask is collected and logged. One
 * test checks subscription and the restored default dispositions, the other provokes a real
 * SIGPIPE over a loopback connection. Subscriptions are process-wide state, so each handler has to
 * be gone before the next test opens its own.
 */
#include "util/SigHandler.h"
#include "net/TcpConnectListener.h"
#include "net/TcpConnection.h"
#include "net/TcpConnectionListener.h"
#include "net/TcpConnector.h"
#include "util/AsyncHandler.h"
#include "util/Reactor.h"
#include "util/SigManager.h"
#include "util/TraceFunctor.h"

#include "net/LoopbackPeer.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace {

// The engine's pattern: the signal is only recorded and passed on as a wake-up; the report is
// written on the reactor thread.
class SignalReporter : public SigHandler, public AsyncHandler {
public:
    explicit SignalReporter(Reactor* r) : AsyncHandler(r) {}
    void onSignal(int mask) override
    {
        // Masks accumulate, so signals that arrive before the reactor runs merge into one value: 1
        // and 2 become 3. The mask must be stored before the notification, or the callback could
        // find nothing.
        pending |= mask;
        notify(1);
    }
    int onEvent(unsigned int) override
    {
        // Reading and clearing in one atomic step keeps a signal that arrives meanwhile; a
        // separate load and store could wipe it out.
        int mask = pending.exchange(0);
        reportedOn = std::this_thread::get_id();
        reported |= mask;
        TraceFunctor<TraceWrapper>::log("SigHandler", "onEvent", "Got signal mask " + std::to_string(mask));
        return 0;
    }
    std::atomic<int> pending{0};
    int reported = 0;
    std::thread::id reportedOn;
};

class Silent : public SigHandler {
public:
    void onSignal(int) override {}
};

sighandler_t currentDisposition(int sig)
{
    struct sigaction now {};
    // With a null new action, sigaction only reports the current one and changes nothing.
    sigaction(sig, nullptr, &now);
    return now.sa_handler;
}

TEST(SigHandlerTest, SubscribesToBothSignalsOnceAndRestoresTheDefault)
{
    testsupport::TraceCapture capture("NONE", "SEVERE");
    {
        Silent both;
        both.setSignalHandlerMask(SigHandler::SIG_PIPE | SigHandler::SIG_INT);
        ASSERT_TRUE(both.open());
        EXPECT_TRUE(capture.contains("SIGINT handler registered"));
        EXPECT_TRUE(capture.contains("SIGPIPE handler registered"));
        EXPECT_EQ(SigManager::registeredMask(), 3);
        EXPECT_NE(currentDisposition(SIGPIPE), SIG_DFL);

        Silent second;
        second.setSignalHandlerMask(SigHandler::SIG_PIPE);
        // A signal that already has a subscriber is refused to a second one.
        EXPECT_FALSE(second.open());
    }
    // Leaving the scope destroyed the handlers, and that alone must end the subscription.
    EXPECT_EQ(SigManager::registeredMask(), 0);
    EXPECT_EQ(currentDisposition(SIGPIPE), SIG_DFL);
    EXPECT_EQ(currentDisposition(SIGINT), SIG_DFL);
    EXPECT_EQ(SigManager::sigMask(SIGINT), 2);
    EXPECT_EQ(SigManager::osSignal(1), SIGPIPE);
    // A bit that belongs to no supported signal maps to 0.
    EXPECT_EQ(SigManager::osSignal(4), 0);
}

// Connects to a plain peer, which then resets the connection.
class BrokenPipe : public TcpConnectListener, public TcpConnectionListener {
public:
    void onConnect(TcpConnection* c) override
    {
        // Takes ownership of the new connection and then listens on it, so that its loss is
        // noticed later.
        connection.reset(c);
        c->setListener(this);
    }
    void onConnectFailed(TcpConnector* c) override { delete c; }
    void onInput(TcpConnection*, char*, int) override {}
    void onResumed(TcpConnection*) override {}
    void onConnectionLost(TcpConnection*) override { lost = true; }
    std::unique_ptr<TcpConnection> connection;
    bool lost = false;
};

TEST(SigHandlerTest, SigpipeFromAWriteToAClosedPeerIsReportedOnTheReactorThread)
{
    testsupport::TraceCapture capture("ALL", "SEVERE");
    Reactor reactor;
    SignalReporter reporter(&reactor);
    reporter.setSignalHandlerMask(SigHandler::SIG_PIPE);
    ASSERT_TRUE(reporter.open());

    looptest::RawTcpListener listener;
    BrokenPipe client;
    auto* connector = new TcpConnector(&client, "pipe", &reactor);
    ASSERT_TRUE(connector->open(listener.address(), 0, false, 5));
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return client.connection != nullptr; }));
    int peer = listener.accept();
    ASSERT_GE(peer, 0);
    close(peer);
    // Gives the close time to reach the client before the first write.
    usleep(50000);

    // The first write after the peer left draws a reset, a later one the broken pipe.
    for (int i = 0; i < 20 && client.connection->send("data", 4); ++i)
        usleep(20000);
    // Nothing is reported until the reactor runs, since the handler has only left a pending mask
    // and a notification.
    ASSERT_TRUE(testsupport::runUntil(
        reactor, [&] { return reporter.reported != 0; }, 3))
        << "no SIGPIPE reached the reactor";
    EXPECT_EQ(reporter.reported, SigHandler::SIG_PIPE);
    EXPECT_EQ(reporter.reportedOn, std::this_thread::get_id());
    EXPECT_TRUE(capture.contains("Got signal mask 1"));
    EXPECT_TRUE(testsupport::runUntil(
        reactor, [&] { return client.lost; }, 2));
}

} // namespace
