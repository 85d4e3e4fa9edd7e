// External connections carrying a few kilobytes to a loopback echo server and back: directly,
// and through the test tunnel server, whose control tunnel answers "create" with a stream leg of
// its media engine, which carries the leg's bytes on to the echo server.

#include "net/peer/PeerUtil.h"
#include "support/ReactorLoop.h"
#include "tunnel/ControlTunnelImpl.h"
#include "tunnel/ExternalConnection.h"
#include "tunnel/ExternalConnectionImpl.h"
#include "tunnel/ExternalConnectionRecorder.h"
#include "tunnel/LoopbackEchoServer.h"
#include "tunnel/TunnelEngine.h"
#include "tunnel/base/peer/ServerAccount.h"
#include "tunnel/base/peer/TunnelServerProcess.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::runUntil;
using tunnelpeer::TunnelServerProcess;

const double EXTERNAL_SETTLE_SECONDS = 15.0;
const int EXTERNAL_CONN_REQUEST = 66;
const size_t CHUNK = 1000;

class ExternalConnectionPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        netpeer::ignoreSigpipe();
        TunnelConfig::cleanup();
        ASSERT_TRUE(remote.ok());
    }
    void TearDown() override
    {
        connection.reset();
        if (server != nullptr)
            engine->tunnels->removeTunnelListener(&tunnelListener);
        testsupport::runFor(reactor, 0.05);
    }

    void logIn()
    {
        EXPECT_TRUE(engine->config.setUserId(tunnelpeer::USER));
        EXPECT_TRUE(engine->config.setUserPassword(tunnelpeer::PASSWORD));
        TunnelServerProcess::Options o = TunnelServerProcess::controlOptions(engine->config.getServiceRealm());
        server = std::make_unique<TunnelServerProcess>(o);
        ASSERT_EQ(server->error(), "");
        EXPECT_TRUE(engine->config.setProxyServerAddresses("127.0.0.1"));
        EXPECT_TRUE(engine->config.setProxyServerPorts(std::to_string(server->tcpPort()) + ":false"));
        TunnelConfig::ifc()->readConfig();
        engine->tunnels->getControlTunnel(&tunnelListener);
        ASSERT_TRUE(runUntil(
            reactor, [&] { return !tunnelListener.reports.empty(); }, EXTERNAL_SETTLE_SECONDS))
            << server->log();
        ASSERT_EQ(tunnelListener.reports, std::vector<std::string>{"up"}) << server->log();
    }

    void connect()
    {
        connection.reset(engine->tunnels->createConnection("127.0.0.1", remote.port(), &heard));
        ASSERT_NE(connection, nullptr);
        ASSERT_TRUE(runUntil(
            reactor, [&] { return !heard.lines.empty(); }, EXTERNAL_SETTLE_SECONDS))
            << (server ? server->log() : "");
        ASSERT_EQ(heard.lines, std::vector<std::string>{"up"}) << (server ? server->log() : "");
    }

    // Sends the bytes in chunks, each as soon as the connection takes it, and waits for all of
    // them to come back in order.
    void echoBothWays(size_t size)
    {
        const std::string bytes = tunneltest::positionalBytes(size);
        ASSERT_TRUE(connection->isConnected());
        connection->start(); // a direct connection reads once started; a tunnelled one is already
        for (size_t at = 0; at < bytes.size(); at += CHUNK) {
            const int length = static_cast<int>(std::min(CHUNK, bytes.size() - at));
            ASSERT_TRUE(runUntil(reactor, [&] { return connection->send(bytes.data() + at, length); }))
                << "refused at " << at;
            TimeValue slice(0, 0);
            reactor.handle_events(&slice);
        }
        ASSERT_TRUE(runUntil(
            reactor, [&] { return heard.received.size() >= bytes.size(); }, EXTERNAL_SETTLE_SECONDS))
            << heard.received.size() << " of " << size << " bytes back";
        EXPECT_EQ(heard.received.size(), bytes.size());
        EXPECT_TRUE(heard.received == bytes) << "the bytes came back changed";
        // The echo server counts a send after it returns, which may be after the bytes arrived.
        EXPECT_TRUE(runUntil(reactor, [&] { return remote.echoed() == static_cast<long>(size); }));
    }

    Reactor reactor;
    tunneltest::LoopbackEchoServer remote;
    std::unique_ptr<TunnelServerProcess> server;
    std::unique_ptr<tunneltest::TunnelEngine> engine = std::make_unique<tunneltest::TunnelEngine>();
    tunneltest::RecordingTunnelListener tunnelListener;
    tunneltest::ExternalConnectionRecorder heard;
    std::unique_ptr<ExternalConnection> connection;
};

TEST_F(ExternalConnectionPeerTest, DirectWithoutControlTunnel)
{
    connect();
    echoBothWays(48 * 1024);
    connection->close();
    EXPECT_FALSE(connection->isConnected());
}

TEST_F(ExternalConnectionPeerTest, TunnelledThroughAStreamLegOfTheMediaEngine)
{
    logIn();
    connect();
    const std::string id = static_cast<ExternalConnectionImpl*>(connection.get())->getConnectionId();
    EXPECT_TRUE(server->waitForEvents("STREAM-UP")) << server->log();
    echoBothWays(48 * 1024);
    connection->close();
    ASSERT_TRUE(server->waitForControlFrame(EXTERNAL_CONN_REQUEST, 2)) << server->log();
    const std::vector<TunnelServerProcess::ControlFrame> requests = server->controlFrames(EXTERNAL_CONN_REQUEST);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].payload, id + ";;create;;127.0.0.1;;" + std::to_string(remote.port()));
    EXPECT_EQ(requests[1].payload, id + ";;close");
    EXPECT_TRUE(server->waitForEvents("LEG-RELEASED")) << server->log();
    EXPECT_TRUE(server->waitForEvents("STREAM-DOWN")) << server->log();
    // Congestion on the way may come and go; nothing goes down.
    EXPECT_EQ(std::count_if(heard.lines.begin(), heard.lines.end(),
                            [](const std::string& line) { return line.rfind("down", 0) == 0; }),
              0)
        << ::testing::PrintToString(heard.lines);
}

} // namespace
