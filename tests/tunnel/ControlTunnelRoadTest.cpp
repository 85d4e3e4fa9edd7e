// The whole road on real sockets: the manager opens the tunnel, its handler logs in to a
// scripted tunnel server, the tunnel asks for the client configuration and the answer makes it
// CONNECTED.

#include "support/ReactorLoop.h"
#include "support/ScriptedTcpPeer.h"
#include "tunnel/ControlTunnelImpl.h"
#include "tunnel/ControlTunnelInfo.h"
#include "tunnel/TunnelEngine.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

namespace {

using Peer = testsupport::ScriptedTcpPeer;
using Seen = tunneltest::EventRecorder::Seen;

TEST(ControlTunnelRoadTest, LoginThenClientConfigurationMakeTheTunnelConnected)
{
    Reactor reactor;
    tunneltest::RecordingTunnelListener listener;
    tunneltest::TunnelEngine engine;
    tunneltest::setAccount(engine.config);
    std::vector<Peer::Step> steps = tunneltest::loginSteps(engine.config.getServiceRealm());
    // The request's payload starts with the client version; the rest is read on after the script.
    steps.push_back(Peer::expectUntil("3.0.0-0078"));
    steps.push_back(Peer::reply(tunneltest::simpleFrame(tunneltest::serverFrame(
        MsgType::GET_CLIENT_CONFIG_RESP, 1, true, "a.example;;sip.example.org;;;;;;;;;;;;;;;;;;;;;;;;srv-1"))));
    Peer server(steps);
    EXPECT_TRUE(engine.config.setProxyServerAddresses("127.0.0.1"));
    EXPECT_TRUE(engine.config.setProxyServerPorts(std::to_string(server.port()) + ":false"));
    TunnelConfig::ifc()->readConfig();

    auto* tunnel = static_cast<ControlTunnelImpl*>(engine.tunnels->getControlTunnel(&listener));
    ASSERT_TRUE(testsupport::runUntil(
        reactor, [&] { return !listener.reports.empty(); }, 10.0))
        << server.report();
    EXPECT_EQ(server.report(), "");
    EXPECT_EQ(listener.reports, std::vector<std::string>{"up"});
    EXPECT_TRUE(tunnel->isConnected());
    EXPECT_EQ(engine.recorder.events.back(), (Seen{Event::CONNECTED, 0, ""}));
    ControlTunnelInfo* info = engine.tunnels->getTunnelInfo();
    EXPECT_EQ(info->getTunnelConnectStatusCode(), 30);
    EXPECT_EQ(info->getSipAddress(), "sip.example.org");
    EXPECT_GT(info->getLocalTunnelPort(), 0);
    engine.tunnels->removeTunnelListener(&listener);
    testsupport::runFor(reactor, 0.02);
}

} // namespace
