// The control tunnel's walk over its servers when some of them refuse the secure connection: a
// server speaking only an outdated TLS version, and the test tunnel server presenting a
// certificate for another name. The walk goes on to the servers that do not refuse and stops
// only when every one has refused.
#include "sdk/core/ConnectError.h"
#include "support/ConfigEngine.h"
#include "support/ReactorLoop.h"
#include "tunnel/base/TunnelConfig.h"
#include "tunnel/base/TunnelConnectorListener.h"
#include "tunnel/base/TunnelHandler.h"
#include "tunnel/base/TunnelParam.h"
#include "tunnel/base/peer/ServerAccount.h"
#include "tunnel/base/peer/ServerCertificate.h"
#include "tunnel/base/peer/TlsPeerFixture.h"
#include "tunnel/base/peer/TunnelServerProcess.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using testsupport::runFor;
using testsupport::runUntil;
using tunnelpeer::TunnelServerProcess;

namespace {

const double WALK_SETTLE_SECONDS = 20.0;

class WalkRecorder : public TunnelConnectorListener {
public:
    void connIsUp(TunnelConnection*) override { ++ups; }
    void connIsDown(ConnectError* error) override { downs.push_back(error); }
    int ups = 0;
    std::vector<ConnectError*> downs;
};

class ConnectWalkPeerTest : public tunneltest::TlsPeerFixture {
protected:
    void SetUp() override
    {
        TlsPeerFixture::SetUp();
        TunnelConfig::cleanup();
        EXPECT_TRUE(engine.config.setUserId(tunnelpeer::USER));
        EXPECT_TRUE(engine.config.setUserPassword(tunnelpeer::PASSWORD));
    }
    void TearDown() override
    {
        handler.reset();
        TunnelConfig::cleanup();
        TlsPeerFixture::TearDown();
    }

    std::unique_ptr<TunnelServerProcess> startServer(const std::string& certFile, const std::string& keyFile)
    {
        TunnelServerProcess::Options o;
        o.realm = engine.config.getServiceRealm();
        o.method = tunnelpeer::LOGIN_METHOD;
        o.url = tunnelpeer::LOGIN_URL;
        o.users = {std::string(tunnelpeer::USER) + ":" + tunnelpeer::PASSWORD};
        o.certFile = certFile;
        o.keyFile = keyFile;
        auto server = std::make_unique<TunnelServerProcess>(o);
        EXPECT_EQ(server->error(), "");
        return server;
    }

    // A control tunnel over the TLS ports of 127.0.0.1, in this order; runs until it reports.
    void walk(const std::vector<int>& tlsPorts)
    {
        std::string ports;
        for (int port : tlsPorts)
            ports += (ports.empty() ? "" : ",") + std::to_string(port) + ":true";
        EXPECT_TRUE(engine.config.setProxyServerAddresses("127.0.0.1"));
        EXPECT_TRUE(engine.config.setProxyServerPorts(ports));
        TunnelConfig::ifc()->readConfig();
        handler = std::make_unique<TunnelHandler>("control", &owner, "", 0, 0, 0, 0);
        ASSERT_TRUE(runUntil(
            reactor, [this] { return owner.ups + owner.downs.size() > 0; }, WALK_SETTLE_SECONDS));
    }

    testsupport::ConfigEngine engine;
    WalkRecorder owner;
    std::unique_ptr<TunnelHandler> handler;
};

TEST_F(ConnectWalkPeerTest, RefusingServersAreWalkedPastAndTheWalkStopsWhenAllRefuse)
{
    tunnelpeer::ServerCertificate elsewhere(*pki, "DNS:elsewhere.test");
    ASSERT_EQ(elsewhere.error(), "");
    std::unique_ptr<netpeer::TlsTestPeer> outdated = startPeer(false, 0, TLS1_1_VERSION);
    std::unique_ptr<TunnelServerProcess> misnamed = startServer(elsewhere.certFile(), elsewhere.keyFile());
    std::unique_ptr<TunnelServerProcess> good = startServer(pki->serverCertFile(), pki->serverKeyFile());

    walk({outdated->port(), misnamed->tlsPort(), good->tlsPort()});
    EXPECT_EQ(owner.ups, 1);
    EXPECT_TRUE(owner.downs.empty());
    EXPECT_TRUE(misnamed->waitForEvents("TLS-FAILED")) << misnamed->log();
    EXPECT_TRUE(good->waitForEvents("LOGIN-OK")) << good->log();
    EXPECT_EQ(handler->state(), TunnelHandler::UP);
    handler.reset();

    owner = WalkRecorder();
    std::unique_ptr<netpeer::TlsTestPeer> outdatedAgain = startPeer(false, 0, TLS1_1_VERSION);
    walk({outdatedAgain->port(), misnamed->tlsPort()});
    EXPECT_EQ(owner.downs, std::vector<ConnectError*>{ConnectError::SSL_CONN_FAILED});
    EXPECT_EQ(handler->state(), TunnelHandler::FAILED);
    // Given up: nothing is tried again after the back-off of a pass (4 s).
    ASSERT_TRUE(misnamed->waitForEvents("TLS-FAILED", 2)) << misnamed->log();
    runFor(reactor, 4.5);
    EXPECT_EQ(misnamed->events("TLS-FAILED").size(), 2u);
    EXPECT_EQ(owner.downs.size(), 1u);
}

} // namespace
