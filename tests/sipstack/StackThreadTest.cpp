#include "SipStackFixture.h"

#include "sipstack/ShutdownMessage.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>

using namespace stacktest;
using looptest::RawUdp;

namespace {

std::size_t openHandles()
{
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

class StackThreadTest : public SipStackFixture {
protected:
    // INVITEs and OPTIONS to a peer that never answers: their transactions retransmit and wait.
    void startTransactions(RawUdp& silent, int count)
    {
        const std::string uri = "sip:bob@127.0.0.1:" + std::to_string(silent.address().hport());
        for (int i = 0; i < count; ++i) {
            sendThroughStack(i % 2 == 0 ? "INVITE" : "OPTIONS", uri, "flight" + std::to_string(i));
        }
    }
};

TEST_F(StackThreadTest, WaitForShutdownKeepsItsLimitWithTransactionsInFlight)
{
    RawUdp silent;
    startTransactions(silent, 50);
    std::string datagram;
    ASSERT_TRUE(silent.receive(datagram));

    stack->shutdown();
    thread->shutdown();
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(thread->waitForShutdown(300));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
    EXPECT_FALSE(thread->isRunning());
}

TEST_F(StackThreadTest, StartsAndStopsAHundredTimesWithTransactionsInFlight)
{
    RawUdp silent;
    stop();
    const std::size_t handlesBefore = openHandles();
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        start();
        startTransactions(silent, 3);
        std::string datagram;
        ASSERT_TRUE(silent.receive(datagram)); // on the wire before the stop
        stop();
    }
    EXPECT_EQ(openHandles(), handlesBefore);
    start();
}

// A stopping proxy sends its BYEs and CANCELs and shuts the stack down at once: what was queued
// before the shutdown still goes out, what comes after it does not.
TEST_F(StackThreadTest, SendsWhatWasQueuedBeforeTheShutdownAndNothingAfter)
{
    RawUdp silent;
    startTransactions(silent, 1);
    stack->shutdown();
    startTransactions(silent, 1);
    stop();
    std::string datagram;
    ASSERT_TRUE(silent.receive(datagram));
    EXPECT_NE(datagram.find("branch=z9hG4bKflight0"), std::string::npos) << datagram;
    while (silent.receive(datagram, 100)) {
        EXPECT_EQ(datagram.find("flight1"), std::string::npos);
    }
}

TEST_F(StackThreadTest, RebindsToANewPortWhileATransactionIsPending)
{
    RawUdp silent;
    startTransactions(silent, 1);
    std::string datagram;
    ASSERT_TRUE(silent.receive(datagram));
    const unsigned short oldPort = port;

    // As the proxy rebinds: it leaves the old stack first, so no shutdown reaches it.
    stack->unregisterTransactionUser(user);
    stop();
    {
        // The old stack let its port go.
        sipstack::SipStack again;
        EXPECT_NO_THROW(again.addTransport(sipstack::TransportType::UDP, oldPort, "127.0.0.1"));
    }
    start();
    EXPECT_EQ(user.next(0), nullptr);
    RawUdp peer;
    ASSERT_TRUE(peer.sendTo(stackAddress(), requestText("OPTIONS", "sip:bob@127.0.0.1",
                                                        "SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bK-rebound")));
    std::unique_ptr<SipMessage> request = user.nextSip();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->topVia().branch(), "z9hG4bK-rebound");
}

TEST(StackThread, ThreadThatNeverRanHasEndedAndTheStackAnswersOnTheCallersThread)
{
    sipstack::SipStack stack;
    sipstack::StackThread thread(stack);
    EXPECT_FALSE(thread.isRunning());
    EXPECT_TRUE(thread.waitForShutdown(0));
    EXPECT_EQ(stack.dump(), "Transports:\r\nConnections: 0\r\nTransactions: 0");
    EXPECT_FALSE(stack.hasConnection("127.0.0.1", 5060));
}

TEST(StackThread, DeletingARunningThreadEndsIt)
{
    sipstack::SipStack stack;
    {
        sipstack::StackThread thread(stack);
        thread.run();
        EXPECT_TRUE(thread.isRunning());
    }
    EXPECT_EQ(stack.dump(), "Transports:\r\nConnections: 0\r\nTransactions: 0");
}

TEST(StackThread, TheStacksReactorNeverBecomesTheProcessDefault)
{
    Reactor* before = Reactor::instance();
    sipstack::SipStack stack;
    EXPECT_EQ(Reactor::instance(), before);
}

// Turns the stack as the stack thread does, but with passes of a second: only a wake-up ends one
// early. Stopped and joined when it goes.
class LongPassTurner {
public:
    explicit LongPassTurner(sipstack::SipStack& stack)
        : stack_(stack),
          thread_([this] {
              while (!stopping_) {
                  stack_.process(1000);
              }
          })
    {
    }
    ~LongPassTurner()
    {
        stopping_ = true;
        stack_.wake();
        thread_.join();
    }
    LongPassTurner(const LongPassTurner&) = delete;
    LongPassTurner& operator=(const LongPassTurner&) = delete;

private:
    sipstack::SipStack& stack_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A send from another thread ends the stack thread's wait at once, however long its limit, the
// moment between deciding to wait and waiting included. ACKs go out without a transaction, so no
// timer of one shortens the wait: each reaches the peer long before the one-second pass would end.
TEST(StackThread, ASendFromAnotherThreadEndsALongWaitAtOnce)
{
    sipstack::SipStack stack;
    const unsigned short port = stack.addTransport(sipstack::TransportType::UDP, 0, "127.0.0.1")->port();
    LongPassTurner turner(stack);
    RawUdp peer;
    const std::string uri = "sip:bob@127.0.0.1:" + std::to_string(peer.address().hport());
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const std::string branch = "wake" + std::to_string(round);
        const auto began = std::chrono::steady_clock::now();
        stack.send(parsed(requestText("ACK", uri, stackVia(port, branch), "call-" + branch)));
        std::string datagram;
        if (!peer.receive(datagram, 3000)) {
            ADD_FAILURE() << "the ACK never went out";
            break;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
        EXPECT_NE(datagram.find(branch + "\r\n"), std::string::npos) << datagram;
    }
}

// The stack's shutdown ends its thread's wait at once as a send does, wherever the thread is in
// its pass when it is asked (a fresh stack each round, its thread just starting to wait or about
// to): the user is handed the shutdown long before the one-second pass would end.
TEST(StackThread, AShutdownFromAnotherThreadEndsALongWaitAtOnce)
{
    QueueUser user;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        sipstack::SipStack stack;
        stack.registerTransactionUser(user);
        stack.addTransport(sipstack::TransportType::UDP, 0, "127.0.0.1");
        LongPassTurner turner(stack);
        if (round % 2 == 1) {
            std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
        }
        const auto began = std::chrono::steady_clock::now();
        stack.shutdown();
        const std::unique_ptr<Message> last = user.next(3000);
        ASSERT_NE(dynamic_cast<sipstack::ShutdownMessage*>(last.get()), nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
    }
}

// A stack sleeps until its transactions' next timer instead of ticking every 10 ms: with one
// request out (its first retransmission 500 ms later) the passes of 400 ms are a handful, and
// the retransmission still goes out on time.
TEST(StackThread, AStackSleepsUntilItsNextTimer)
{
    QueueUser user;
    sipstack::SipStack stack;
    stack.registerTransactionUser(user);
    const unsigned short port = stack.addTransport(sipstack::TransportType::UDP, 0, "127.0.0.1")->port();
    RawUdp peer;
    const std::string uri = "sip:bob@127.0.0.1:" + std::to_string(peer.address().hport());
    stack.send(parsed(requestText("OPTIONS", uri, stackVia(port, "sleepy"), "call-sleepy")));
    stack.process(0);
    std::string datagram;
    ASSERT_TRUE(peer.receive(datagram, 3000));

    int passes = 0;
    const auto began = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - began < std::chrono::milliseconds(400)) {
        stack.process(1000);
        ++passes;
    }
    EXPECT_LE(passes, 3);
    std::string again;
    bool retransmitted = peer.receive(again, 0);
    for (int pass = 0; pass < 10 && !retransmitted; ++pass) {
        stack.process(1000);
        retransmitted = peer.receive(again, 0);
    }
    ASSERT_TRUE(retransmitted);
    EXPECT_NE(again.find("branch=z9hG4bKsleepy"), std::string::npos) << again;
}

} // namespace
