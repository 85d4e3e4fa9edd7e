// The STUN manager on its own with a configuration of its own: where its server lists come
// from, what a configuration change makes it do, the switch of the STUN mode and the periodic
// rerun of discovery. Host names without a port would need SRV look-ups: the peer tests have
// those; here every entry is an address or has a port.

#include "stun/StunManager.h"

#include "BindingPeer.h"
#include "DiscoveryRecorders.h"
#include "sdk/core/Config.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using namespace stuntest;
using testsupport::runFor;
using testsupport::runUntil;

namespace {

std::vector<std::string> texts(const std::vector<InetAddr>& addresses)
{
    std::vector<std::string> out;
    for (const InetAddr& a : addresses)
        out.push_back(a.get_host_addr_port());
    return out;
}

// Counts lines, not occurrences: a line holding the text twice counts once. Tests that must tell
// one re-read from two use this instead of contains().
int linesWith(const testsupport::TraceCapture& capture, const std::string& text)
{
    const std::vector<std::string> lines = capture.lines();
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
}

// Members are built in this order and destroyed in reverse, so the manager goes first, while the
// configuration it points to and the reactor still exist.
class StunManagerTest : public ::testing::Test {
protected:
    // Reads the list from the discovery client and not from the configuration. An empty result can
    // mean a client without servers or no client at all, so it does not show by itself that the
    // manager runs.
    std::vector<std::string> stunServers()
    {
        StunClient* client = manager.discoveryClient();
        return client != nullptr ? client->getServers() : std::vector<std::string>{};
    }

    Reactor reactor; // first: the manager's resolver and timers live on it
    Config config{true};
    StunManager manager{&config};
};

// Checks the same defaults on both sides of a run: before start and after stop there is no
// discovery client to ask, and in between one discovery against a local peer gives real answers.
TEST_F(StunManagerTest, WithoutADiscoveryClientTheQueriesGiveTheDefaults)
{
    EXPECT_EQ(manager.getConfigParamMask(), 0x30018u);
    BindingPeer server(BindingPeer::openInternet);
    EXPECT_TRUE(config.setStunServers(server.entry()));
    ResultRecorder results;
    const auto expectDefaults = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(manager.getUdpNatType(), Unknown);
        EXPECT_EQ(manager.getUdpNatTypeString(), "Unknown");
        EXPECT_EQ(manager.getPublicAddress(), "0.0.0.0");
        EXPECT_TRUE(manager.isPublicAddress("0.0.0.0"));
        EXPECT_FALSE(manager.isUdpSupported());
        EXPECT_EQ(manager.getActiveServerAddress(), InetAddr());
        EXPECT_EQ(manager.getRoundTripTimeToCurrentStunServer(), 100);
        manager.registerStunResultListener(&results, true, 0); // dropped
    };
    expectDefaults("before start");

    manager.start();
    // Registered again because the registration before start was dropped. Had it been kept, the
    // recorder could hold two results where one is expected.
    manager.registerStunResultListener(&results, true, 0);
    ASSERT_TRUE(runUntil(reactor, [&] { return !results.types.empty(); }));
    EXPECT_EQ(results.types, std::vector<UdpNatType>{OpenInternet});
    EXPECT_EQ(manager.getUdpNatTypeString(), "OpenInternet");
    EXPECT_TRUE(manager.isUdpSupported());
    EXPECT_TRUE(manager.isPublicAddress("127.0.0.1"));
    EXPECT_EQ(manager.getActiveServerAddress().get_host_addr_port(), server.entry());

    manager.stop();
    expectDefaults("after stop");
    // Leaves 50 ms for a late delivery: the count must stay at 1 although expectDefaults()
    // registered the recorder once more after stop.
    runFor(reactor, 0.05);
    EXPECT_EQ(results.types.size(), 1u);
}

TEST_F(StunManagerTest, ServerListsFallBackToTheTunnelServersAndThenTheUsersDomain)
{
    const struct {
        const char* stun;
        const char* turn;
        const char* tunnel;
        const char* userId;
        std::vector<std::string> stunList;
        std::vector<std::string> turnList;
        const char* stunText; // what the media sessions are given
    } cases[] = {
        {"127.0.0.1:4001,127.0.0.2",
         "127.0.0.3:5001",
         "127.0.0.9",
         "alice@127.0.0.8",
         {"127.0.0.1:4001", "127.0.0.2:3478"},
         {"127.0.0.3:5001"},
         "127.0.0.1:4001,127.0.0.2"},
        {"",
         "",
         "127.0.0.9:443,127.0.0.7",
         "alice@127.0.0.8",
         {"127.0.0.9:443", "127.0.0.7:3478"},
         {"127.0.0.9:443", "127.0.0.7:3560"},
         "127.0.0.9:443,127.0.0.7"},
        {"", "", "", "alice@127.0.0.8", {"127.0.0.8:3478"}, {"127.0.0.8:3560"}, ""},
        {"", "", "", "alice", {}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("stun '") + c.stun + "', tunnel '" + c.tunnel + "', user '" + c.userId + "'");
        testsupport::TraceCapture capture("STUN", "INFO");
        // Each row writes all four settings, empty ones too, so no value is left over from the row
        // before.
        EXPECT_TRUE(config.setStunServers(c.stun));
        EXPECT_TRUE(config.setTurnServers(c.turn));
        EXPECT_TRUE(config.setProxyServerAddresses(c.tunnel));
        EXPECT_TRUE(config.setUserId(c.userId));
        manager.start();
        EXPECT_EQ(stunServers(), c.stunList);
        EXPECT_EQ(texts(manager.getTurnServers()), c.turnList);
        EXPECT_EQ(manager.getStunServers(), c.stunText);
        EXPECT_EQ(capture.contains("Got zero STUN servers! StunManager (and a lot of dependant stuff) disabled!"),
                  c.stunList.empty());
        manager.stop();
    }
}

// Which of the two re-reads a change announcement causes: the STUN servers (with a new run of
// discovery) and the TURN servers.
TEST_F(StunManagerTest, ConfigurationChangesRereadWhatTheMaskNames)
{
    struct Settings {
        const char* stun;
        const char* turn;
        const char* tunnel;
    };
    // The mask is given separately from the settings, so a row can announce less than what
    // changed: the row for the local address swaps both lists but names CP_LOCAL_ADDRESS alone,
    // and neither list is read again.
    const struct {
        const char* what;
        Settings before;
        Settings after;
        unsigned mask;
        bool locked;
        bool stunReread;
        bool turnReread;
    } cases[] = {
        {"new STUN list",
         {"127.0.0.1:4001", "127.0.0.1:5001", ""},
         {"127.0.0.1:4002", "127.0.0.1:5001", ""},
         CP_STUN_SERVERS,
         false,
         true,
         false},
        {"STUN list differing in case only",
         {"localhost:4001", "127.0.0.1:5001", ""},
         {"LocalHost:4001", "127.0.0.1:5001", ""},
         CP_STUN_SERVERS,
         false,
         false,
         false},
        {"new TURN list",
         {"127.0.0.1:4001", "127.0.0.1:5001", ""},
         {"127.0.0.1:4001", "127.0.0.1:5002", ""},
         CP_TURN_SERVERS,
         false,
         false,
         true},
        {"both lists in one announcement",
         {"127.0.0.1:4001", "127.0.0.1:5001", ""},
         {"127.0.0.1:4002", "127.0.0.1:5002", ""},
         CP_STUN_SERVERS | CP_TURN_SERVERS,
         false,
         true,
         true},
        {"tunnel servers standing in for both",
         {"", "", "127.0.0.9:443"},
         {"", "", "127.0.0.9:444"},
         CP_PROXY_SERVER_ADDRESSES,
         false,
         true,
         true},
        {"tunnel servers standing in for STUN only",
         {"", "127.0.0.1:5001", "127.0.0.9:443"},
         {"", "127.0.0.1:5001", "127.0.0.9:444"},
         CP_PROXY_SERVER_ADDRESSES,
         false,
         true,
         false},
        {"tunnel servers standing in for neither",
         {"127.0.0.1:4001", "127.0.0.1:5001", "127.0.0.9:443"},
         {"127.0.0.1:4001", "127.0.0.1:5001", "127.0.0.9:444"},
         CP_PROXY_SERVER_ADDRESSES,
         false,
         false,
         false},
        {"local address",
         {"127.0.0.1:4001", "127.0.0.1:5001", ""},
         {"127.0.0.1:4002", "127.0.0.1:5002", ""},
         CP_LOCAL_ADDRESS,
         false,
         false,
         false},
        {"a mask of other groups",
         {"127.0.0.1:4001", "127.0.0.1:5001", ""},
         {"127.0.0.1:4002", "127.0.0.1:5002", ""},
         CP_USER_ID | CP_LOG_LEVEL,
         false,
         false,
         false},
        {"locked: no STUN refresh",
         {"127.0.0.1:4001", "127.0.0.1:5001", ""},
         {"127.0.0.1:4002", "127.0.0.1:5002", ""},
         CP_STUN_SERVERS | CP_TURN_SERVERS,
         true,
         false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TraceCapture capture("STUN", "INFO");
        // Unlocked ahead of start, so a locked row cannot affect the one after it; the row's own
        // lock is applied later, between start and the announcement.
        EXPECT_TRUE(config.setClientLocked(false));
        EXPECT_TRUE(config.setStunServers(c.before.stun));
        EXPECT_TRUE(config.setTurnServers(c.before.turn));
        EXPECT_TRUE(config.setProxyServerAddresses(c.before.tunnel));
        manager.start();
        EXPECT_TRUE(config.setStunServers(c.after.stun));
        EXPECT_TRUE(config.setTurnServers(c.after.turn));
        EXPECT_TRUE(config.setProxyServerAddresses(c.after.tunnel));
        EXPECT_TRUE(config.setClientLocked(c.locked));
        capture.clear();

        manager.onConfigChanged(c.mask);

        // Counted, because one announcement naming both groups must cause one re-read of each
        // list. For localhost against LocalHost both counts are 0, so the comparison with the old
        // list ignores case.
        EXPECT_EQ(linesWith(capture, "Using STUN servers"), c.stunReread ? 1 : 0);
        EXPECT_EQ(linesWith(capture, "Changed list of stunservers to use from "), c.stunReread ? 1 : 0);
        // Judged apart from STUN: under the lock the TURN servers are still queried.
        EXPECT_EQ(linesWith(capture, "Querying for TURN servers"), c.turnReread ? 1 : 0);
        EXPECT_EQ(capture.contains("Local address changed to "), (c.mask & CP_LOCAL_ADDRESS) != 0);
        manager.stop();
    }
}

// Stop leaves the registration with the configuration in place, and a later start must not add
// another: two registrations would log two TURN queries for one notification.
TEST_F(StunManagerTest, ARestartKeepsASingleConfigurationRegistration)
{
    testsupport::TraceCapture capture("STUN", "INFO");
    EXPECT_TRUE(config.setTurnServers("127.0.0.1:5001"));
    manager.start();
    manager.stop();
    manager.start();
    capture.clear();
    config.notifyListeners(CP_TURN_SERVERS);
    EXPECT_EQ(linesWith(capture, "Querying for TURN servers"), 1);
    manager.stop();
    config.notifyListeners(CP_TURN_SERVERS);
    // The capture is not cleared in between, so 2 is one line from the running manager and one
    // from the stopped one.
    EXPECT_EQ(linesWith(capture, "Querying for TURN servers"), 2) << "a stopped manager still follows TURN";
}

// useOldStunMode() changes the default port at once but leaves reading the servers to the reactor,
// so the new list and user name are checked after a pass.
TEST_F(StunManagerTest, TheModeSwitchRereadsTheServersOnceOnTheNextPass)
{
    testsupport::TraceCapture capture("STUN", "INFO");
    // One entry without a port and one with: the default port of the mode applies to the first,
    // and 4001 must survive both switches.
    EXPECT_TRUE(config.setStunServers("127.0.0.1,127.0.0.2:4001"));
    EXPECT_TRUE(config.setOldStunUserName("oldname7"));
    manager.start();
    // Kept across both switches: the user name is read through this same pointer, so the switch
    // must update the client and not replace it.
    StunClient* client = manager.discoveryClient();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(stunServers(), (std::vector<std::string>{"127.0.0.1:3478", "127.0.0.2:4001"}));
    EXPECT_EQ(client->getUserName(), "");
    capture.clear();

    manager.useOldStunMode(true);
    // Asking for the mode already set does nothing: one trace line and, below, one re-read.
    manager.useOldStunMode(true);
    EXPECT_EQ(linesWith(capture, "Changed stun mode to old. Redo tests."), 1);
    EXPECT_FALSE(capture.contains("Using STUN servers")) << "not inside the call";
    EXPECT_EQ(manager.getDefaultStunPort(), 34501);
    // A single pass waiting at most 20 ms, in place of runFor(), shows that the re-read is due on
    // the very next pass.
    TimeValue pass(0, 20000);
    reactor.handle_events(&pass);
    EXPECT_EQ(linesWith(capture, "Using STUN servers"), 1);
    EXPECT_EQ(stunServers(), (std::vector<std::string>{"127.0.0.1:34501", "127.0.0.2:4001"}));
    EXPECT_EQ(client->getUserName(), "oldname7");
    // Time for a second re-read, in case the repeated call had queued one.
    runFor(reactor, 0.05);
    EXPECT_EQ(linesWith(capture, "Using STUN servers"), 1);

    manager.useOldStunMode(false);
    runFor(reactor, 0.05);
    EXPECT_TRUE(capture.contains("Changed stun mode to new. Redo tests."));
    EXPECT_EQ(stunServers(), (std::vector<std::string>{"127.0.0.1:3478", "127.0.0.2:4001"}));
    EXPECT_EQ(client->getUserName(), "");
    manager.stop();
}

TEST_F(StunManagerTest, StopWithdrawsAModeSwitchNotYetRunButTheModeStays)
{
    testsupport::TraceCapture capture("STUN", "INFO");
    EXPECT_TRUE(config.setStunServers("127.0.0.1"));
    EXPECT_TRUE(config.setOldStunUserName("oldname7"));
    manager.start();
    capture.clear();

    manager.useOldStunMode(true);
    manager.stop();
    runFor(reactor, 0.05);
    EXPECT_TRUE(capture.contains("Changed stun mode to old. Redo tests."));
    EXPECT_FALSE(capture.contains("Using STUN servers")) << "servers read again after stop";

    manager.start();
    EXPECT_EQ(stunServers(), std::vector<std::string>{"127.0.0.1:34501"});
    ASSERT_NE(manager.discoveryClient(), nullptr);
    EXPECT_EQ(manager.discoveryClient()->getUserName(), "oldname7");
    manager.stop();
}

// The interval in force at start counts. The later changes are not announced, so the first manager
// goes on with 1 s and its own peer while the second starts with 0 and runs discovery once.
TEST_F(StunManagerTest, TheRefreshTimerRerunsDiscoveryEveryIntervalUnlessItIsZero)
{
    BindingPeer refreshed(BindingPeer::openInternet);
    BindingPeer once(BindingPeer::openInternet);
    EXPECT_TRUE(config.setStunServers(refreshed.entry()));
    EXPECT_TRUE(config.setStunConnectivityCheckInterval(1));
    manager.start();
    // A second manager on the same settings, started after the interval became 0.
    EXPECT_TRUE(config.setStunServers(once.entry()));
    EXPECT_TRUE(config.setStunConnectivityCheckInterval(0));
    StunManager withoutRefresh(&config);
    withoutRefresh.start();

    // Runs fall at 0, 1 and 2 s; the extra 0.3 s keeps the third inside the window and a fourth,
    // at 3 s, well outside.
    runFor(reactor, 2.3);
    // Each run starts with a new Test I transaction.
    const auto runs = [](const BindingPeer& peer) {
        // A set of ids, because a retransmitted request repeats its transaction id and must not
        // count as another run.
        std::set<std::string> testOnes;
        for (const BindingRequest& r : peer.requests()) {
            if (r.changeFlags == 0)
                testOnes.insert(r.id);
        }
        return testOnes.size();
    };
    EXPECT_EQ(runs(refreshed), 3u) << "at 0, 1 and 2 s";
    EXPECT_EQ(runs(once), 1u);
    manager.stop();
    withoutRefresh.stop();
}

} // namespace
