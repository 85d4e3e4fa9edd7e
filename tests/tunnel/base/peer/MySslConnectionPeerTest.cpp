// The TLS roads of a tunnel connection: the connector with and without the handshake before the
// hand-over, the certificate checks, and deletion inside callbacks, against a TLS peer with a
// test certificate authority on loopback.
#include "net/SslConnection.h"
#include "sdk/core/ConnectError.h"
#include "tunnel/base/NetConn.h"
#include "tunnel/base/RawConnRecorder.h"
#include "tunnel/base/TunnelSender.h"

#include "net/LoopbackPeer.h"
#include "support/ReactorLoop.h"
#include "support/ScriptedTcpPeer.h"
#include "support/TraceCapture.h"
#include "tunnel/base/peer/TlsPeerFixture.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using looptest::RawTcpListener;
using testsupport::runFor;
using testsupport::runUntil;
using testsupport::ScriptedTcpPeer;
using tunneltest::RawConnRecorder;

const std::string CONNECT_REQUEST = "CONNECT tunnel.example:443 HTTP/1.1\r\nHost: tunnel.example:443\r\n\r\n";
// The name the test server certificate carries.
const char* const SERVER_NAME = "localhost";
// Long enough for any handshake on a loaded machine; the silent-server test shortens it.
const double HANDSHAKE_SECONDS = 20;

class MySslConnectionPeerTest : public tunneltest::TlsPeerFixture {
protected:
    // Connected in the clear phase; the connector is gone.
    void connectClear(RawConnRecorder& user, int port, const std::string& serverName = SERVER_NAME)
    {
        ASSERT_TRUE(user.connect(NetConn::createSsl("control", false, serverName, HANDSHAKE_SECONDS), port));
        ASSERT_TRUE(runUntil(reactor, [&] { return !user.events.empty(); }));
        ASSERT_EQ(user.events, std::vector<std::string>{"up"});
        user.connector.reset();
    }

    // The clear road through a proxy up to its reply: the CONNECT in clear, the reply read.
    void passProxy(RawConnRecorder& user, netpeer::TlsTestPeer& proxy)
    {
        ASSERT_NO_FATAL_FAILURE(connectClear(user, proxy.port()));
        EXPECT_TRUE(user.connection->getSsl()->isPlainConnection());
        user.connection->start();
        ASSERT_TRUE(
            user.connection->getSender()->sendToConn(CONNECT_REQUEST.data(), int(CONNECT_REQUEST.size()), false));
        ASSERT_TRUE(runUntil(reactor, [&] { return user.input.find("\r\n\r\n") != std::string::npos; }));
        EXPECT_EQ(proxy.clearRequest(), CONNECT_REQUEST);
        user.connection->stop();
        user.input.clear();
    }
};

TEST_F(MySslConnectionPeerTest, HandshakeNowHandsOverOnlyAfterTheHandshakeWithInputPaused)
{
    auto peer = startPeer();
    peer->send("early"); // the peer sends it right after the handshake
    RawConnRecorder user;
    user.whenUp = [&] {
        EXPECT_TRUE(user.connection->getSsl()->isHandshaked()) << "handed over before the handshake";
        user.connector.reset();
    };
    ASSERT_TRUE(user.connect(NetConn::createSsl("control", true, SERVER_NAME, HANDSHAKE_SECONDS), peer->port()));
    ASSERT_TRUE(runUntil(reactor, [&] { return !user.events.empty(); }));
    ASSERT_EQ(user.events, std::vector<std::string>{"up"});
    EXPECT_EQ(user.connection->getTcp(), nullptr);

    runFor(reactor, 0.2);
    EXPECT_EQ(user.input, "") << "input was not paused at the hand-over";
    user.connection->start();
    ASSERT_TRUE(runUntil(reactor, [&] { return user.input == "early"; }));

    user.connection->startHandshake(&user);
    EXPECT_EQ(user.events, (std::vector<std::string>{"up", "handshakeOk"})) << "not at once, or a second handshake";
    for (bool lengthBytesSet : {false, true})
        EXPECT_TRUE(user.connection->getSender()->sendToConn("\x00\x03"
                                                             "abc",
                                                             5, lengthBytesSet));
    ASSERT_TRUE(runUntil(reactor, [&] { return peer->receivedSize() >= 10; }));
    EXPECT_EQ(peer->received(), std::string("\x00\x03"
                                            "abc\x00\x03"
                                            "abc",
                                            10));
}

TEST_F(MySslConnectionPeerTest, TheClearRoadCarriesTheProxyExchangeThenShakesHandsOnRequest)
{
    auto proxy = startPeer(true);
    RawConnRecorder user;
    ASSERT_NO_FATAL_FAILURE(passProxy(user, *proxy));

    proxy->send("after");
    user.connection->startHandshake(&user);
    EXPECT_EQ(user.count("handshakeOk"), 0) << "a TLS handshake cannot end inside its start";
    ASSERT_TRUE(runUntil(reactor, [&] { return user.count("handshakeOk") == 1; }));
    runFor(reactor, 0.2);
    EXPECT_EQ(user.input, "") << "input was not paused after the handshake";
    user.connection->start();
    ASSERT_TRUE(runUntil(reactor, [&] { return user.input == "after"; }));
    ASSERT_TRUE(user.connection->getSender()->sendToConn("inside", 6, false));
    ASSERT_TRUE(runUntil(reactor, [&] { return proxy->received() == "inside"; }));
    EXPECT_EQ(user.events, (std::vector<std::string>{"up", "handshakeOk"}));
}

// A certificate that does not prove the server, or a server that speaks only outdated TLS, is
// refused for good (SSL_CONN_FAILED), not lost in passing (TCP_LOST, which the walk retries).
TEST_F(MySslConnectionPeerTest, AServerTheHandshakeRefusesEndsWithTheRefusalNotALoss)
{
    struct Case {
        const char* name;
        bool handshakeNow;
        const char* serverName;
        bool trusted;
        bool accepted;
        int serverMaxVersion = 0;
    };
    for (const Case& c : {
             Case{"right name", true, SERVER_NAME, true, true},
             Case{"empty name: the host connected to", true, "", true, true},
             Case{"wrong name", true, "tunnel.example", true, false},
             Case{"wrong name, clear road", false, "tunnel.example", true, false},
             Case{"untrusted authority", true, SERVER_NAME, false, false},
             Case{"untrusted authority, clear road", false, SERVER_NAME, false, false},
             Case{"server speaks TLS 1.1 at most", true, SERVER_NAME, true, false, TLS1_1_VERSION},
             Case{"server speaks TLS 1.0 only, clear road", false, SERVER_NAME, true, false, TLS1_VERSION},
         }) {
        SCOPED_TRACE(c.name);
        trustRoots(c.trusted ? pki->caFile() : pki->otherCaFile());
        auto peer = startPeer(false, 0, c.serverMaxVersion);
        RawConnRecorder user;
        if (c.handshakeNow) {
            ASSERT_TRUE(
                user.connect(NetConn::createSsl("control", true, c.serverName, HANDSHAKE_SECONDS), peer->port()));
        } else {
            ASSERT_NO_FATAL_FAILURE(connectClear(user, peer->port(), c.serverName));
            user.connection->startHandshake(&user);
        }
        ASSERT_TRUE(runUntil(reactor, [&] {
            return user.count("down") + user.count("up") + user.count("handshakeOk") >= (c.handshakeNow ? 1 : 2);
        }));
        runFor(reactor, 0.1);
        if (c.accepted) {
            EXPECT_EQ(user.events, std::vector<std::string>{"up"});
            continue;
        }
        const std::vector<std::string> expected =
            c.handshakeNow ? std::vector<std::string>{"down"} : std::vector<std::string>{"up", "down"};
        EXPECT_EQ(user.events, expected);
        EXPECT_EQ(user.errors, std::vector<ConnectError*>{ConnectError::SSL_CONN_FAILED});
    }
}

// A server that takes the connection and never answers the client's hello: the connect ends
// after the time limit as a passing loss, which the walk retries after its back-off, and the
// socket is closed.
TEST_F(MySslConnectionPeerTest, AHandshakeTheServerNeverAnswersEndsAfterTheTimeLimit)
{
    ScriptedTcpPeer silent({ScriptedTcpPeer::expectUntil("never sent")}, 10000);
    RawConnRecorder user;
    user.whenDown = [&] { user.connector.reset(); }; // the user may let it go inside the report
    ASSERT_TRUE(user.connect(NetConn::createSsl("control", true, SERVER_NAME, 0.3), silent.port()));
    ASSERT_TRUE(runUntil(
        reactor, [&] { return !user.events.empty(); }, 5.0));
    EXPECT_EQ(user.events, std::vector<std::string>{"down"});
    EXPECT_EQ(user.errors, std::vector<ConnectError*>{ConnectError::TCP_LOST});
    ASSERT_TRUE(runUntil(
        reactor, [&] { return silent.done(); }, 5.0));
    EXPECT_NE(silent.report().find("the client closed the connection"), std::string::npos) << silent.report();
    runFor(reactor, 0.4);
    EXPECT_EQ(user.events.size(), 1u) << "reported more than once";
}

TEST_F(MySslConnectionPeerTest, AConnectorClosedOrDeletedInTheHandshakeReportsNothing)
{
    testsupport::TraceCapture trace("TUNNEL", "INFO");
    for (bool closeFirst : {true, false}) {
        trace.clear();
        // A server that never answers the client's hello, then hangs up.
        ScriptedTcpPeer silent({ScriptedTcpPeer::wait(300), ScriptedTcpPeer::close()});
        RawConnRecorder user;
        ASSERT_TRUE(user.connect(NetConn::createSsl("control", true, SERVER_NAME, HANDSHAKE_SECONDS), silent.port()));
        ASSERT_TRUE(runUntil(reactor, [&] { return trace.contains("starting handshake"); }));
        if (closeFirst)
            user.connector->close();
        user.connector.reset();
        ASSERT_TRUE(runUntil(reactor, [&] { return silent.done(); }));
        runFor(reactor, 0.1);
        EXPECT_TRUE(user.events.empty()) << closeFirst;
    }
}

TEST_F(MySslConnectionPeerTest, AClearSendThePeerTakesOnlyPartOfIsCongestion)
{
    // Nobody accepts: the kernel queues what it can for the listener, then takes no more.
    RawTcpListener listener(8, 4096);
    RawConnRecorder user;
    ASSERT_TRUE(user.connect(NetConn::createSsl("control", false, SERVER_NAME, HANDSHAKE_SECONDS),
                             listener.address().hport(), "127.0.0.1", 4096));
    ASSERT_TRUE(runUntil(reactor, [&] { return user.connection != nullptr; }));
    const std::string large = looptest::pattern(1024 * 1024);
    EXPECT_FALSE(user.connection->getSender()->sendToConn(large.data(), int(large.size()), false));
    runFor(reactor, 0.2);
    EXPECT_EQ(user.events, (std::vector<std::string>{"up", "congested"})) << "a clear rest is never sent later";
}

// The network layer ends a TLS connection that is sent to while a refused send waits: the
// connection refuses such a send itself and goes on once the rest has gone out.
TEST_F(MySslConnectionPeerTest, AHaltedConnectionRefusesSendsUntilItIsReady)
{
    auto peer = startPeer(false, 4096);
    peer->pauseReading();
    RawConnRecorder user;
    ASSERT_TRUE(user.connect(NetConn::createSsl("control", true, SERVER_NAME, HANDSHAKE_SECONDS), peer->port(),
                             "127.0.0.1", 4096));
    ASSERT_TRUE(runUntil(reactor, [&] { return user.connection != nullptr; }));
    TunnelSender& sender = *user.connection->getSender();
    const std::string piece = looptest::pattern(64 * 1024);
    std::string sent;
    while (sender.sendToConn(piece.data(), int(piece.size()), false))
        sent += piece;
    EXPECT_FALSE(sender.sendToConn("late", 4, false)) << "taken while halted";
    EXPECT_EQ(user.events, (std::vector<std::string>{"up", "congested", "congested"}));

    peer->resumeReading();
    ASSERT_TRUE(runUntil(
        reactor, [&] { return user.count("ready") == 1; }, 10.0));
    EXPECT_TRUE(sender.sendToConn("end", 3, false));
    const std::string expected = sent + piece + "end"; // the refused piece was kept, "late" was not
    ASSERT_TRUE(runUntil(
        reactor, [&] { return peer->receivedSize() >= expected.size(); }, 10.0));
    EXPECT_TRUE(peer->received() == expected) << "bytes lost or out of order";
    EXPECT_EQ(user.count("down"), 0);
}

// A proxy reconnect deletes the connection inside its own clear input; an encrypted record larger
// than one read must not be read on for a deleted connection either.
TEST_F(MySslConnectionPeerTest, TheConnectionMayBeClosedAndDeletedInsideItsOwnInput)
{
    {
        SCOPED_TRACE("clear phase, then a new connect");
        auto proxy = startPeer(true);
        auto proxyAgain = startPeer(true);
        RawConnRecorder user;
        ASSERT_NO_FATAL_FAILURE(connectClear(user, proxy->port()));
        user.whenInput = [&] {
            user.whenInput = nullptr;
            user.dropConnection();
            EXPECT_TRUE(
                user.connect(NetConn::createSsl("control", false, SERVER_NAME, HANDSHAKE_SECONDS), proxyAgain->port()));
        };
        user.connection->start();
        ASSERT_TRUE(
            user.connection->getSender()->sendToConn(CONNECT_REQUEST.data(), int(CONNECT_REQUEST.size()), false));
        ASSERT_TRUE(runUntil(reactor, [&] { return user.count("up") == 2; }));
        EXPECT_TRUE(user.errors.empty());
    }
    {
        SCOPED_TRACE("encrypted");
        auto peer = startPeer();
        const std::string record = looptest::pattern(10000);
        peer->send(record);
        RawConnRecorder user;
        user.whenInput = [&] { user.dropConnection(); };
        ASSERT_TRUE(user.connect(NetConn::createSsl("control", true, SERVER_NAME, HANDSHAKE_SECONDS), peer->port()));
        ASSERT_TRUE(runUntil(reactor, [&] { return user.connection != nullptr; }));
        user.connection->start();
        ASSERT_TRUE(runUntil(reactor, [&] { return user.connection == nullptr; }));
        runFor(reactor, 0.1);
        EXPECT_LT(user.input.size(), record.size());
        EXPECT_EQ(user.input, record.substr(0, user.input.size()));
    }
}

// A handshake started on a connection the peer has reset fails inside the start; the loss still
// reaches the listener only once startHandshake has returned, so the listener may end the
// connection there.
TEST_F(MySslConnectionPeerTest, AHandshakeThatFailsInsideItsStartIsReportedFromTheNextPass)
{
    testsupport::TraceCapture trace("TUNNEL", "INFO");
    RawTcpListener listener;
    RawConnRecorder user;
    ASSERT_NO_FATAL_FAILURE(connectClear(user, listener.address().hport()));
    looptest::resetAndClose(listener.accept());
    runFor(reactor, 0.05);

    bool inside = true;
    user.whenDown = [&] {
        EXPECT_FALSE(inside) << "reported inside startHandshake";
        user.dropConnection();
    };
    user.connection->startHandshake(&user);
    inside = false;
    EXPECT_TRUE(trace.contains("Handshake failed")) << "the failure did not happen inside the start";
    ASSERT_TRUE(runUntil(reactor, [&] { return user.count("down") == 1; }));
    EXPECT_EQ(user.errors, std::vector<ConnectError*>{ConnectError::TCP_LOST});
    EXPECT_EQ(user.count("handshakeOk") + user.count("handshakeFailed"), 0);
}

} // namespace
