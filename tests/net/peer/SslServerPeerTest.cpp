// TLS client connections against a real openssl s_server on loopback, with a test CA.
#include "net/SslManager.h"
#include "net/peer/OpensslServer.h"
#include "net/peer/PeerUtil.h"
#include "net/peer/TestPki.h"
#include "support/ReactorLoop.h"
#include "support/StreamRecorder.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <memory>

using testsupport::runUntil;
using testsupport::TlsRecorder;

namespace {

// Start of the loss text for a rejected certificate; the reason follows it, so tests compare it at
// position 0.
const char* const VERIFY_FAILED = "SSL Certificate verification failed: ";

// Fixture for clients that run on the test's own reactor. The keys and certificates are made once
// and shared, while each test gets a fresh server from SetUp(). A test first calls
// initSslContext() with the roots it wants to trust, then connectAndHandshake(); TearDown()
// deletes the context after the test's local clients are gone.
class SslServerPeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        netpeer::ignoreSigpipe();
        pki = std::make_unique<netpeer::TestPki>();
    }
    static void TearDownTestSuite() { pki.reset(); }

    // A fatal failure in startServer() returns from that function only, but gtest then skips the
    // test body, so no test runs without a server.
    void SetUp() override { startServer(); }
    void TearDown() override { SslManager::deleteSslContext(); }

    void startServer()
    {
        ASSERT_EQ(pki->error(), "");
        // The new server is built before the assignment destroys the old one, so for a moment both
        // run and need different ports.
        server = std::make_unique<netpeer::OpensslServer>(pki->serverCertFile(), pki->serverKeyFile());
        ASSERT_EQ(server->error(), "");
    }

    InetAddr serverAddress() const { return InetAddr(static_cast<unsigned short>(server->port()), 0x7f000001u); }

    // Connects, then starts the handshake right away from onConnect.
    void connectAndHandshake(TlsRecorder& client, const std::string& serverName = "")
    {
        // The name is captured by value because the handler stays in the client after this
        // function has returned.
        client.whenConnected = [serverName](SslConnection* c) {
            if (!serverName.empty())
                c->setServerName(serverName);
            // A fast server can let the first step end the handshake, either way, at once.
            c->startHandshake();
        };
        ASSERT_TRUE(client.open(serverAddress(), &reactor));
        // Success and loss both end the wait, so tests that expect a rejected certificate can use
        // this helper too; the caller checks which of the two it was.
        ASSERT_TRUE(runUntil(reactor, [&] { return client.handshakeReady || !client.losses.empty(); }))
            << server->log();
    }

    static std::unique_ptr<netpeer::TestPki> pki;
    Reactor reactor;
    testsupport::TraceCapture trace;
    std::unique_ptr<netpeer::OpensslServer> server;
};

std::unique_ptr<netpeer::TestPki> SslServerPeerTest::pki;

} // namespace

TEST_F(SslServerPeerTest, HandshakeAndDataBothWays)
{
    // No certificate or key is passed, only the CA file: the client checks the server and presents
    // nothing itself.
    ASSERT_EQ(SslManager::initSslContext(0, 0, nullptr, nullptr, pki->caFile().c_str()), 1);
    TlsRecorder client;
    connectAndHandshake(client); // the certificate names 127.0.0.1, the address reached
    ASSERT_TRUE(client.handshakeReady) << client.losses.front();
    EXPECT_TRUE(client.connection->isHandshaked());
    EXPECT_TRUE(trace.contains("Mode = Fast encryption"));

    const std::string line = "hello over tls\n";
    EXPECT_TRUE(client.connection->send(line.data(), static_cast<int>(line.size())));
    // The reply is as long as the line, 15 bytes with the newline, and may arrive in pieces, so
    // the wait goes by size and the text is compared afterwards.
    ASSERT_TRUE(runUntil(reactor, [&] { return client.input.size() >= line.size(); }));
    EXPECT_EQ(client.input, "slt revo olleh\n"); // the server turns each line round
    EXPECT_TRUE(client.losses.empty());
}

TEST_F(SslServerPeerTest, ServerNameOfTheCertificateIsAccepted)
{
    ASSERT_EQ(SslManager::initSslContext(0, 0, nullptr, nullptr, pki->caFile().c_str()), 1);
    TlsRecorder client;
    // With a name set, the certificate is accepted for localhost, not just for the address as in
    // the test above.
    connectAndHandshake(client, "localhost");
    EXPECT_TRUE(client.handshakeReady);
}

TEST_F(SslServerPeerTest, VerificationFailuresEndTheHandshakeWithAClearReason)
{
    // Each case spoils one thing only. The first trusts another CA and sets no name; the second
    // trusts the right CA but asks for a name the certificate does not carry.
    struct Case {
        const char* what;
        std::string trustedRoots;
        std::string serverName;
        std::string reasonPart;
    } cases[] = {
        {"untrusted CA", pki->otherCaFile(), "", "unable to get local issuer certificate"},
        {"wrong host name", pki->caFile(), "wrong.example", "mismatch"},
    };
    for (const Case& c : cases) {
        // SetUp() has started a server as well, which the first case replaces unused.
        startServer(); // one client per server
        ASSERT_EQ(SslManager::initSslContext(0, 0, nullptr, nullptr, c.trustedRoots.c_str()), 1) << c.what;
        TlsRecorder client;
        connectAndHandshake(client, c.serverName);
        EXPECT_FALSE(client.handshakeReady) << c.what;
        ASSERT_EQ(client.losses.size(), 1u) << c.what;
        EXPECT_EQ(client.losses[0].find(VERIFY_FAILED), 0u) << client.losses[0];
        EXPECT_NE(client.losses[0].find(c.reasonPart), std::string::npos) << client.losses[0];
        // The failed connection stays in its handshake state and hears nothing more.
        EXPECT_TRUE(client.connection->isHandshaking()) << c.what;
        EXPECT_FALSE(client.connection->isHandshaked()) << c.what;
        // Turning the reactor for another 0.2 seconds gives a second loss report the chance to
        // show up before the count is checked again.
        testsupport::runFor(reactor, 0.2);
        EXPECT_EQ(client.losses.size(), 1u) << c.what;
        // The next case needs other trusted roots and so a new context. TearDown() calls this once
        // more after the last case.
        SslManager::deleteSslContext();
    }
}

TEST_F(SslServerPeerTest, ServerCloseAlertIsAZeroReturn)
{
    ASSERT_EQ(SslManager::initSslContext(0, 0, nullptr, nullptr, pki->caFile().c_str()), 1);
    TlsRecorder client;
    connectAndHandshake(client);
    ASSERT_TRUE(client.handshakeReady);
    const std::string close = "CLOSE\n";
    ASSERT_TRUE(client.connection->send(close.data(), static_cast<int>(close.size())));
    ASSERT_TRUE(runUntil(reactor, [&] { return !client.losses.empty(); }));
    // Comparing the whole vector checks the text and also that the close was reported just once.
    EXPECT_EQ(client.losses, std::vector<std::string>{"SSL Error zero return"});
    EXPECT_FALSE(client.connection->isHandshaked()); // closed
}

TEST_F(SslServerPeerTest, SystemRootsDoNotTrustTheTestCa)
{
    // The null CA file is the only difference from the setup whose handshake succeeds, so the
    // failure comes from the choice of roots and not from the server or its address.
    ASSERT_EQ(SslManager::initSslContext(0, 0, nullptr, nullptr, nullptr), 1);
    TlsRecorder client;
    connectAndHandshake(client);
    ASSERT_EQ(client.losses.size(), 1u);
    EXPECT_EQ(client.losses[0].find(VERIFY_FAILED), 0u) << client.losses[0];
}
