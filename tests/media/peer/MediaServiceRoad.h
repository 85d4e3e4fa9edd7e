#pragma once

// The engine's tunnel services logged in to the test tunnel server with control frames on, and
// the test user's registration there: what a call's media sessions reserve, join and release
// their legs through. The server's media engine echoes (its media mode at start).

#include "media/MediaFakes.h"
#include "net/peer/PeerUtil.h"
#include "support/ReactorLoop.h"
#include "tunnel/ControlTunnel.h"
#include "tunnel/Registration.h"
#include "tunnel/TunnelEngine.h"
#include "tunnel/base/TunnelConfig.h"
#include "tunnel/base/peer/ServerAccount.h"
#include "tunnel/base/peer/TunnelServerProcess.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace mediapeer {

inline constexpr double SETTLE_SECONDS = 15.0;

class MediaServiceRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        netpeer::ignoreSigpipe();
        TunnelConfig::cleanup();
        EXPECT_TRUE(engine.config.setUserId(tunnelpeer::USER));
        EXPECT_TRUE(engine.config.setUserPassword(tunnelpeer::PASSWORD));
        server = std::make_unique<tunnelpeer::TunnelServerProcess>(
            tunnelpeer::TunnelServerProcess::controlOptions(engine.config.getServiceRealm()));
        ASSERT_EQ(server->error(), "");
        EXPECT_TRUE(engine.config.setProxyServerAddresses("127.0.0.1"));
        EXPECT_TRUE(engine.config.setProxyServerPorts(std::to_string(server->tcpPort()) + ":false"));
        TunnelConfig::ifc()->readConfig();
        control = engine.tunnels->getControlTunnel(&tunnelListener);
        ASSERT_NE(control, nullptr);
        ASSERT_TRUE(testsupport::runUntil(
            reactor, [this] { return !tunnelListener.reports.empty(); }, SETTLE_SECONDS))
            << server->log();
        ASSERT_EQ(tunnelListener.reports, std::vector<std::string>{"up"}) << server->log();
        registration = control->createRegistration(tunnelpeer::USER);
        ASSERT_NE(registration, nullptr);
    }

    void TearDown() override
    {
        if (registration != nullptr)
            registration->close();
        engine.tunnels->removeTunnelListener(&tunnelListener);
        testsupport::runFor(reactor, 0.05);
        engine.tunnels.reset();
        TunnelConfig::cleanup();
    }

    // Runs the reactor until the condition holds; false after the settle time.
    bool until(const std::function<bool()>& done, double seconds = SETTLE_SECONDS)
    {
        return testsupport::runUntil(reactor, done, seconds);
    }

    Reactor reactor;
    tunneltest::TunnelEngine engine;
    std::unique_ptr<tunnelpeer::TunnelServerProcess> server;
    tunneltest::RecordingTunnelListener tunnelListener;
    ControlTunnel* control = nullptr;
    Registration* registration = nullptr;
    mediatest::RecordingOwner owner;
};

} // namespace mediapeer
