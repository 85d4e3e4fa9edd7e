// The TLS data path against a small in-process TLS peer: the clear-then-TLS road of an HTTP
// CONNECT, flow control with a peer that stops reading, and input the library keeps buffered.
#include "net/SslManager.h"
#include "net/peer/PeerUtil.h"
#include "net/peer/TestPki.h"
#include "net/peer/TlsTestPeer.h"
#include "support/ReactorLoop.h"
#include "support/StreamRecorder.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <memory>

using testsupport::runFor;
using testsupport::runUntil;
using testsupport::TlsRecorder;

namespace {

class TlsDataPathPeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        netpeer::ignoreSigpipe();
        pki = std::make_unique<netpeer::TestPki>();
    }
    static void TearDownTestSuite() { pki.reset(); }

    void SetUp() override
    {
        ASSERT_EQ(pki->error(), "");
        ASSERT_EQ(SslManager::initSslContext(0, 0, nullptr, nullptr, pki->caFile().c_str()), 1);
    }
    void TearDown() override { SslManager::deleteSslContext(); }

    std::unique_ptr<netpeer::TlsTestPeer> startPeer(netpeer::TlsTestPeer::Options options = {})
    {
        auto peer = std::make_unique<netpeer::TlsTestPeer>(pki->serverCertFile(), pki->serverKeyFile(), options);
        EXPECT_EQ(peer->error(), "");
        return peer;
    }

    static InetAddr addressOf(const netpeer::TlsTestPeer& peer)
    {
        return InetAddr(static_cast<unsigned short>(peer.port()), 0x7f000001u);
    }

    void awaitHandshake(TlsRecorder& client)
    {
        ASSERT_TRUE(runUntil(reactor, [&] { return client.handshakeReady || !client.losses.empty(); }));
        ASSERT_TRUE(client.handshakeReady) << client.losses.front();
    }

    // Connects with the handshake started from onConnect and waits for its end.
    void connectReady(TlsRecorder& client, const netpeer::TlsTestPeer& peer, int sndBufSize = -1)
    {
        client.whenConnected = [](SslConnection* c) { EXPECT_TRUE(c->startHandshake()); };
        ASSERT_TRUE(client.open(addressOf(peer), &reactor, FAST_ENCRYPTION, sndBufSize));
        awaitHandshake(client);
    }

    // The HTTP CONNECT road: a peer that answers in clear before TLS, and a client that has
    // sent it the request and read its reply.
    void exchangeClearRequest(TlsRecorder& client, std::unique_ptr<netpeer::TlsTestPeer>& peer)
    {
        netpeer::TlsTestPeer::Options options;
        options.clearPhase = true;
        peer = startPeer(options);
        ASSERT_TRUE(client.open(addressOf(*peer), &reactor));
        ASSERT_TRUE(runUntil(reactor, [&] { return client.connection != nullptr; }));
        const int length = int(CONNECT_REQUEST.size());
        ASSERT_EQ(client.connection->sendPlain(CONNECT_REQUEST.data(), length), length);
        ASSERT_TRUE(runUntil(reactor, [&] { return client.input.find("\r\n\r\n") != std::string::npos; }));
    }

    // A peer with a small receive buffer that has stopped reading, and a client connected to it.
    void connectToStalledPeer(TlsRecorder& client, std::unique_ptr<netpeer::TlsTestPeer>& peer)
    {
        netpeer::TlsTestPeer::Options options;
        options.receiveBufferSize = 4096;
        peer = startPeer(options);
        ASSERT_NO_FATAL_FAILURE(connectReady(client, *peer, 4096));
        peer->pauseReading();
    }

    // Sends 16000-byte blocks until one is kept back; false when none ever is.
    static bool sendUntilHalted(TlsRecorder& client, char fill)
    {
        const std::string block(16000, fill);
        for (int sent = 0; sent < 10000; ++sent) {
            if (!client.connection->send(block.data(), int(block.size())))
                return true;
        }
        return false;
    }

    // Message i of a numbered stream: easy to check for order and completeness.
    static std::string message(int i, size_t size)
    {
        std::string text = "<";
        text.append(std::to_string(i)).append(">");
        text.resize(size, static_cast<char>('a' + i % 26));
        return text;
    }

    static const std::string CONNECT_REQUEST;
    static std::unique_ptr<netpeer::TestPki> pki;
    Reactor reactor;
    testsupport::TraceCapture trace;
};

const std::string TlsDataPathPeerTest::CONNECT_REQUEST = "CONNECT localhost:443 HTTP/1.0\r\n\r\n";
std::unique_ptr<netpeer::TestPki> TlsDataPathPeerTest::pki;

} // namespace

TEST_F(TlsDataPathPeerTest, ClearRequestThenHandshakeOnTheSameSocket)
{
    std::unique_ptr<netpeer::TlsTestPeer> peer;
    TlsRecorder client;
    ASSERT_NO_FATAL_FAILURE(exchangeClearRequest(client, peer));
    EXPECT_EQ(peer->clearRequest(), CONNECT_REQUEST);
    EXPECT_EQ(client.input, netpeer::TlsTestPeer::Options().clearReply);
    EXPECT_TRUE(client.connection->isPlainConnection());

    client.connection->setServerName("localhost");
    ASSERT_TRUE(client.connection->startHandshake());
    EXPECT_EQ(client.connection->sendPlain("late", 4), -1); // the plain phase is over
    EXPECT_TRUE(trace.contains("API ERROR: XXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"));
    EXPECT_TRUE(trace.contains("ABORTING .........."));
    EXPECT_FALSE(client.connection->startHandshake());
    EXPECT_TRUE(trace.contains("ERROR: Illegal state"));
}

TEST_F(TlsDataPathPeerTest, EncryptedDataAfterTheClearReply)
{
    std::unique_ptr<netpeer::TlsTestPeer> peer;
    TlsRecorder client;
    ASSERT_NO_FATAL_FAILURE(exchangeClearRequest(client, peer));

    client.input.clear();
    client.connection->setServerName("localhost");
    ASSERT_TRUE(client.connection->startHandshake());
    ASSERT_NO_FATAL_FAILURE(awaitHandshake(client));
    ASSERT_TRUE(client.connection->send("tunnel frame", 12));
    peer->send("server frame");
    ASSERT_TRUE(runUntil(reactor, [&] { return peer->received() == "tunnel frame" && client.input.size() == 12; }));
    EXPECT_EQ(client.input, "server frame");
}

TEST_F(TlsDataPathPeerTest, PeerThatStopsReadingHaltsSendsUntilEverythingIsDelivered)
{
    std::unique_ptr<netpeer::TlsTestPeer> peer;
    TlsRecorder client;
    ASSERT_NO_FATAL_FAILURE(connectToStalledPeer(client, peer));

    // Messages of several sizes, one of them longer than a TLS record (16 KB).
    const size_t sizes[] = {1000, 3000, 40000, 200};
    const int total = 400;
    std::string expected;
    int next = 0;
    int halts = 0;
    while (next < total) {
        std::string m = message(next, sizes[next % 4]);
        expected += m;
        ++next;
        if (client.connection->send(m.data(), static_cast<int>(m.size())))
            continue;
        ASSERT_TRUE(client.losses.empty());
        ++halts;
        int resumedBefore = client.resumed;
        if (halts == 1) {
            runFor(reactor, 0.2); // still stuck while the peer does not read
            EXPECT_EQ(client.resumed, resumedBefore);
            peer->resumeReading();
        }
        ASSERT_TRUE(runUntil(
            reactor, [&] { return client.resumed > resumedBefore; }, 10.0));
    }
    ASSERT_GT(halts, 0) << "the peer's pause never filled the socket";
    EXPECT_EQ(client.resumed, halts) << "one onResumed per halt";
    ASSERT_TRUE(runUntil(
        reactor, [&] { return peer->receivedSize() >= expected.size(); }, 10.0));
    EXPECT_TRUE(peer->received() == expected) << "bytes lost or out of order";
    EXPECT_TRUE(client.losses.empty());
}

TEST_F(TlsDataPathPeerTest, SendWhileHaltedIsRefusedAndFailsTheConnection)
{
    std::unique_ptr<netpeer::TlsTestPeer> peer;
    TlsRecorder client;
    ASSERT_NO_FATAL_FAILURE(connectToStalledPeer(client, peer));

    ASSERT_TRUE(sendUntilHalted(client, 'x'));
    // Halted stays halted once failed: every later send is refused the same way.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        trace.clear();
        EXPECT_FALSE(client.connection->send("y", 1)) << attempt;
        EXPECT_TRUE(trace.contains("API ERROR: Not allowed to call send() when halted")) << attempt;
        EXPECT_FALSE(trace.contains("ABORTING")) << attempt;
        EXPECT_TRUE(client.connection->isHandshaked()) << attempt;
    }
    peer->resumeReading();
    runFor(reactor, 0.3);
    EXPECT_EQ(client.resumed, 0); // what was kept is dropped with the failed connection
    EXPECT_TRUE(client.losses.empty());
}

TEST_F(TlsDataPathPeerTest, BytesTheLibraryKeepsAreDeliveredWithoutNewSocketInput)
{
    auto peer = startPeer();
    TlsRecorder client;
    ASSERT_NO_FATAL_FAILURE(connectReady(client, *peer));

    // One record of 10000 bytes: more than one read of 3900 takes.
    const std::string record = message(1, 10000);
    peer->send(record);
    ASSERT_TRUE(runUntil(
        reactor, [&] { return client.input.size() >= record.size(); }, 3.0))
        << "got " << client.input.size() << " of " << record.size();
    EXPECT_EQ(client.input, record);
    EXPECT_GE(client.inputCalls, 3);

    // Input stopped after the first read: the rest waits, and comes after start() by itself.
    client.input.clear();
    client.whenInput = [](SslConnection* c) { c->stop(); };
    peer->send(record);
    ASSERT_TRUE(runUntil(reactor, [&] { return !client.input.empty(); }));
    runFor(reactor, 0.2);
    EXPECT_EQ(client.input.size(), 3900u);
    client.whenInput = nullptr;
    client.connection->start();
    ASSERT_TRUE(runUntil(
        reactor, [&] { return client.input.size() >= record.size(); }, 3.0))
        << "got " << client.input.size() << " of " << record.size();
    EXPECT_EQ(client.input, record);
}

TEST_F(TlsDataPathPeerTest, PeerGoneDuringSendsIsReportedAsALoss)
{
    std::unique_ptr<netpeer::TlsTestPeer> peer;
    TlsRecorder client;
    client.releaseOnLoss = true; // from inside the report, which comes from a timer
    ASSERT_NO_FATAL_FAILURE(connectToStalledPeer(client, peer));
    ASSERT_TRUE(sendUntilHalted(client, 'z'));
    client.connection->stop(); // only the remainder's writing can notice
    peer.reset();              // the peer goes away while a remainder waits
    ASSERT_TRUE(runUntil(
        reactor, [&] { return !client.losses.empty(); }, 5.0))
        << "a silent stall";
    EXPECT_EQ(client.losses.size(), 1u);
    EXPECT_EQ(client.resumed, 0);
    EXPECT_EQ(client.connection, nullptr);
    runFor(reactor, 0.1);
    EXPECT_EQ(client.losses.size(), 1u);
}

TEST_F(TlsDataPathPeerTest, DeletedInsideInputTheLibraryKeptHearsNothingMore)
{
    auto peer = startPeer();
    TlsRecorder client;
    ASSERT_NO_FATAL_FAILURE(connectReady(client, *peer));
    client.whenInput = [](SslConnection* c) { c->stop(); };
    peer->send(message(1, 10000));
    ASSERT_TRUE(runUntil(reactor, [&] { return !client.input.empty(); }));

    // The rest comes from a pass of its own after start(), not from the socket: let go there.
    client.whenInput = [&](SslConnection*) { client.release(); };
    client.connection->start();
    ASSERT_TRUE(runUntil(reactor, [&] { return client.connection == nullptr; }));
    runFor(reactor, 0.2);
    EXPECT_EQ(client.inputCalls, 2);
    EXPECT_TRUE(trace.contains("Deleting"));
}
