// Connecting, the plain phase and a handshake the peer breaks, against bare loopback sockets
// (no TLS peer needed).
#include "net/LoopbackPeer.h"
#include "net/SslManager.h"
#include "support/ReactorLoop.h"
#include "support/ScriptedTcpPeer.h"
#include "support/StreamRecorder.h"
#include "support/TraceCapture.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

using testsupport::runFor;
using testsupport::runUntil;
using testsupport::ScriptedTcpPeer;
using testsupport::TlsRecorder;

namespace {

// A client's first connection loads the system's trusted roots between the peer's accept and
// its first bytes: slow on a loaded machine, so the peer waits longer than its default.
const int PEER_STEP_MS = 10000;

const char* const API_ERROR = "API ERROR: XXXXXXXXXXXXXXXXXXXXXXXXXXXXXX";
const char* const ABORTING = "ABORTING ..........";

InetAddr loopbackPort(int port)
{
    return looptest::loopback(static_cast<unsigned short>(port));
}

class SslConnectorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
    void SetUp() override { ASSERT_EQ(SslManager::initSslContext(0, 0, nullptr, nullptr, nullptr), 1); }
    void TearDown() override { SslManager::deleteSslContext(); }

    // Connects the client to a peer playing the script and waits for the connection.
    void connectTo(const ScriptedTcpPeer& peer, TlsRecorder& client, EncryptionMode mode = FAST_ENCRYPTION)
    {
        ASSERT_TRUE(client.open(loopbackPort(peer.port()), &reactor, mode));
        ASSERT_TRUE(runUntil(reactor, [&] { return client.connection != nullptr; })) << peer.report();
    }

    // Lines holding the text.
    long countLines(const std::string& text) const
    {
        const std::vector<std::string> all = trace.lines();
        return std::count_if(all.begin(), all.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    Reactor reactor;
    testsupport::TraceCapture trace;
};

} // namespace

TEST_F(SslConnectorTest, RefusedConnectReportsTheFailureOnce)
{
    TlsRecorder client;
    InetAddr nowhere;
    {
        looptest::RawTcpListener gone;
        nowhere = gone.address(); // closed again when it goes
    }
    if (!client.open(nowhere, &reactor)) {
        EXPECT_TRUE(trace.contains("Could not connect ")); // refused by the connect call itself
        return;
    }
    ASSERT_TRUE(runUntil(reactor, [&] { return client.connectFailures > 0; }));
    runFor(reactor, 0.1);
    EXPECT_EQ(client.connectFailures, 1);
    EXPECT_TRUE(trace.contains("Could not complete connection (" + std::to_string(ECONNREFUSED) + ")"));
    EXPECT_EQ(client.connection, nullptr);
}

TEST_F(SslConnectorTest, TimeOutOfZeroWaitsOneSecondAndReportsMinusOne)
{
    // A full accept queue makes the kernel drop further connection requests unanswered.
    looptest::RawTcpListener listener(0);
    const int filler = looptest::rawConnect(listener.address());
    TlsRecorder client;
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.open(listener.address(), &reactor, FAST_ENCRYPTION, -1, 0));
    EXPECT_TRUE(client.connector->open(listener.address(), FAST_ENCRYPTION, -1, false, 0));
    EXPECT_TRUE(trace.contains("Ignored. Already open"));
    ASSERT_TRUE(runUntil(
        reactor, [&] { return client.connectFailures > 0; }, 4.0));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 2.5);
    int timedOut = trace.indexOf("Connect timed out");
    int failed = trace.indexOf("Could not complete connection (-1)");
    EXPECT_GE(timedOut, 0);
    EXPECT_GT(failed, timedOut);
    if (filler >= 0)
        ::close(filler);
}

TEST_F(SslConnectorTest, WithoutItsTlsContextAConnectionIsNeverMade)
{
    SslManager::deleteSslContext();
    looptest::RawTcpListener listener;
    TlsRecorder client;
    ASSERT_TRUE(client.open(listener.address(), &reactor));
    ASSERT_TRUE(runUntil(reactor, [&] { return client.connectFailures > 0 || client.connection; }));
    EXPECT_EQ(client.connectFailures, 1);
    EXPECT_EQ(client.connection, nullptr);
    EXPECT_TRUE(trace.contains("ERROR: No TLS context"));
}

TEST_F(SslConnectorTest, PlainPhaseCarriesClearBytesBothWays)
{
    const std::string request = "CONNECT example.test:443 HTTP/1.0\r\n\r\n";
    const std::string reply = "HTTP/1.0 200 OK\r\n\r\n";
    ScriptedTcpPeer peer({ScriptedTcpPeer::expect(request), ScriptedTcpPeer::reply(reply)}, PEER_STEP_MS);
    TlsRecorder client;
    ASSERT_NO_FATAL_FAILURE(connectTo(peer, client, SLOW_ENCRYPTION));
    EXPECT_TRUE(client.connection->isPlainConnection());
    EXPECT_EQ(client.connection->getRemoteAddr().get_host_addr(), "127.0.0.1");
    EXPECT_TRUE(trace.contains("Mode = Slow encryption"));
    EXPECT_TRUE(trace.contains("127.0.0.1:" + std::to_string(peer.port()) + ": ")) << "the id is the peer";

    EXPECT_EQ(client.connection->sendPlain(request.data(), int(request.size())), static_cast<int>(request.size()));
    // The reply may arrive before the peer has marked its step done, or the other way round.
    ASSERT_TRUE(runUntil(reactor, [&] { return client.input.size() >= reply.size() && peer.done(); })) << peer.report();
    EXPECT_EQ(peer.report(), "");
    EXPECT_EQ(client.input, reply);
}

TEST_F(SslConnectorTest, PeerClosingInThePlainPhaseIsAClosedNotification)
{
    ScriptedTcpPeer peer({ScriptedTcpPeer::close()});
    TlsRecorder client;
    ASSERT_NO_FATAL_FAILURE(connectTo(peer, client));
    ASSERT_TRUE(runUntil(reactor, [&] { return !client.losses.empty(); }));
    EXPECT_EQ(client.losses, std::vector<std::string>{"Closed notification"});
    EXPECT_FALSE(client.connection->isPlainConnection());
}

TEST_F(SslConnectorTest, ConnectionDeletedInsideItsInputHearsNothingMore)
{
    ScriptedTcpPeer peer({ScriptedTcpPeer::reply("first"), ScriptedTcpPeer::wait(100), ScriptedTcpPeer::reply("second"),
                          ScriptedTcpPeer::close()});
    TlsRecorder client;
    client.whenInput = [&](SslConnection*) { client.release(); };
    ASSERT_NO_FATAL_FAILURE(connectTo(peer, client));
    ASSERT_TRUE(runUntil(reactor, [&] { return peer.done(); }));
    runFor(reactor, 0.1);
    EXPECT_EQ(peer.report(), "");
    EXPECT_EQ(client.inputCalls, 1);
    EXPECT_TRUE(client.losses.empty());
    EXPECT_TRUE(trace.contains("Deleting"));
}

TEST_F(SslConnectorTest, MisusedCallsAreRefusedAndTheConnectionFails)
{
    ScriptedTcpPeer peer(
        {ScriptedTcpPeer::expect("ready"), ScriptedTcpPeer::reply("ignored"), ScriptedTcpPeer::close()}, PEER_STEP_MS);
    TlsRecorder client;
    ASSERT_NO_FATAL_FAILURE(connectTo(peer, client));
    ASSERT_EQ(client.connection->sendPlain("ready", 5), 5);

    EXPECT_FALSE(client.connection->send("x", 1)); // not before the handshake
    int apiError = trace.indexOf(API_ERROR);
    EXPECT_GE(apiError, 0);
    EXPECT_GT(trace.indexOf(ABORTING), apiError);
    EXPECT_TRUE(client.connection->isPlainConnection()); // failed, still in its plain phase
    EXPECT_EQ(client.connection->sendPlain("y", 1), -1);

    ASSERT_TRUE(runUntil(reactor, [&] { return peer.done(); }));
    runFor(reactor, 0.2);
    EXPECT_EQ(peer.report(), "");
    EXPECT_EQ(client.inputCalls, 0);
    EXPECT_TRUE(client.losses.empty()); // a misuse is told by the result alone
}

TEST_F(SslConnectorTest, FailedHandshakeStaysHandshakingAndRefusesSendsWithTheApiError)
{
    // Answers the ClientHello's record header with something that is no TLS at all.
    ScriptedTcpPeer peer(
        {ScriptedTcpPeer::expectUntil("\x16\x03"), ScriptedTcpPeer::reply("HTTP/1.0 400 Bad Request\r\n\r\n")},
        PEER_STEP_MS);
    TlsRecorder client;
    // The garbage may already meet the handshake's first step: the loss comes either way.
    client.whenConnected = [](SslConnection* c) { c->startHandshake(); };
    ASSERT_NO_FATAL_FAILURE(connectTo(peer, client));
    ASSERT_TRUE(runUntil(reactor, [&] { return !client.losses.empty() && peer.done(); })) << peer.report();
    EXPECT_EQ(peer.report(), "");
    EXPECT_EQ(client.losses, std::vector<std::string>{"SSL Unknown error"});
    EXPECT_FALSE(client.handshakeReady);
    EXPECT_TRUE(client.connection->isHandshaking());
    EXPECT_FALSE(client.connection->isHandshaked());
    EXPECT_FALSE(client.connection->isPlainConnection());

    // Each refusal writes both lines, in order, however often the failed connection is misused.
    trace.clear();
    EXPECT_FALSE(client.connection->send("x", 1));
    const int sendRefused = trace.indexOf(API_ERROR);
    EXPECT_GE(sendRefused, 0);
    EXPECT_GT(trace.indexOf(ABORTING), sendRefused);
    EXPECT_EQ(client.connection->sendPlain("y", 1), -1);
    EXPECT_EQ(countLines(API_ERROR), 2);
    EXPECT_EQ(countLines(ABORTING), 2);
    EXPECT_TRUE(client.connection->isHandshaking());

    runFor(reactor, 0.2);
    EXPECT_EQ(client.losses.size(), 1u);
    EXPECT_EQ(client.inputCalls, 0);
}
