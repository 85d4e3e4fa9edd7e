// The plain TCP road of a tunnel connection: the connector and the raw connection it hands over,
// against plain sockets on loopback.
#include "net/TcpConnection.h"
#include "sdk/core/ConnectError.h"
#include "tunnel/base/NetConn.h"
#include "tunnel/base/RawConnRecorder.h"
#include "tunnel/base/TunnelSender.h"
#include "util/Reactor.h"

#include "net/LoopbackPeer.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"
#include "tunnel/base/LoopbackPorts.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

using looptest::RawTcpListener;
using testsupport::runFor;
using testsupport::runUntil;
using tunneltest::closedPort;
using tunneltest::RawConnRecorder;

// Runs the plain TCP connection against real loopback sockets: a connector makes the connect and
// hands the finished connection to a recorder, which notes each report as a word. Connect results
// arrive from the reactor and input only after start(), so the tests run the reactor before they
// look. Several tests drop the connector or the connection from inside its own report, which the
// code must survive. The port read here from the peer's socket is compared with the connection's
// local port.
int peerPortOf(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

class MyTcpConnectionTest : public ::testing::Test {
protected:
    // Peers here close while connections write; the engine ignores SIGPIPE, tests do it here.
    void SetUp() override { previousPipe_ = signal(SIGPIPE, SIG_IGN); }
    void TearDown() override
    {
        // A test's own recorder and listeners are gone by now, but the reactor is still alive and
        // can carry out what they left to it. SIGPIPE stays ignored until that is done.
        runFor(reactor, 0.02); // deferred releases
        signal(SIGPIPE, previousPipe_);
    }

    // Connects `user` to the listener; answers the peer's handle.
    int connectUp(RawConnRecorder& user, RawTcpListener& listener, int sendBufferSize = -1)
    {
        // The fatal ASSERT macros work only in functions that return void, so a failure is noted
        // here and the test runs on.
        EXPECT_TRUE(
            user.connect(NetConn::createTcp("control"), listener.address().hport(), "127.0.0.1", sendBufferSize));
        EXPECT_TRUE(runUntil(reactor, [&] { return user.connection != nullptr; }));
        return listener.accept();
    }

    Reactor reactor;
    sighandler_t previousPipe_ = SIG_DFL;
};

TEST_F(MyTcpConnectionTest, HandsOverAConnectionThatCarriesBytesBothWaysUnchanged)
{
    RawTcpListener listener;
    RawConnRecorder user;
    bool insideConnect = true;
    user.whenUp = [&] {
        EXPECT_FALSE(insideConnect) << "reported from inside connect";
        user.connector.reset(); // the connector may go inside its own report
    };
    ASSERT_TRUE(user.connect(NetConn::createTcp("control"), listener.address().hport()));
    // Cleared only after connect() has returned, so a report made during the call would still have
    // found it true.
    insideConnect = false;
    ASSERT_TRUE(runUntil(reactor, [&] { return user.connection != nullptr; }));
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);

    TunnelConnection& connection = *user.connection;
    EXPECT_NE(connection.getTcp(), nullptr);
    EXPECT_EQ(connection.getSsl(), nullptr);
    EXPECT_EQ(connection.getLocalPort(), peerPortOf(peer));
    // The raw connection writes what it is given: a length prefix is the layers' business.
    for (bool lengthBytesSet : {false, true})
        EXPECT_TRUE(connection.getSender()->sendToConn("\x00\x03"
                                                       "abc",
                                                       5, lengthBytesSet))
            << lengthBytesSet;
    std::string atPeer;
    // TCP keeps no message bounds, so the wait is for the total: two sends of five bytes. The same
    // five bytes must arrive twice, whichever way the flag was set.
    ASSERT_TRUE(runUntil(reactor, [&] {
        looptest::drain(peer, atPeer);
        return atPeer.size() >= 10;
    }));
    EXPECT_EQ(atPeer, std::string("\x00\x03"
                                  "abc\x00\x03"
                                  "abc",
                                  10));

    // Sent before start(): the bytes must be neither delivered early nor lost, since the layer
    // that will read them may not be in place yet.
    ASSERT_EQ(send(peer, "answer", 6, 0), 6);
    runFor(reactor, 0.1);
    EXPECT_EQ(user.input, "") << "delivered before start()";
    connection.start();
    ASSERT_TRUE(runUntil(reactor, [&] { return user.input == "answer"; }));
    EXPECT_EQ(user.events, std::vector<std::string>{"up"});
    ::close(peer);
}

TEST_F(MyTcpConnectionTest, StartHandshakeAnswersOkBeforeItReturns)
{
    RawTcpListener listener;
    RawConnRecorder user;
    const int peer = connectUp(user, listener);
    // Plain TCP has nothing to negotiate, so the answer comes without a run of the reactor.
    // Callers have to be ready for it before this call returns.
    user.connection->startHandshake(&user);
    EXPECT_EQ(user.events, (std::vector<std::string>{"up", "handshakeOk"}));
    ::close(peer);
}

TEST_F(MyTcpConnectionTest, AConnectThatCannotStartReportsNothing)
{
    struct Case {
        const char* host;
        int port;
    };
    // Nobody listens on this port, so a connect that did start would be refused and leave a "down"
    // in the events. 65536 is one beyond the largest port and would become 0 if cut to sixteen
    // bits.
    const int port = closedPort();
    // An unspecified address would reach this machine instead of the host asked for.
    for (const Case& c : {Case{"", port}, Case{"127.0.0.1", 0}, Case{"127.0.0.1", 65536}, Case{"0.0.0.0", port}}) {
        RawConnRecorder user;
        EXPECT_FALSE(user.connect(NetConn::createTcp("control"), c.port, c.host)) << c.host << ":" << c.port;
        runFor(reactor, 0.05);
        EXPECT_TRUE(user.events.empty()) << c.host << ":" << c.port;
    }
}

TEST_F(MyTcpConnectionTest, AFailedConnectIsReportedLaterAndTheConnectorMayGoInsideTheReport)
{
    RawConnRecorder user;
    user.whenDown = [&] { user.connector.reset(); };
    ASSERT_TRUE(user.connect(NetConn::createTcp("control"), closedPort()));
    // Even a refusal that is known at once has to wait for the reactor, as the caller is still
    // busy with the result of connect().
    EXPECT_TRUE(user.events.empty());
    ASSERT_TRUE(runUntil(reactor, [&] { return !user.events.empty(); }));
    // Time for a deleted connector to report a second time, if anything of it were still
    // registered.
    runFor(reactor, 0.05);
    EXPECT_EQ(user.events, std::vector<std::string>{"down"});
    EXPECT_EQ(user.errors, std::vector<ConnectError*>{ConnectError::TCP_CONN_FAILED});
}

TEST_F(MyTcpConnectionTest, AConnectorClosedOrDeletedWhileConnectingReportsNothing)
{
    // Closing first and deleting straight away must both cancel the attempt. The listener is
    // really there, so without that the connect would succeed and an "up" would appear.
    for (bool closeFirst : {true, false}) {
        RawTcpListener listener;
        RawConnRecorder user;
        ASSERT_TRUE(user.connect(NetConn::createTcp("control"), listener.address().hport()));
        if (closeFirst)
            user.connector->close();
        user.connector.reset();
        runFor(reactor, 0.1);
        EXPECT_TRUE(user.events.empty()) << closeFirst;
    }
}

TEST_F(MyTcpConnectionTest, APeerThatClosesIsALossTheUserMayEndInsideTheReport)
{
    RawTcpListener listener;
    RawConnRecorder user;
    const int peer = connectUp(user, listener);
    user.whenDown = [&] { user.dropConnection(); };
    // The end of the stream is found by reading, so the connection has to be started before the
    // peer closes.
    user.connection->start();
    ::close(peer);
    ASSERT_TRUE(runUntil(reactor, [&] { return user.errors.size() == 1; }));
    EXPECT_EQ(user.errors.front(), ConnectError::TCP_LOST);
    EXPECT_EQ(user.connection, nullptr);
}

TEST_F(MyTcpConnectionTest, AClosedConnectionRefusesSendsAndHasNoSocket)
{
    testsupport::TraceCapture trace("TUNNEL", "SEVERE");
    RawTcpListener listener;
    RawConnRecorder user;
    const int peer = connectUp(user, listener);
    // Closed but not deleted: the object can still be asked, and has to answer with a refusal, a
    // null socket and port 0.
    user.connection->close();
    EXPECT_FALSE(user.connection->getSender()->sendToConn("x", 1, false));
    EXPECT_TRUE(trace.contains("ERROR: HAVE NO CONNECTION, IS IT CLOSED?"));
    EXPECT_EQ(user.connection->getTcp(), nullptr);
    EXPECT_EQ(user.connection->getLocalPort(), 0);
    EXPECT_EQ(user.events, std::vector<std::string>{"up"}) << "a closed connection reports nothing";
    ::close(peer);
}

TEST_F(MyTcpConnectionTest, ARefusedSendIsCongestionAndTheDrainedRestMakesItReady)
{
    RawTcpListener listener(8, 8192);
    RawConnRecorder user;
    // The small send buffer, and a peer that does not read yet, bring the refusal on after few
    // pieces.
    const int peer = connectUp(user, listener, 4096);
    const std::string piece = looptest::pattern(256 * 1024);
    std::string sent;
    // Only accepted pieces are added, yet the refused one that ends the loop is kept by the
    // connection as well. With two accepted pieces the peer must therefore get three times 262144
    // bytes, 786432 in all.
    while (user.connection->getSender()->sendToConn(piece.data(), static_cast<int>(piece.size()), false))
        sent += piece;
    EXPECT_EQ(user.events, (std::vector<std::string>{"up", "congested"}));

    std::string atPeer;
    // The peer is drained inside the condition, because the connection can write on only as the
    // other end makes room. Without it "ready" would not come.
    ASSERT_TRUE(runUntil(reactor, [&] {
        looptest::drain(peer, atPeer);
        return user.count("ready") == 1;
    }));
    // "ready" tells that the connection has handed over its rest, not that the peer has read it,
    // so the draining goes on up to the full size.
    ASSERT_TRUE(runUntil(reactor, [&] {
        looptest::drain(peer, atPeer);
        return atPeer.size() >= sent.size() + piece.size();
    }));
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of several
    // hundred thousand bytes.
    EXPECT_TRUE(atPeer == sent + piece) << "the refused send's bytes were kept and sent once";
    ::close(peer);
}

// What a proxy reconnect does: the connection goes, with its connector, inside its own input, and
// a new connect starts there.
TEST_F(MyTcpConnectionTest, TheConnectionMayBeClosedAndDeletedInsideItsOwnInput)
{
    RawTcpListener proxy;
    RawTcpListener proxyAgain;
    RawConnRecorder user;
    const int peer = connectUp(user, proxy);
    user.whenInput = [&] {
        user.whenInput = nullptr;
        user.dropConnection();
        EXPECT_TRUE(user.connect(NetConn::createTcp("control"), proxyAgain.address().hport()));
    };
    user.connection->start();
    // More than one read takes: the network layer must not read on for a deleted connection.
    const std::string burst = looptest::pattern(20000);
    ASSERT_EQ(send(peer, burst.data(), burst.size(), 0), static_cast<ssize_t>(burst.size()));
    // The second "up" shows that the connect begun inside the old connection's input went through
    // after that connection was gone.
    ASSERT_TRUE(runUntil(reactor, [&] { return user.count("up") == 2; }));
    // The rest of the burst goes down with the old connection. What did arrive must be its
    // unbroken beginning, with nothing read afterwards.
    EXPECT_LT(user.input.size(), burst.size());
    EXPECT_EQ(user.input, burst.substr(0, user.input.size()));
    EXPECT_TRUE(user.errors.empty());
    ::close(peer);
}

} // namespace
