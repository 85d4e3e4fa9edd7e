/*
 * Drives client and accepted TCP connections over real loopback sockets, from connecting through
 * sending, halting and stopping to closing, aborting and deletion inside callbacks. One reactor
 * runs on the test's own thread, so connections make progress only while a test runs it through
 * runUntil, runFor or handle_events. The recorder is the listener for connectors, acceptors and
 * connections alike and keeps what it is told: input, losses, failures and resumptions. The other
 * end is mostly a bare socket that the test reads, closes or resets by hand, which lets it choose
 * when the peer stalls or breaks off.
 */
#include "net/TcpConnection.h"
#include "net/TcpAcceptListener.h"
#include "net/TcpAcceptor.h"
#include "net/TcpConnectListener.h"
#include "net/TcpConnectionImplementation.h"
#include "net/TcpConnectionListener.h"
#include "net/TcpConnector.h"
#include "util/Reactor.h"

#include "net/LoopbackPeer.h"
#include "sdkbase/NoDescriptorLeft.h"
#include "support/ReactorLoop.h"
#include "support/ScriptedTcpPeer.h"
#include "support/StreamRecorder.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using looptest::loopback;
using looptest::RawTcpListener;
using testsupport::runUntil;
using testsupport::ScriptedTcpPeer;

// Retries `holds` every 5 ms until it answers true or two seconds have passed.
bool eventually(const std::function<bool()>& holds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!holds()) {
        // The clock is looked at only after a failed try, so the condition gets at least one try,
        // and another after the last sleep.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The descriptors this process holds.
int openDescriptors()
{
    // The directory being walked is itself open and counts as one more descriptor. That cancels
    // out as long as two results are compared with each other.
    int count = 0;
    std::error_code ignored;
    // The error code form does not throw: if the directory cannot be opened the iterator equals
    // the end at once and the answer is 0.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ignored);
         it != std::filesystem::directory_iterator(); it.increment(ignored))
        ++count;
    return count;
}

// Everything sent on fd is acknowledged, so on loopback it waits in the other end's buffer.
bool deliveredAll(int fd)
{
    return eventually([fd] {
        // Starts at -1 so that a value the call never filled in is not taken for an empty queue.
        int unacknowledged = -1;
        return ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
    });
}

// Gives each test a reactor, a recorder and an ignored SIGPIPE, so a write to a closed peer comes
// back as an error and does not end the process.
class TcpConnectionTest : public ::testing::Test {
protected:
    // Peers here close while connections write; the engine subscribes to SIGPIPE, tests ignore it.
    void SetUp() override { previousPipe_ = signal(SIGPIPE, SIG_IGN); }
    void TearDown() override
    {
        // Must come before the reactor's last run: letting go of a connection can leave work that
        // only the reactor finishes.
        client.releaseAll();
        testsupport::runFor(reactor, 0.05); // lets purges and deferred releases finish
        signal(SIGPIPE, previousPipe_);
    }

    // Connects a connector of ours to a plain listener; answers the peer's handle.
    int connectToRawPeer(RawTcpListener& listener, int sendBufferSize = 0)
    {
        // A function that returns a value cannot use ASSERT, so a failure is only noted here;
        // callers check the handle before they go on.
        EXPECT_TRUE(client.open(listener.address(), &reactor, sendBufferSize));
        EXPECT_TRUE(runUntil(reactor, [&] { return client.connection != nullptr; }));
        // Accepting this late is fine: the kernel completes the handshake for a listening socket
        // by itself, so the connector succeeds before anyone accepts.
        return listener.accept();
    }

    // Declared before the recorder so that it is destroyed after it: what the recorder still holds
    // may refer to the reactor.
    Reactor reactor;
    testsupport::TcpRecorder client;
    sighandler_t previousPipe_ = SIG_DFL;
};

TEST_F(TcpConnectionTest, ConnectorHandsOverAConnectionNamedAfterItsPeer)
{
    testsupport::TraceCapture capture("TCP", "INFO");
    ScriptedTcpPeer peer({ScriptedTcpPeer::expect("ping"), ScriptedTcpPeer::reply("pong"), ScriptedTcpPeer::close()});
    const InetAddr address = loopback(static_cast<unsigned short>(peer.port()));
    ASSERT_TRUE(client.open(address, &reactor));
    ASSERT_TRUE(runUntil(reactor, [&] { return client.connection != nullptr; }));
    // By the time the connection is handed over the recorder no longer holds the connector.
    EXPECT_EQ(client.connector, nullptr);
    EXPECT_EQ(client.connection->getRemoteAddr(), address);
    std::string id =
        address.get_host_addr_port() + "/" + std::to_string(client.connection->implementation()->getLocalPort());
    EXPECT_TRUE(capture.contains(id + ": Successful Connect")) << id;
    // An empty send succeeds and puts nothing on the wire; the peer's first step still sees
    // "ping".
    EXPECT_TRUE(client.connection->send("", 0));

    ASSERT_TRUE(client.connection->send("ping", 4));
    // The loss comes from the peer's close, which follows its reply in the stream, so "pong" has
    // been read by then and needs no wait of its own.
    ASSERT_TRUE(runUntil(reactor, [&] { return client.losses.size() == 1; })) << peer.report();
    EXPECT_EQ(peer.report(), "");
    EXPECT_EQ(client.input, "pong");
}

TEST_F(TcpConnectionTest, RefusedPortEndsInOneFailureOrAFalseOpen)
{
    testsupport::TraceCapture capture("TCP", "WARNING");
    InetAddr closed;
    {
        // Takes a port and gives it back at the end of the block, which leaves an address where
        // nobody listens.
        RawTcpListener gone;
        closed = gone.address();
    }
    if (!client.open(closed, &reactor)) {
        delete client.connector; // refused by the connect call itself: nothing follows
        // Leaves no pointer to the deleted connector for the fixture's clean-up.
        client.connector = nullptr;
        testsupport::runFor(reactor, 0.1);
        EXPECT_EQ(client.connectFailures, 0);
        return;
    }
    ASSERT_TRUE(runUntil(reactor, [&] { return client.connectFailures == 1; }));
    EXPECT_TRUE(capture.contains("Could not complete connection (" + std::to_string(ECONNREFUSED) + ")"));
    // Leaves time for a second report, which would be an error.
    testsupport::runFor(reactor, 0.1);
    EXPECT_EQ(client.connectFailures, 1);
    EXPECT_EQ(client.connection, nullptr);
}

TEST_F(TcpConnectionTest, ConnectTimesOutAgainstAListenerThatDropsSyns)
{
    testsupport::TraceCapture capture("TCP", "WARNING");
    // A full accept queue makes the kernel drop further connection requests unanswered.
    RawTcpListener full(0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        // A connect that finds the queue full stays pending; in blocking mode it would hold up the
        // test.
        looptest::setNonBlocking(fd);
        ::connect(fd, full.address().saddr(), InetAddr::s_addr_size());
        fillers.push_back(fd);
    }
    // Lets the fillers' handshakes settle, so the queue is full before the connection under test
    // asks.
    usleep(100000);
    ASSERT_TRUE(client.open(full.address(), &reactor, 0, 0)); // 0 waits one second
    auto start = std::chrono::steady_clock::now();
    // Also stops on a connection, so the wrong outcome fails at once and not after five seconds.
    ASSERT_TRUE(runUntil(
        reactor, [&] { return client.connectFailures == 1 || client.connection; }, 5));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(client.connection, nullptr);
    EXPECT_TRUE(capture.contains("Connect timed out"));
    // The -1 stands where a refused connect has its errno: no error came from the socket, the time
    // simply ran out.
    EXPECT_TRUE(capture.contains("Could not complete connection (-1)"));
    // The clock starts after open, when the one-second limit is already running, so the lower
    // bound stays a little under a second.
    EXPECT_GT(waited, 0.8);
    EXPECT_LT(waited, 2.5);
    for (int fd : fillers)
        close(fd);
}

TEST_F(TcpConnectionTest, AcceptedConnectionStaysSilentUntilStarted)
{
    TcpAcceptor acceptor(&client, "acceptor", &reactor, 5);
    ASSERT_TRUE(acceptor.open(loopback(), 0, false));
    EXPECT_TRUE(acceptor.isOpen());
    // The address really bound, with the port that clients have to use.
    InetAddr bound = acceptor.get_localaddr();
    ASSERT_NE(bound.hport(), 0);

    int peer = looptest::rawConnect(bound);
    ASSERT_GE(peer, 0);
    ::send(peer, "early bytes", 11, 0);
    ASSERT_TRUE(runUntil(reactor, [&] { return client.accepted.size() == 1; }));
    TcpConnection* c = client.accepted[0];
    // The listener is set before start, since waiting input is delivered from then on.
    c->setListener(&client);
    testsupport::runFor(reactor, 0.1);
    // The bytes were sent before the accept and the reactor has run since, yet none were
    // delivered; they wait until start.
    EXPECT_EQ(client.inputCalls, 0);
    c->start();
    ASSERT_TRUE(runUntil(reactor, [&] { return client.input == "early bytes"; }));
    // Compares both views of one connection: our remote address is the raw peer's local one.
    EXPECT_EQ(c->getRemoteAddr(), looptest::localAddressOf(peer));
    close(peer);
    ASSERT_TRUE(runUntil(reactor, [&] { return client.losses.size() == 1; }));
}

TEST_F(TcpConnectionTest, ConnectorAndAcceptorMeet)
{
    TcpAcceptor acceptor(&client, "acceptor", &reactor);
    ASSERT_TRUE(acceptor.open(loopback(), 0, true));
    // Starts the accepted side inside the accept callback. Both ends report to the same recorder,
    // but data flows one way only, so its input is what the accepted end received.
    client.whenAccepted = [&](TcpConnection* c) {
        c->setListener(&client);
        c->start();
    };
    ASSERT_TRUE(client.open(acceptor.get_localaddr(), &reactor));
    // The two ends may report in either order, so both are awaited.
    ASSERT_TRUE(runUntil(reactor, [&] { return client.connection && client.accepted.size() == 1; }));
    ASSERT_TRUE(client.connection->send("across", 6));
    ASSERT_TRUE(runUntil(reactor, [&] { return client.input == "across"; }));
    acceptor.close();
    EXPECT_FALSE(acceptor.isOpen());
    EXPECT_FALSE(acceptor.open(loopback(), 0, false)) << "an acceptor is used once";
}

TEST_F(TcpConnectionTest, APeerThatStopsReadingHaltsThenEveryByteArrivesInOrder)
{
    RawTcpListener listener(8, 8192);
    // A small send buffer on our side and a peer that does not read: the 4 MiB cannot all fit in
    // the kernel.
    int peer = connectToRawPeer(listener, 4096);
    ASSERT_GE(peer, 0);

    const size_t total = 4 * 1024 * 1024;
    const std::string data = looptest::pattern(total);
    size_t offered = 0;
    bool halted = false;
    // Send in large pieces until the connection halts; the unsent rest of a piece is kept.
    while (offered < total && !halted) {
        size_t piece = std::min<size_t>(256 * 1024, total - offered);
        // False here means halted, not refused: the connection has taken the whole piece and keeps
        // what it could not write. That is why offered grows by the full piece either way; sending
        // the rest again would duplicate bytes.
        halted = !client.connection->send(data.data() + offered, static_cast<int>(piece));
        offered += piece;
    }
    ASSERT_TRUE(halted) << "the peer's buffers took everything";
    // A second send while halted is false in the other sense: none of it is taken. Had it been,
    // "refused" would turn up in the middle of the data compared below.
    EXPECT_FALSE(client.connection->send("refused", 7)) << "nothing is taken while halted";

    std::string got;
    // Serves as the wait condition and does the work as well: each call empties the peer's buffer,
    // which makes room for the connection to write its remainder, and offers more once it has
    // resumed.
    auto keepSending = [&] {
        looptest::drain(peer, got);
        while (client.resumed > 0 && offered < total) {
            size_t piece = std::min<size_t>(256 * 1024, total - offered);
            bool all = client.connection->send(data.data() + offered, static_cast<int>(piece));
            offered += piece;
            if (!all) {
                // Halted again, with this piece kept. Clearing the count makes the next send wait
                // for a new resumption.
                client.resumed = 0;
                break;
            }
        }
        return got.size() == total;
    };
    ASSERT_TRUE(runUntil(reactor, keepSending, 20)) << "received " << got.size() << " of " << total;
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of data.
    EXPECT_TRUE(got == data) << "bytes lost or out of order";
    EXPECT_TRUE(client.losses.empty());
    close(peer);
}

TEST_F(TcpConnectionTest, LettingGoOfAConnectionWithARemainderWritesItFirst)
{
    // Deleted at once, or closed first (which starts the purge) and deleted before it ends.
    for (bool closeFirst : {false, true}) {
        SCOPED_TRACE(closeFirst ? "close, then delete" : "delete");
        RawTcpListener listener(8, 8192);
        int peer = connectToRawPeer(listener, 4096);
        ASSERT_GE(peer, 0);
        const std::string data = looptest::pattern(3 * 1024 * 1024);
        // False confirms that a remainder is kept; without one the test would show nothing.
        ASSERT_FALSE(client.connection->send(data.data(), static_cast<int>(data.size())));
        if (closeFirst)
            client.connection->close();
        // The connection object goes while most of the data is unwritten, so the rest has to be
        // written by the reactor runs below.
        client.release();

        std::string got;
        bool open = true;
        ASSERT_TRUE(runUntil(
            reactor,
            [&] {
                // drain answers false once the stream has ended, so the comparison below sees what
                // arrived up to the close.
                open = looptest::drain(peer, got);
                return !open;
            },
            20));
        EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes arrived";
        close(peer);
    }
}

// Abort gives the socket back at once whatever the peer has not taken: a kept remainder, also one
// a close has started to purge, is dropped and the peer reset. With nothing kept it is an orderly
// close and the peer reads everything.
TEST_F(TcpConnectionTest, AbortDropsWhatThePeerHasNotTaken)
{
    struct Case {
        const char* name;
        size_t bytes;
        bool closeFirst;
    };
    // The sizes choose the state: 1000 bytes fit into the socket's buffers and leave nothing kept,
    // 3 MiB leave a remainder. The last case closes first, so the abort meets a purge already
    // under way.
    for (const Case& c : {Case{"nothing kept", 1000, false}, Case{"halted", 3 * 1024 * 1024, false},
                          Case{"purging", 3 * 1024 * 1024, true}}) {
        SCOPED_TRACE(c.name);
        RawTcpListener listener(8, 8192);
        int peer = connectToRawPeer(listener, 4096);
        ASSERT_GE(peer, 0);
        const std::string data = looptest::pattern(c.bytes);
        const bool kept = !client.connection->send(data.data(), static_cast<int>(data.size()));
        // Checks the set-up itself: each case must really be in the state it is named after.
        ASSERT_EQ(kept, c.bytes > 1000);
        if (c.closeFirst) {
            client.connection->close();
            ASSERT_EQ(client.connection->implementation()->state(), TcpConnectionImplementation::PURGING);
        }
        // Taken before the abort, with the listener, the peer's handle and our socket open;
        // afterwards exactly our socket must be missing.
        const int open = openDescriptors();
        client.connection->abort();
        // The state changes within the call, before the reactor runs again.
        EXPECT_EQ(client.connection->implementation()->state(), TcpConnectionImplementation::IDLE);
        client.release();
        // The peer has read nothing yet, so the descriptor must come back without waiting for it.
        EXPECT_TRUE(runUntil(
            reactor, [&] { return openDescriptors() == open - 1; }, 2));

        std::string got;
        int ended = 0; // 0 for an orderly close
        ASSERT_TRUE(eventually([&] {
            // Cleared before each drain, because the end of a stream does not set errno: it stays
            // 0 after an orderly close and holds ECONNRESET after a reset.
            errno = 0;
            const bool stillOpen = looptest::drain(peer, got);
            ended = errno;
            return !stillOpen;
        }));
        if (kept) {
            EXPECT_LT(got.size(), data.size());
            EXPECT_EQ(ended, ECONNRESET) << "the peer was not reset";
        } else {
            EXPECT_TRUE(got == data);
            EXPECT_EQ(ended, 0) << "no orderly close";
        }
        close(peer);
    }
}

TEST_F(TcpConnectionTest, ABurstArrivesInSeveralChunksAndStopEndsIt)
{
    RawTcpListener listener;
    int peer = connectToRawPeer(listener);
    ASSERT_GE(peer, 0);
    // The burst is 3 * 3900 + 100 = 11800 bytes, which arrives as three chunks of 3900 and one of
    // 100: the four input calls expected below.
    const std::string burst = looptest::pattern(3900 * 3 + 100);
    ASSERT_EQ(::send(peer, burst.data(), burst.size(), 0), static_cast<ssize_t>(burst.size()));
    // The whole burst must be waiting before the single pass below, or the number of chunks would
    // depend on timing.
    ASSERT_TRUE(deliveredAll(peer));
    TimeValue zero;
    // One pass that does not wait: all four chunks must come out of it.
    reactor.handle_events(&zero);
    EXPECT_EQ(client.input, burst);
    EXPECT_EQ(client.inputCalls, 4);

    // Stops inside the first chunk of the second burst, so the count goes from 4 to 5 and the
    // other chunks stay unread in the socket.
    client.whenInput = [](TcpConnection* c) { c->stop(); };
    ::send(peer, burst.data(), burst.size(), 0);
    ASSERT_TRUE(deliveredAll(peer));
    reactor.handle_events(&zero);
    EXPECT_EQ(client.inputCalls, 5);
    // The unread bytes keep the socket ready; running on shows that a stopped connection is not
    // called for them.
    testsupport::runFor(reactor, 0.1);
    EXPECT_EQ(client.inputCalls, 5);
    // Removed before the restart, or the connection would stop again at its next chunk.
    client.whenInput = nullptr;
    client.connection->start();
    ASSERT_TRUE(runUntil(reactor, [&] { return client.input.size() == 2 * burst.size(); }));
    // Stopping loses nothing: the second burst continues after its first chunk, 23600 bytes in
    // total.
    EXPECT_EQ(client.input, burst + burst);
    close(peer);
}

TEST_F(TcpConnectionTest, DeletedInsideItsOwnInputAndLossCallbacks)
{
    RawTcpListener listener;
    int peer = connectToRawPeer(listener);
    ASSERT_GE(peer, 0);
    client.whenInput = [&](TcpConnection* c) { client.release(c); };
    // At 3900 bytes a chunk this is more than five chunks, so a read loop that went on after the
    // deletion would show up as further calls.
    const std::string burst = looptest::pattern(20000);
    ::send(peer, burst.data(), burst.size(), 0);
    ASSERT_TRUE(runUntil(reactor, [&] { return client.inputCalls == 1; }));
    testsupport::runFor(reactor, 0.1);
    EXPECT_EQ(client.inputCalls, 1);
    close(peer);

    int second = connectToRawPeer(listener);
    ASSERT_GE(second, 0);
    client.releaseOnLoss = true;
    // An orderly close with no data: the loss is the only callback, and the recorder deletes the
    // connection inside it.
    close(second);
    ASSERT_TRUE(runUntil(reactor, [&] { return client.losses.size() == 1; }));
    testsupport::runFor(reactor, 0.1);
    EXPECT_EQ(client.losses.size(), 1u);

    // A send error is reported from a later pass, outside the reactor's walk.
    int third = connectToRawPeer(listener);
    ASSERT_GE(third, 0);
    looptest::resetAndClose(third);
    // Sends succeed until the reset has arrived.
    ASSERT_TRUE(eventually([&] { return client.connection == nullptr || !client.connection->send("data", 4); }));
    // The count covers the whole test: one loss from the second connection and one from the third.
    // The first was deleted in its input callback and reports none.
    ASSERT_TRUE(runUntil(reactor, [&] { return client.losses.size() == 2; }));
    testsupport::runFor(reactor, 0.1);
    EXPECT_EQ(client.losses.size(), 2u);
    EXPECT_EQ(client.connection, nullptr);
}

TEST_F(TcpConnectionTest, AcceptorAndConnectorDeletedInsideTheirOwnCallbacks)
{
    auto* acceptor = new TcpAcceptor(&client, "self-deleting", &reactor);
    ASSERT_TRUE(acceptor->open(loopback(), 0, false));
    // The acceptor is deleted while its own accept callback is still running, so it must not touch
    // its members once the callback returns.
    client.whenAccepted = [&](TcpConnection*) { delete acceptor; };
    int peer = looptest::rawConnect(acceptor->get_localaddr());
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(runUntil(reactor, [&] { return client.accepted.size() == 1; }));
    // Further passes would call the deleted acceptor if it were still registered with the reactor.
    testsupport::runFor(reactor, 0.05);
    close(peer);

    InetAddr closed;
    {
        RawTcpListener gone;
        closed = gone.address();
    }
    if (client.open(closed, &reactor)) { // the recorder deletes the connector in its failure report
        ASSERT_TRUE(runUntil(reactor, [&] { return client.connectFailures == 1; }));
    }
}

TEST_F(TcpConnectionTest, ASendErrorTakesTheConnectionDownWithALossReport)
{
    testsupport::TraceCapture capture("TCP", "SEVERE");

    RawTcpListener listener;
    int peer = connectToRawPeer(listener);
    ASSERT_GE(peer, 0);
    // A reset, not an orderly close: after a plain close the first sends could still succeed.
    looptest::resetAndClose(peer);
    // Sends succeed until the reset has arrived.
    ASSERT_TRUE(eventually([&] { return !client.connection->send("data", 4); }));
    EXPECT_TRUE(capture.contains("Failed to send ("));
    // The failed send only answers false; the loss is reported when the reactor runs again.
    ASSERT_TRUE(runUntil(
        reactor, [&] { return client.losses.size() == 1; }, 2));
    // The recorder has kept the lost connection, so it can still be called. It refuses the send as
    // if it were halted, and the log line says so.
    EXPECT_FALSE(client.connection->send("more", 4));
    EXPECT_TRUE(capture.contains("API ERROR: Not allowed to call send() when halted"));
}

// Its own suite: the stage without AddressSanitizer runs it, where a process may use up its
// descriptors (the sanitizer's checks need free ones).
class TcpConnectorShortageTest : public TcpConnectionTest {};

// With no descriptor left the connector has no socket: open answers false with EMFILE in errno
// and a line that says so, and neither the connect nor the deletion calls on descriptor -1 (which
// would log "Bad file descriptor" in place of the cause).
TEST_F(TcpConnectorShortageTest, AConnectorWithoutADescriptorSaysSoAndTouchesNoSocket)
{
    if (NoDescriptorLeft::sanitizerNeedsDescriptors())
        GTEST_SKIP() << "the sanitizer's checks need free descriptors";
    // Captures widely, because two of the checks below are about lines that must not appear.
    testsupport::TraceCapture capture("ALL", "DEBUG");
    // Opened before the shortage begins, as it needs a descriptor of its own.
    RawTcpListener listener;
    bool opened = true;
    int err = 0;
    {
        NoDescriptorLeft shortage;
        auto* connector = new TcpConnector(&client, "short", &reactor);
        opened = connector->open(listener.address(), 0, false, 1);
        // Read before the deletion, whose own calls could overwrite errno.
        err = errno;
        // Still inside the shortage, so the connector is also deleted without ever having had a
        // socket.
        delete connector;
    }
    // The results were kept in variables and are checked here, when descriptors are free again.
    EXPECT_FALSE(opened);
    EXPECT_EQ(err, EMFILE) << std::strerror(err);
    EXPECT_TRUE(capture.contains(std::string("No socket to connect with: ") + std::strerror(EMFILE)));
    EXPECT_FALSE(capture.contains(std::strerror(EBADF)));
    EXPECT_FALSE(capture.contains("Shutdown failed"));
    testsupport::runFor(reactor, 0.05);
    // The false from open is the whole answer: no failure report follows it.
    EXPECT_EQ(client.connectFailures, 0);
    // Shows from the other end that no connection was attempted.
    EXPECT_EQ(listener.accept(50), -1);
}

} // namespace
