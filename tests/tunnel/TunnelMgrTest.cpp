// The tunnel manager with its real control tunnel, whose handler walks a loopback port that
// accepts and never answers; the tunnel is brought up by handing it a fake connection and the
// server's answer.

#include "tunnel/TunnelMgr.h"

#include "sdk/core/ConfigListener.h"
#include "support/ReactorLoop.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"
#include "tunnel/ControlTunnelImpl.h"
#include "tunnel/TunnelEngine.h"
#include "tunnel/base/FakeTunnelConnection.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

namespace {

using tunneltest::RecordingTunnelListener;
using tunneltest::serverFrame;

// Public: the tables of cases below act on the fixture.
class TunnelMgrTest : public ::testing::Test {
public:
    // The constructor body runs once the engine exists, and the server settings must be in place
    // before a test opens its first tunnel.
    TunnelMgrTest() { server_.serve(engine.config); }

    TunnelMgr& manager() { return *engine.tunnels; }
    // Opens the tunnel, or joins the open one, then plays the server: a connection is handed over
    // and a positive configuration answer is delivered on it. The tunnel is connected on return,
    // without a turn of the reactor.
    ControlTunnelImpl* bringUp(RecordingTunnelListener& first)
    {
        auto* tunnel = static_cast<ControlTunnelImpl*>(manager().getControlTunnel(&first));
        tunnel->connIsUp(&connection);
        connection.deliver(serverFrame(MsgType::GET_CLIENT_CONFIG_RESP, 1, true, "a;;sip"));
        return tunnel;
    }

private:
    tunneltest::SilentTunnelServer server_;

public:
    Reactor reactor;
    // The listeners and the fake connection are declared before the engine, so they are destroyed
    // after it. The engine's destructor deletes the manager, whose tunnel may still refer to them.
    RecordingTunnelListener first;
    RecordingTunnelListener second;
    tunneltest::FakeTunnelConnection connection;
    tunneltest::TunnelEngine engine;
};

TEST_F(TunnelMgrTest, OneTunnelForAllListenersAndNoNoticeWhileItConnects)
{
    EXPECT_EQ(manager().getTunnelInfo(), nullptr);
    // A null listener opens no tunnel, so the next call is the one that creates it.
    EXPECT_EQ(manager().getControlTunnel(nullptr), nullptr);
    ControlTunnel* tunnel = manager().getControlTunnel(&first);
    ASSERT_NE(tunnel, nullptr);
    EXPECT_EQ(manager().getControlTunnel(&second), tunnel);
    // Far longer than the 5 ms after which a late listener is notified, so a notice scheduled
    // while the tunnel was still connecting would show up here.
    testsupport::runFor(reactor, 0.03);
    EXPECT_TRUE(first.reports.empty());
    EXPECT_TRUE(second.reports.empty());
    EXPECT_EQ(manager().getTunnelListeners(), (std::vector<ControlTunnelListener*>{&first, &second}));
}

TEST_F(TunnelMgrTest, ALateListenerHearsTheTunnelIsUpFromTheReactor)
{
    ControlTunnelImpl* tunnel = bringUp(first);
    EXPECT_EQ(manager().getControlTunnel(&second), tunnel);
    // A caller of getControlTunnel() can therefore store the returned pointer before its
    // tunnelIsUp() runs.
    EXPECT_TRUE(second.reports.empty()) << "not inside the call";
    ASSERT_TRUE(testsupport::runUntil(
        reactor, [this] { return !second.reports.empty(); }, 1.0));
    EXPECT_EQ(second.reports, std::vector<std::string>{"up"});
    // The notice goes to the late listener alone; the first one is not told a second time.
    EXPECT_EQ(first.reports, std::vector<std::string>{"up"});
}

TEST_F(TunnelMgrTest, ThePendingNoticeIsCancelledWhenItsListenerOrTheTunnelGoes)
{
    struct Case {
        const char* name;
        std::function<void(TunnelMgrTest&)> leave;
    };
    const Case cases[] = {
        {"listener leaves", [](TunnelMgrTest& t) { t.manager().removeTunnelListener(&t.second); }},
        {"tunnel closed",
         [](TunnelMgrTest& t) {
             // Removing the last listener is what closes the tunnel, so this case needs both
             // removals.
             t.manager().removeTunnelListener(&t.second);
             t.manager().removeTunnelListener(&t.first);
         }},
        {"manager stops", [](TunnelMgrTest& t) { t.manager().stop(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so reports from the previous round must be dropped before
        // the new listeners join.
        first.reports.clear();
        second.reports.clear();
        bringUp(first);
        manager().getControlTunnel(&second);
        c.leave(*this);
        // Ten times the delay of the notice: one that was not cancelled would have arrived by now.
        testsupport::runFor(reactor, 0.05);
        EXPECT_TRUE(second.reports.empty());
        // In the first case the tunnel is still open for the remaining listener, and the next
        // round has to start without one. After the case that stops the manager itself, this is a
        // harmless second stop.
        manager().stop();
    }
}

// The notice is due 5 ms after the late listener asked; the connection is lost before that.
TEST_F(TunnelMgrTest, ANoticeDueAfterTheTunnelWentDownSaysNothing)
{
    ControlTunnelImpl* tunnel = bringUp(first);
    manager().getControlTunnel(&second);
    // The second listener is already registered, so it hears of the loss at once. When its notice
    // falls due, the tunnel is no longer up and no "up" may follow the "down".
    tunnel->connIsDown(ConnectError::TCP_LOST);
    testsupport::runFor(reactor, 0.05);
    EXPECT_EQ(second.reports, std::vector<std::string>{"down TCP_LOST"});
}

TEST_F(TunnelMgrTest, AListenerAddedTwiceKeepsTheTunnelUntilRemovedTwice)
{
    ControlTunnel* tunnel = manager().getControlTunnel(&first);
    // Registrations are counted, not merged: two adds need two removals, and after the first
    // removal one registration still holds the tunnel.
    manager().getControlTunnel(&first);
    manager().removeTunnelListener(&first);
    EXPECT_NE(manager().getTunnelInfo(), nullptr);
    manager().removeTunnelListener(&first);
    EXPECT_EQ(manager().getTunnelInfo(), nullptr);
    // The pointer may still be read here because deletion waits for the reactor. After the run
    // below it must not be used.
    EXPECT_EQ(static_cast<ControlTunnelImpl*>(tunnel)->getState(), TunnelState::CLOSING) << "deleted on the next pass";
    testsupport::runFor(reactor, 0.02);
    manager().removeTunnelListener(&first); // nobody left: nothing happens
}

TEST_F(TunnelMgrTest, OnlyAWorkingUdpDisablesTheTunnelAndOnlyWithoutListeners)
{
    testsupport::TraceCapture trace("TUNNEL", "INFO");
    // With no tunnel open, neither of these results makes the manager open one; that is left to
    // getControlTunnel().
    for (UdpNatType blocked : {UdpBlocked, Unknown}) {
        manager().stunResultObtained(blocked);
        EXPECT_EQ(manager().getTunnelInfo(), nullptr) << "no tunnel is opened";
    }
    // Working UDP does lead to the disabling step, which logs the listener count. With 0 listeners
    // nobody needs the tunnel; with 1, as below, it has to stay.
    manager().stunResultObtained(OpenInternet);
    EXPECT_TRUE(trace.contains(", have 0 listeners"));

    manager().getControlTunnel(&first);
    manager().stunResultObtained(OpenInternet);
    EXPECT_TRUE(trace.contains(", have 1 listeners"));
    EXPECT_NE(manager().getTunnelInfo(), nullptr);
}

TEST_F(TunnelMgrTest, StartStopStartLeavesOneConfigListenerThatReconnectsOnTunnelSettings)
{
    // If stop() left its configuration listener registered, the second start() would add another
    // and one changed setting would reconnect the tunnel twice.
    manager().start();
    manager().stop();
    manager().start();
    auto* tunnel = static_cast<ControlTunnelImpl*>(bringUp(first));
    ASSERT_TRUE(tunnel->isConnected());

    // Capturing starts once the tunnel is up, so the lines counted below come from the two
    // notifications.
    testsupport::TraceCapture trace("TUNNEL", "INFO");
    engine.config.notifyListeners(CP_LOG_LEVEL);
    EXPECT_TRUE(tunnel->isConnected()) << "not a tunnel setting";
    engine.config.notifyListeners(CP_PROXY_SERVER_ADDRESSES);
    EXPECT_EQ(tunnel->getState(), TunnelState::CONNECTING);
    // A count rather than a mere search: 2 would mean a leftover listener, 0 that the restart
    // registered none.
    int reconnects = 0;
    for (const std::string& line : trace.lines())
        reconnects += line.find("Reconnecting tunnel") != std::string::npos ? 1 : 0;
    EXPECT_EQ(reconnects, 1);
    // The stop closes the tunnel, and the short run lets its deferred deletion happen while the
    // reactor and the fake connection still exist.
    manager().stop();
    testsupport::runFor(reactor, 0.02);
}

// The configuration store keeps the switch; the manager hands it to the probe on every start.
TEST(TunnelMgrLanCheckTest, StartHandsTheSavedLanCheckSettingToTheProbe)
{
    // The fixture is not used because its engine has an in-memory configuration, while here the
    // setting has to come from a file.
    Reactor reactor;
    for (bool enabled : {false, true}) {
        SCOPED_TRACE(enabled ? "enabled" : "disabled");
        testsupport::TempDir dir;
        dir.write("vdclient.cfg", std::string("[Tunnel]\nenableLanCheck=") + (enabled ? "true" : "false") + "\n");
        tunneltest::TunnelEngine engine(dir.str());
        // The probe's switch is static and outlasts an engine, so it is first set to the opposite
        // value. The check below can then pass only if start() applied the saved one.
        LanUtil::enableLanCheck(!enabled);
        engine.tunnels->start();
        EXPECT_EQ(LanUtil::isLanCheckEnabled(), enabled);
        engine.tunnels->stop();
    }
}

} // namespace
