/*
 * Tests single passes of the event loop through the answer each one returns. A positive answer
 * counts handled events, 0 is a pass that ran out of time, -3 means nothing was registered, and -2
 * marks an idle pass after an interrupt. Real loopback datagrams supply the input, and elapsed
 * time is measured to see whether a pass slept or only polled.
 */
#include "util/Reactor.h"
#include "net/UdpListener.h"
#include "net/UdpSocket.h"
#include "util/ReactorImplementation.h"

#include "net/LoopbackPeer.h"
#include "support/ReactorLoop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

double secondsOf(const std::function<void()>& f)
{
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A UDP socket open on loopback that counts the datagrams it is given.
struct CountingSocket : UdpListener {
    explicit CountingSocket(Reactor& reactor) : socket(this, 0, "", &reactor)
    {
        socket.setLocalAddr(looptest::loopback());
        opened = socket.open(false);
    }
    void onInput(char*, int, const InetAddr&) override { ++datagrams; }
    void onError(std::string, QoxIcmpError) override {}
    void onClosed(std::string) override {}

    UdpSocket socket;
    bool opened = false;
    int datagrams = 0;
};

TEST(ReactorTest, AnIdlePassWithNothingRegisteredSleepsTheMaximum)
{
    Reactor reactor;
    TimeValue maximum(0, 200000);
    int answer = 0;
    double took = secondsOf([&] { answer = reactor.handle_events(&maximum); });
    EXPECT_EQ(answer, -3);
    // The bounds leave slack around the 200 ms maximum: an immediate return fails the lower one,
    // an overlong sleep the upper.
    EXPECT_GT(took, 0.18);
    EXPECT_LT(took, 0.5);
}

TEST(ReactorTest, AnEndlessIdlePassStillReturnsToSeeNewTimers)
{
    Reactor reactor;
    int answer = 0;
    double took = secondsOf([&] { answer = reactor.handle_events(nullptr); });
    EXPECT_EQ(answer, -3);
    EXPECT_LT(took, 2.0);
}

TEST(ReactorTest, TheFirstReactorBecomesTheProcessDefault)
{
    // The default is process-wide, so this test needs every earlier reactor to be gone.
    ASSERT_EQ(Reactor::instance(), nullptr);
    auto first = std::make_unique<Reactor>();
    EXPECT_EQ(Reactor::instance(), first.get());
    {
        Reactor second;
        // Neither creating nor destroying a second reactor may disturb the default held by the
        // first.
        EXPECT_EQ(Reactor::instance(), first.get());
    }
    first.reset();
    EXPECT_EQ(Reactor::instance(), nullptr);
}

TEST(ReactorTest, AZeroMaximumPollsReadyDescriptorsWithoutBlocking)
{
    Reactor reactor;
    looptest::RawUdp peer;
    CountingSocket counter(reactor);
    ASSERT_TRUE(counter.opened);
    TimeValue zero;
    // The registered socket turns the answer for an idle pass from -3 into 0.
    EXPECT_EQ(reactor.handle_events(&zero), 0);
    peer.sendTo(counter.socket.getLocalAddr(), "x");
    // Zero-wait passes until the datagram shows; none of them may block or miscount.
    int answer = 0;
    // Delivery may take longer than one zero-wait pass, so polling repeats, but the deadline ends
    // it if the datagram never arrives.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (answer == 0 && std::chrono::steady_clock::now() < deadline) {
        const auto before = std::chrono::steady_clock::now();
        answer = reactor.handle_events(&zero);
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
    }
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(counter.datagrams, 1);
}

TEST(ReactorTest, InterruptMakesTheNextIdlePassAnswerMinusTwo)
{
    Reactor reactor;
    // The interrupt comes before any pass and must not be lost. It takes two passes to work off:
    // one receives the datagram, the next finds nothing else and answers -2, after which idle
    // passes give 0 again.
    reactor.interrupt();
    TimeValue slice(0, 50000);
    int answers[3];
    for (int& a : answers)
        a = reactor.handle_events(&slice);
    EXPECT_EQ(answers[0], 1); // the wake-up datagram itself
    EXPECT_EQ(answers[1], -2);
    EXPECT_EQ(answers[2], 0);

    std::thread other([&] { reactor.interrupt(); });
    other.join();
    EXPECT_EQ(reactor.handle_events(&slice), 1);
    EXPECT_EQ(reactor.handle_events(&slice), -2);
}

TEST(ReactorTest, ResetUnregistersEverythingButTheWakeUpSocket)
{
    Reactor reactor;
    looptest::RawUdp peer;
    CountingSocket counter(reactor);
    ASSERT_TRUE(counter.opened);
    // Leaves a wake-up pending, so the reset is tried with an interrupt under way.
    reactor.interrupt();
    reactor.reset();
    EXPECT_EQ(reactor.implementation()->asyncManager()->handlerCount(), 0u);

    // The socket itself is still open and the datagram can reach it, but the reactor no longer
    // watches it, so the count stays 0.
    peer.sendTo(counter.socket.getLocalAddr(), "unheard");
    testsupport::runFor(reactor, 0.1);
    EXPECT_EQ(counter.datagrams, 0);

    reactor.interrupt(); // the reactor's own handler registers again
    TimeValue slice(0, 50000);
    EXPECT_EQ(reactor.handle_events(&slice), 1);
    EXPECT_EQ(reactor.handle_events(&slice), -2);
}

} // namespace
