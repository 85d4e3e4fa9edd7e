// The reconnecting TCP client over plain TCP, against plain sockets on loopback.
#include "tunnel/base/TcpClient.h"

#include "sdk/core/ConnectError.h"
#include "util/Reactor.h"

#include "net/LoopbackPeer.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"
#include "tunnel/base/LoopbackPorts.h"
#include "tunnel/base/TcpClientRecorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using looptest::RawTcpListener;
using testsupport::runFor;
using testsupport::runUntil;
using tunneltest::closedPort;
using tunneltest::TcpClientRecorder;

// Runs a client, its recording owner and the reactor in one thread. The client starts connecting
// in its constructor, but its reports of success or failure arrive only while a test runs the
// reactor, so tests create, act, then run the loop and compare owner.events.
class TcpClientTest : public ::testing::Test {
protected:
    // Writing to a connection the peer has reset raises SIGPIPE, which by default would end the
    // whole test process instead of making the send fail.
    void SetUp() override { previousPipe_ = signal(SIGPIPE, SIG_IGN); }
    void TearDown() override
    {
        // The client goes first, while the owner it points to and the reactor still exist. The
        // short run then lets pending reactor work finish before the signal handler is put back.
        client.reset();
        runFor(reactor, 0.02);
        signal(SIGPIPE, previousPipe_);
    }

    void create(int port, bool reconnect, const std::string& address = "127.0.0.1")
    {
        client = std::make_unique<TcpClient>("ext", &owner, address, port, reconnect, 2, -1, false, false, false,
                                             NO_ENCRYPTION);
    }

    // A client up on a connection to the listener; answers the peer's handle.
    int connectUp(RawTcpListener& listener)
    {
        create(listener.address().hport(), false);
        // Waits for any first event, not just "up", so a failed connection shows by name in the
        // next check. These are EXPECT checks because ASSERT cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(runUntil(reactor, [&] { return !owner.events.empty(); }));
        EXPECT_EQ(owner.events, std::vector<std::string>{"up"});
        return listener.accept();
    }

    // Members are destroyed in reverse order, so the client would go before the owner and the
    // reactor. Keep them in this order.
    Reactor reactor;
    TcpClientRecorder owner;
    std::unique_ptr<TcpClient> client;
    sighandler_t previousPipe_ = SIG_DFL;
};

TEST_F(TcpClientTest, AStartAskedForBeforeTheConnectionAppliesOnceItIsUp)
{
    for (bool startEarly : {true, false}) {
        RawTcpListener listener;
        // Assigning in place clears the records but keeps the address, which is what the client
        // holds. The previous client must already be gone.
        owner = TcpClientRecorder();
        create(listener.address().hport(), false);
        if (startEarly) {
            // The answer is false, yet the request is kept: this round never calls start() again
            // and still receives "hello".
            EXPECT_FALSE(client->start()) << "no connection yet";
        }
        // The reactor has not run since the client was created, so "hello" is sent before the
        // client learns that it is connected.
        const int peer = listener.accept();
        ASSERT_EQ(send(peer, "hello", 5, 0), 5);
        ASSERT_TRUE(runUntil(reactor, [&] { return client->isConnected(); }));
        EXPECT_EQ(client->getRemotePort(), listener.address().hport());
        EXPECT_EQ(client->getRemoteAddress(), "127.0.0.1");
        if (!startEarly) {
            runFor(reactor, 0.1);
            EXPECT_EQ(owner.input, "") << "read before any start()";
            EXPECT_TRUE(client->start());
        }
        ASSERT_TRUE(runUntil(reactor, [&] { return owner.input == "hello"; })) << startEarly;
        ::close(peer);
        client.reset();
    }
}

TEST_F(TcpClientTest, ASendWithoutConnectionIsCongestion)
{
    RawTcpListener listener;
    create(listener.address().hport(), false);
    EXPECT_FALSE(client->send("x", 1));
    // The reactor never ran, so the report was made inside send() itself.
    EXPECT_EQ(owner.events, std::vector<std::string>{"congested"});
}

// The failure notice belongs to the client: it comes after the constructor, and never once the
// client has been closed or deleted.
TEST_F(TcpClientTest, AFailureIsReportedAfterTheConstructorAndNeverOnceTheClientIsGone)
{
    enum class End { KEEP, CLOSE, DELETE };
    struct Case {
        const char* name;
        int port; // 0 is refused at once; a closed port fails later
        End end;
    };
    const int closed = closedPort();
    for (const Case& c : {Case{"refused at once", 0, End::KEEP}, Case{"refused at once, closed", 0, End::CLOSE},
                          Case{"refused at once, deleted", 0, End::DELETE}, Case{"fails later", closed, End::KEEP},
                          Case{"fails later, deleted", closed, End::DELETE}}) {
        owner = TcpClientRecorder();
        create(c.port, false);
        // The client pointer is assigned only after the constructor returns, so an owner called
        // from inside it would not find the new client there.
        EXPECT_TRUE(owner.events.empty()) << c.name << ": reported inside the constructor";
        if (c.end == End::CLOSE)
            client->close();
        if (c.end == End::DELETE)
            client.reset();
        // A fixed time, because the closed and deleted cases have no event to wait for.
        runFor(reactor, 0.2);
        const std::vector<std::string> expected =
            c.end == End::KEEP ? std::vector<std::string>{"failed"} : std::vector<std::string>{};
        EXPECT_EQ(owner.events, expected) << c.name;
        if (c.end == End::KEEP) {
            EXPECT_EQ(owner.errors, std::vector<ConnectError*>{ConnectError::TCP_CONN_FAILED}) << c.name;
        }
        client.reset();
    }
}

TEST_F(TcpClientTest, AClientThatReconnectsReportsOneFailureThenOnlyTriesAgain)
{
    // The owner hears nothing of later attempts, so they are counted in the trace, which must be
    // capturing before the client exists.
    testsupport::TraceCapture trace("TCP", "INFO");
    auto retries = [&trace] {
        int n = 0;
        for (const std::string& line : trace.lines())
            n += line.find("Try to reconnect again") != std::string::npos ? 1 : 0;
        return n;
    };
    const auto began = std::chrono::steady_clock::now();
    create(closedPort(), true);
    ASSERT_TRUE(runUntil(reactor, [&] { return retries() >= 2; }));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    // Two retries one second apart take about 2 s; 1.9 leaves a little room for timer inaccuracy.
    EXPECT_GE(took.count(), 1.9) << "tries again sooner than once a second";
    runFor(reactor, 0.1);
    EXPECT_EQ(owner.events, std::vector<std::string>{"failed"});
}

// A loss found by a send after the peer reset the connection: reading is paused either way.
TEST_F(TcpClientTest, AStoppedClientDoesNotReportALoss)
{
    for (bool stopped : {true, false}) {
        RawTcpListener listener;
        owner = TcpClientRecorder();
        const int peer = connectUp(listener);
        if (stopped)
            client->stop();
        EXPECT_EQ(client->isConnected(), !stopped);
        looptest::resetAndClose(peer);
        runFor(reactor, 0.05);
        // The first sends may still be accepted, so it repeats until one is refused. That refusal
        // reports "congested" in both rounds; only the client that was not stopped adds "down".
        while (client->send("x", 1))
            runFor(reactor, 0.01);
        runFor(reactor, 0.2);
        const std::vector<std::string> expected =
            stopped ? std::vector<std::string>{"up", "congested"} : std::vector<std::string>{"up", "congested", "down"};
        EXPECT_EQ(owner.events, expected) << stopped;
        client.reset();
    }
}

TEST_F(TcpClientTest, TheOwnerMayDeleteTheClientInsideAnyReport)
{
    struct Case {
        const char* report;
        bool listen;
        const char* peerSends; // then the peer closes
    };
    for (const Case& c : {Case{"failed", false, ""}, Case{"input", true, "data"}, Case{"down", true, ""}}) {
        RawTcpListener listener;
        owner = TcpClientRecorder();
        // Deletes the client while its own code is still on the call stack, so the client must not
        // touch its members after such a report returns.
        owner.whenEvent = [&](const std::string& event) {
            if (event == c.report)
                client.reset();
        };
        client = std::make_unique<TcpClient>("ext", &owner, "127.0.0.1",
                                             c.listen ? listener.address().hport() : closedPort(), true, 2, -1, false,
                                             false, false, NO_ENCRYPTION);
        if (c.listen) {
            // Asked for early so that the client reads once connected; it needs this to notice the
            // data or the close.
            EXPECT_FALSE(client->start());
            const int peer = listener.accept();
            ASSERT_EQ(send(peer, c.peerSends, strlen(c.peerSends), 0), static_cast<ssize_t>(strlen(c.peerSends)));
            ::close(peer);
        }
        ASSERT_TRUE(runUntil(reactor, [&] { return client == nullptr; })) << c.report;
        runFor(reactor, 1.2); // past a reconnect the deleted client must not make
        // The report that deleted the client must stay the last one; anything after it would have
        // come from a deleted object.
        EXPECT_EQ(owner.events.back(), c.report);
    }
}

} // namespace
