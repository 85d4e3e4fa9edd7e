// The engine binding against a fake engine behind the API's tables: what each setting sends and
// reads, the start-up, the stop, and the status text of each event the engine raises.
#include "gui/VDControl.h"

#include "BoxAnswerer.h"
#include "FakeEngine.h"
#include "gui/MyLogHandler.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>
#include <tuple>

using guitest::BoxAnswerer;
using guitest::FakeEngine;

namespace {

// The engine comes first, so the control is destroyed before it and can still stop it. Building
// the control is a step of its own because its constructor already initialises the engine: a test
// sets the engine's fields first, then calls make.
struct Binding {
    FakeEngine engine;
    std::unique_ptr<VDControl> control;

    void make()
    {
        control = std::make_unique<VDControl>("/home/u/.tessaron", "/home/u/.tessaron/logs", nullptr, nullptr,
                                              engine.entryPoints());
    }
};

} // namespace

TEST(VDControl, InitialisesWithTheDataFolderAndLogFilesThere)
{
    Binding b;
    b.make();
    EXPECT_TRUE(b.control->isInitialized());
    EXPECT_EQ(b.engine.calls.front(), "initialize(2, 1)");
    EXPECT_EQ(b.engine.configDir, "/home/u/.tessaron");
    EXPECT_EQ(b.engine.logDir, "/home/u/.tessaron/logs");
    EXPECT_EQ(b.engine.logMode, 2);
}

// Without a data folder the engine saves nothing; without a log folder it logs nothing, since
// it would otherwise choose a folder below the root.
TEST(VDControl, InitialisesWithoutFoldersSilentlyAndNeverLogsBelowTheRoot)
{
    // The first case shows that the two folders are independent: the engine logs to the given
    // folder although there is no data folder.
    const std::tuple<QString, QString, std::string, int> cases[] = {
        {"", "/tmp/private-logs", "/tmp/private-logs", 2},
        {"", "", "", 0},
    };
    for (const auto& [dataDir, logDir, sentLogDir, mode] : cases) {
        SCOPED_TRACE(sentLogDir);
        FakeEngine engine;
        VDControl control(dataDir, logDir, nullptr, nullptr, engine.entryPoints());
        EXPECT_EQ(engine.configDir, "");
        EXPECT_EQ(engine.logDir, sentLogDir);
        EXPECT_EQ(engine.logMode, mode);
    }
}

// The default list goes in once, and only where the engine has none.
TEST(VDControl, StoresTheDefaultServerListOnlyWhenTheEngineHasNone)
{
    for (const std::string& stored : {std::string(""), std::string("ts9.example")}) {
        SCOPED_TRACE(stored);
        Binding b;
        // Has to be set before make, since the check for a stored list runs in the control's
        // constructor.
        b.engine.servers = stored;
        b.make();
        const std::vector<std::string> sets = b.engine.callsOf("setServers");
        if (stored.empty()) {
            ASSERT_EQ(sets.size(), 1u);
            EXPECT_EQ(b.engine.servers.find(' '), std::string::npos);
            // Five commas mean six servers, and the check above rules out spaces between them.
            EXPECT_EQ(std::count(b.engine.servers.begin(), b.engine.servers.end(), ','), 5);
        } else {
            EXPECT_TRUE(sets.empty());
            EXPECT_EQ(b.engine.servers, stored);
        }
    }
}

TEST(VDControl, AFailedInitialisationSaysSoAndLeavesEveryOperationAtItsDefault)
{
    Binding b;
    b.engine.initFails = true;
    // Must exist before make, because the message box is raised while the control is being built.
    BoxAnswerer box;
    b.make();
    EXPECT_EQ(box.title, "Startup failed");
    EXPECT_EQ(box.text, "Internal error #5364. Failed to start Tessaron. Please report to Kestrova");
    EXPECT_FALSE(b.control->isInitialized());
    EXPECT_FALSE(b.control->start());
    EXPECT_EQ(b.control->getUser(), "");
    EXPECT_EQ(b.control->getSipPort(), -1);
    EXPECT_EQ(b.control->activeLocalIPAddress(), "127.0.0.1");
    EXPECT_FALSE(b.control->setHttpProxyDirect());
    EXPECT_EQ(b.engine.calls, std::vector<std::string>{"initialize(2, 1)"});
}

TEST(VDControl, AFailedStartSaysSoAndSettingsStillWork)
{
    Binding b;
    b.engine.startFails = true;
    b.make();
    BoxAnswerer box;
    EXPECT_FALSE(b.control->start());
    EXPECT_EQ(box.text, "Internal error #5365. Failed to start Tessaron. Please report to Kestrova");
    // Settings go through the table that initialize gave, which a failed start leaves usable; stop
    // answers false because nothing runs.
    EXPECT_EQ(b.control->getUser(), "alice@example");
    EXPECT_FALSE(b.control->stop());
}

// Leaving stops the engine once: its thread and log end before the program does.
TEST(VDControl, GoingAwayStopsAStartedEngineOnce)
{
    Binding b;
    b.make();
    ASSERT_TRUE(b.control->start());
    // A second start answers true without reaching the engine, as the single start call below
    // shows.
    EXPECT_TRUE(b.control->start());
    b.control.reset();
    EXPECT_EQ(b.engine.callsOf("stop").size(), 1u);
    EXPECT_EQ(b.engine.callsOf("start").size(), 1u);
}

// The proxy account reads as domain and user split at a slash after the first character.
TEST(VDControl, ReadsTheProxySettingsWithTheAccountSplitIntoDomainAndUser)
{
    struct Case {
        const char* account;
        const char* domain;
        const char* user;
    };
    // Only the first slash splits, so "a/b/c" gives "a" and "b/c". In "/bob" the slash is the
    // first character and stays part of the user. "-" stands for no account and reads as two empty
    // texts.
    const Case cases[] = {
        {"corp/bob", "corp", "bob"}, {"bob", "", "bob"}, {"/bob", "", "/bob"}, {"-", "", ""}, {"a/b/c", "a", "b/c"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.account);
        Binding b;
        b.engine.proxyAccount = c.account;
        b.engine.autoDetect = 0;
        b.engine.proxyAddress = "http://proxy:3128";
        b.make();
        // The flags start true and the script as "old", so the test fails if the read leaves one
        // of them unwritten.
        bool autoDetect = true, direct = true;
        QString address, pac = "old", domain, user;
        b.control->getHttpProxySettings(autoDetect, direct, address, pac, domain, user);
        EXPECT_FALSE(autoDetect);
        EXPECT_FALSE(direct);
        EXPECT_EQ(address, "http://proxy:3128");
        EXPECT_EQ(pac, "");
        EXPECT_EQ(domain, c.domain);
        EXPECT_EQ(user, c.user);
    }
}

TEST(VDControl, ARefusedProxyReadLeavesTheTextsAndClearsTheFlags)
{
    Binding b;
    b.engine.refused = {"getHttpProxySettings"};
    b.make();
    bool autoDetect = true, direct = true;
    QString address = "a", pac = "p", domain = "d", user = "u";
    b.control->getHttpProxySettings(autoDetect, direct, address, pac, domain, user);
    EXPECT_FALSE(autoDetect);
    EXPECT_FALSE(direct);
    // One letter per text: joined they give "apdu" only if the refused read changed none of the
    // four.
    EXPECT_EQ(address + pac + domain + user, "apdu");
}

// "-" clears a setting in the engine; a "-" beside a real account would become its password.
TEST(VDControl, SendsProxySettingsWithOnlyTheClearingDashTheEngineExpects)
{
    struct Case {
        const char* domain;
        const char* user;
        const char* password;
        const char* sent;
    };
    // Only when domain, user and password are all empty does the pair of dashes go out. Otherwise
    // the values go as typed, with domain and user joined by a slash when there is a domain:
    // "corp" and "bob" become "corp/bob". An empty password beside a user is sent empty, and a
    // password alone goes with an empty account.
    const Case cases[] = {
        {"", "", "", "setHttpProxyCredentials(-, -)"},
        {"corp", "bob", "pw", "setHttpProxyCredentials(corp/bob, pw)"},
        {"", "bob", "pw", "setHttpProxyCredentials(bob, pw)"},
        {"corp", "bob", "", "setHttpProxyCredentials(corp/bob, )"},
        {"", "bob", "", "setHttpProxyCredentials(bob, )"},
        {"", "", "pw", "setHttpProxyCredentials(, pw)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        Binding b;
        b.make();
        EXPECT_TRUE(b.control->setHttpProxyCredentials(c.domain, c.user, c.password));
        EXPECT_EQ(b.engine.calls.back(), c.sent);
    }

    Binding b;
    b.make();
    b.control->setHttpProxyAddress("");
    b.control->setHttpProxyPAC("");
    b.control->setHttpProxyAddress("proxy:8080");
    b.control->setHttpProxyPAC("http://pac/x.pac");
    const std::vector<std::string> expected{"setHttpProxyAddress(-)", "setHttpProxyPAC(-)",
                                            "setHttpProxyAddress(proxy:8080)", "setHttpProxyPAC(http://pac/x.pac)"};
    // callsOf matches the start of a call, so one prefix gathers the address and script calls in
    // the order they were sent.
    EXPECT_EQ(b.engine.callsOf("setHttpProxy"), expected);
}

// Tunnelled signalling off means automatic, never a fixed UDP or TCP.
TEST(VDControl, TunnelledSignallingIsModeZeroAndOffIsAutomatic)
{
    Binding b;
    b.make();
    b.control->setAlwaysTunnelSignaling(true);
    b.control->setAlwaysTunnelSignaling(false);
    EXPECT_EQ(b.engine.callsOf("setSignalingMode"),
              (std::vector<std::string>{"setSignalingMode(0)", "setSignalingMode(3)"}));
    // Only mode 0 reads as tunnelled; 1, 2 and 3 all answer false.
    for (int mode : {0, 1, 2, 3}) {
        b.engine.signalingMode = mode;
        EXPECT_EQ(b.control->getAlwaysTunnelSignaling(), mode == 0) << mode;
    }
    // Back to 0, which would read as true, so the false below can only come from the refused call.
    b.engine.signalingMode = 0;
    b.engine.refused = {"getSignalingMode"};
    EXPECT_FALSE(b.control->getAlwaysTunnelSignaling());
}

TEST(VDControl, ReadsSettingsAndAnswersDefaultsWhenTheEngineRefuses)
{
    Binding b;
    b.engine.sipPort = 5062;
    b.engine.iceEnabled = 1;
    b.engine.alwaysTunnelMedia = 1;
    b.make();
    EXPECT_EQ(b.control->getUser(), "alice@example");
    EXPECT_TRUE(b.control->isUserSet());
    EXPECT_EQ(b.control->getSipPort(), 5062);
    EXPECT_TRUE(b.control->isIceEnabled());
    EXPECT_TRUE(b.control->getAlwaysTunnelMedia());
    EXPECT_EQ(b.control->getVersion(), "9.8.7");
    EXPECT_EQ(b.control->activeLocalIPAddress(), "192.0.2.7");

    // The engine refuses after every value has been read once, so the defaults also show that the
    // control does not fall back on an earlier answer. isUserSet turns false too, since a user
    // that cannot be read counts as not set.
    b.engine.refused = {
        "getUser", "getSipPort", "getIceEnabled", "getAlwaysTunnelMedia", "getVersion", "findActiveLocalIPAddress"};
    EXPECT_EQ(b.control->getUser(), "");
    EXPECT_FALSE(b.control->isUserSet());
    EXPECT_EQ(b.control->getSipPort(), -1);
    EXPECT_FALSE(b.control->isIceEnabled());
    EXPECT_FALSE(b.control->getAlwaysTunnelMedia());
    EXPECT_EQ(b.control->getVersion(), "");
    EXPECT_EQ(b.control->activeLocalIPAddress(), "127.0.0.1");
}

// Failures are logged with the user id, never with the password.
TEST(VDControl, AFailedSetUserLogsTheUserButNotThePassword)
{
    QTemporaryDir logs;
    MyLogHandler logger("Tessaron client", false);
    ASSERT_TRUE(logger.open(logs.path().toStdString(), 500000));
    FakeEngine engine;
    engine.refused = {"setUser"};
    // Declared after the logger and the engine it uses, so it is destroyed before them.
    VDControl control("", logs.path(), &logger, nullptr, engine.entryPoints());
    control.setUser("bob@example", "s3cret!");
    QFile file(logs.path() + "/vdcgui0.log");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // The mask has five stars for a password of seven characters, so the log does not show its
    // length either.
    EXPECT_TRUE(text.contains("VDControl: failed to set user: bob@example, passwd: *****")) << text.constData();
    EXPECT_FALSE(text.contains("s3cret!"));
}

// The engine raises its own connect-error codes as sub-states; from keep-alive missing to
// missing proxy credentials they lie one above the API's names. Every sub-state it can send
// with a failure, and the states it reports.
TEST(VDControl, ShowsTheStatusTextForEveryEventTheEngineRaises)
{
    struct Case {
        int state;
        int subState;
        const char* engineName;
        const char* text;
    };
    const char* const disabled = "Error: Disabled";
    const char* const proxy = "Error: Failed to connect to Http proxy";
    const char* const illegal = "Error: Illegal userId/Password";
    // The state decides before the sub-state: 8 is a proxy error under VDC_STATE_FAILED but still
    // "Connecting..." under VDC_STATE_CONNECTING, and 5 under the unknown state 55 gives
    // "Unknown". Within a failure, 5, 6 and 7 concern the account, 8, 9 and 13 the proxy, and the
    // others listed read as disabled.
    const Case cases[] = {
        {VDC_STATE_CONNECTED, 0, "connected", "Connected"},
        {VDC_STATE_UDP_CONNECTED, 0, "connected on UDP", "Connected"},
        {VDC_STATE_CONNECTING, 1, "TCP_LOST", "Connecting..."},
        {VDC_STATE_CONNECTING, 2, "TCP_CONN_FAILED", "Connecting..."},
        {VDC_STATE_CONNECTING, 4, "KEEP_ALIVE_MISSING", "Connecting..."},
        {VDC_STATE_CONNECTING, 8, "HTTP_UNKNOWN_INPUT", "Connecting..."},
        {VDC_STATE_FAILED, 0, "UNKNOWN", disabled},
        {VDC_STATE_FAILED, 1, "TCP_LOST", disabled},
        {VDC_STATE_FAILED, 2, "TCP_CONN_FAILED", disabled},
        {VDC_STATE_FAILED, 4, "KEEP_ALIVE_MISSING", disabled},
        {VDC_STATE_FAILED, 5, "VD_AUTH_DATA_MISS", "Error: UserId/Password not set"},
        {VDC_STATE_FAILED, 6, "VD_AUTH_REJECT", illegal},
        {VDC_STATE_FAILED, 7, "VD_AUTH_UNKNOWN_INPUT", illegal},
        {VDC_STATE_FAILED, 8, "HTTP_UNKNOWN_INPUT", proxy},
        {VDC_STATE_FAILED, 9, "HTTP_UNSUPP_AUTH", proxy},
        {VDC_STATE_FAILED, 10, "CTRL_TNL_NOT_CONN", disabled},
        {VDC_STATE_FAILED, 11, "SSL_CONN_FAILED", disabled},
        {VDC_STATE_FAILED, 13, "HTTP_NO_AUTH_CRED", proxy},
        {VDC_STATE_FAILED, 17, "CONFIG_UPDATED", disabled},
        {VDC_STATE_FAILED, 18, "DISABLED_BY_ZRV", disabled},
        {VDC_STATE_FAILED, 19, "BAD_SIP_PORT", disabled},
        {VDC_STATE_FAILED, 20, "BAD_SERVER_ADDR", disabled},
        {VDC_STATE_NOT_RUNNING, 0, "not running", "Unknown"},
        {VDC_NO_STATE_CHANGE, 0, "no change", "Unknown"},
        {55, 5, "a state of no name", "Unknown"},
    };
    Binding b;
    b.make();
    // The callbacks are handed over at start, so an event can reach the control only after this.
    ASSERT_TRUE(b.control->start());
    // The spy records during the emit, and raise is called on this thread, so the signal is there
    // when raise returns.
    QSignalSpy spy(b.control.get(), &VDControl::tessaronStatusChanged);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.engineName);
        // One signal is expected for every event, even when the text repeats: both connected
        // states give "Connected" one after the other and each is announced.
        spy.clear();
        ASSERT_TRUE(b.engine.raise(c.state, c.subState, "info"));
        ASSERT_EQ(spy.size(), 1);
        EXPECT_EQ(spy.at(0).at(0).toString(), c.text) << c.state << "/" << c.subState;
        // The engine's words go with the status, except once connected.
        const bool connected = c.state == VDC_STATE_CONNECTED || c.state == VDC_STATE_UDP_CONNECTED;
        EXPECT_EQ(spy.at(0).at(1).toString(), connected ? "" : "info");
    }
}

// Events come on the engine thread and reach a receiver on the GUI thread queued, in order.
TEST(VDControl, EventsFromTheEngineThreadReachTheGuiThreadInOrder)
{
    Binding b;
    b.make();
    ASSERT_TRUE(b.control->start());
    QStringList received;
    // Belongs to the test's thread. As the signal is emitted on another one, Qt's automatic
    // connection queues the call instead of running it on the engine thread, so received needs no
    // lock.
    QObject receiver;
    QObject::connect(b.control.get(), &VDControl::tessaronStatusChanged, &receiver,
                     [&received](const QString& status) { received << status; });
    std::thread engineThread([&b] {
        b.engine.raise(VDC_STATE_CONNECTING, 2, "");
        b.engine.raise(VDC_STATE_CONNECTED, 0, "");
        b.engine.raise(VDC_STATE_FAILED, 18, "");
    });
    engineThread.join();
    // join has returned, so all three events have been raised; an empty list shows that they are
    // waiting in the queue.
    EXPECT_TRUE(received.isEmpty());
    // Runs the queued calls; without it nothing would arrive, since the test has no running event
    // loop.
    QCoreApplication::processEvents();
    EXPECT_EQ(received, (QStringList{"Connecting...", "Connected", "Error: Disabled"}));
}

TEST(VDControl, NamesTheStates)
{
    // Names are given for exact values only: 41 lies next to VDC_STATE_FAILED, which is 40, and is
    // still "NOT_SET".
    const std::pair<int, const char*> cases[] = {{10, "VDC_STATE_UDP_CONNECTED"},
                                                 {20, "VDC_STATE_CONNECTING"},
                                                 {30, "VDC_STATE_CONNECTED"},
                                                 {40, "VDC_STATE_FAILED"},
                                                 {99, "VDC_NO_STATE_CHANGE"},
                                                 {0, "NOT_SET"},
                                                 {41, "NOT_SET"}};
    for (const auto& [state, name] : cases)
        EXPECT_EQ(VDControl::stateToString(state), name) << state;
}
