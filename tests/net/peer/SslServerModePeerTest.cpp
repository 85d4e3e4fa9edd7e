// The server side of a TLS connection over an accepted socket, with openssl s_client as the
// client. Nothing in the engine builds one yet; the implementation carries it.
#include "net/LoopbackPeer.h"
#include "net/SslConnectionImplementation.h"
#include "net/SslManager.h"
#include "net/peer/ChildProcess.h"
#include "net/peer/PeerUtil.h"
#include "net/peer/TestPki.h"
#include "support/ReactorLoop.h"
#include "support/StreamRecorder.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

using testsupport::runUntil;

// The order matters: the context gets the server's certificate first, the client is started
// against the listener, and the accepted descriptor is then wrapped in a connection. The test
// turns the reactor itself while it waits for the handshake, the client's data and the loss at the
// end.
TEST(SslServerModePeerTest, AcceptedSocketHandshakesAndCarriesData)
{
    netpeer::ignoreSigpipe();
    netpeer::TestPki pki;
    ASSERT_EQ(pki.error(), "");
    ASSERT_EQ(SslManager::initSslContext(0, 0, pki.serverCertFile().c_str(), pki.serverKeyFile().c_str(),
                                         pki.caFile().c_str()),
              1);
    Reactor reactor;
    testsupport::TraceCapture trace;
    looptest::RawTcpListener listener(1);
    netpeer::ChildProcess client;
    const std::string clientLog = pki.dir() + "/s_client.log";
    // -verify_return_error makes s_client give up on a bad certificate where it would otherwise
    // carry on, so a finished handshake also shows that the certificate is accepted for localhost.
    ASSERT_TRUE(client.start({netpeer::ChildProcess::findProgram("openssl"), "s_client", "-connect",
                              "127.0.0.1:" + std::to_string(listener.address().hport()), "-CAfile", pki.caFile(),
                              "-verify_hostname", "localhost", "-verify_return_error"},
                             clientLog));
    int accepted = listener.accept(5000);
    ASSERT_GE(accepted, 0) << netpeer::readFile(clientLog);

    QOXSocket socket(QOXSocket::TCP, nullptr, accepted);
    auto* connection = new SslConnectionImplementation(&reactor, socket);
    testsupport::TlsRecorder user;
    connection->setListener(&user);
    EXPECT_TRUE(connection->isPlainConnection());
    connection->start();
    ASSERT_TRUE(connection->open(-1, false));
    EXPECT_TRUE(connection->isHandshaking());
    // A loss ends the wait as well, so that a failed handshake does not hold up the test.
    ASSERT_TRUE(runUntil(reactor, [&] { return connection->isHandshaked() || !user.losses.empty(); }))
        << netpeer::readFile(clientLog);
    EXPECT_FALSE(user.handshakeReady); // the server side completes without a callback

    client.writeInput("ping\n");
    ASSERT_TRUE(runUntil(reactor, [&] { return user.input == "ping\n"; })) << user.input;
    EXPECT_TRUE(connection->send("pong\n", 5));
    // waitUntil() only sleeps and reads the log again; it does not turn the reactor, so "pong" has
    // to leave within send() itself.
    EXPECT_TRUE(
        netpeer::waitUntil([&] { return netpeer::readFile(clientLog).find("pong") != std::string::npos; }, 5000));

    // Ending the client drops the connection, which has to reach the recorder as exactly one loss.
    client.stop();
    ASSERT_TRUE(runUntil(reactor, [&] { return !user.losses.empty(); }));
    EXPECT_EQ(user.losses.size(), 1u);
    // The connection was given the addresses of user and reactor, both locals, so it goes before
    // they do.
    connection->destroy();
    SslManager::deleteSslContext();
}
