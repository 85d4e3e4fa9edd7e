// The connect iterator against the real tunnel settings and the real PAC engine, whose scripts
// are served on loopback: the order of a pass, PAC failure and caching, the waits it arms, and
// its owner deleting it inside a PAC answer.

#include "tunnel/base/TunnelConnectIterator.h"

#include "sdk/core/ConnectError.h"
#include "support/ConfigEngine.h"
#include "support/ReactorLoop.h"
#include "support/ScriptedTcpPeer.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"
#include "tunnel/base/ConnectIteratorOwner.h"
#include "tunnel/base/LoopbackPorts.h"
#include "tunnel/base/TunnelConfig.h"
#include "tunnel/base/TunnelParam.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using testsupport::runFor;
using testsupport::runUntil;
using testsupport::ScriptedTcpPeer;

// "a1:444 via p:3128" or "a1:444 direct".
std::string describe(const TunnelParam* p)
{
    const std::string server = p->serverAddress + ":" + std::to_string(p->serverPort);
    if (!p->isProxiedConnection())
        return server + " direct";
    return server + " via " + p->httpProxyAddress + ":" + std::to_string(p->httpProxyPort);
}

// Keeps the list's order, so comparing the result with an expected vector checks the order of a
// pass as well as its entries.
std::vector<std::string> describe(const std::vector<TunnelParam*>& list)
{
    std::vector<std::string> texts;
    for (const TunnelParam* p : list)
        texts.push_back(describe(p));
    return texts;
}

// Stands in for the iterator's owner. Records are turned into text while the call runs, so the
// expectations don't depend on how long the iterator keeps a TunnelParam.
class RecordingOwner : public ConnectIteratorOwner {
public:
    void goConnect(TunnelParam* param) override
    {
        // Recorded before the callback runs, because onConnect may delete the iterator, and with
        // it perhaps the record.
        connected.push_back(describe(param));
        if (onConnect)
            onConnect();
    }
    void connIsDown(TunnelParam* param, ConnectError* error) override
    {
        downs.push_back(error);
        downParam = describe(param);
    }

    std::vector<std::string> connected;
    // Errors are compared by pointer: the tests expect the very ConnectError constant, such as
    // ConnectError::BAD_SERVER_ADDR.
    std::vector<ConnectError*> downs;
    std::string downParam;
    std::function<void()> onConnect;
};

// Serves one PAC script to the first client that asks.
std::unique_ptr<ScriptedTcpPeer> pacServer(const std::string& answer, int delayMs = 0)
{
    // The script ignores url and host, so every server address asked about gets the same answer.
    const std::string script = "function FindProxyForURL(url, host) { return \"" + answer + "\"; }";
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n"
                                 "Content-Length: " +
                                 std::to_string(script.size()) + "\r\n\r\n" + script;
    // The blank line ends the request's headers. After it the peer waits delayMs before replying,
    // which gives a test time to act while the answer is outstanding.
    return std::make_unique<ScriptedTcpPeer>(
        std::vector<ScriptedTcpPeer::Step>{ScriptedTcpPeer::expectUntil("\r\n\r\n"), ScriptedTcpPeer::wait(delayMs),
                                           ScriptedTcpPeer::reply(response), ScriptedTcpPeer::close()});
}

// Two peers differ here just in the port, which is enough to make the PAC URL a different one.
std::string pacUrl(const ScriptedTcpPeer& peer)
{
    return "http://127.0.0.1:" + std::to_string(peer.port()) + "/proxy.pac";
}

// Counts the requests a peer has received by their "GET " text; a script that was fetched once and
// then reused gives 1.
int requestsIn(const std::string& received)
{
    int count = 0;
    for (size_t at = received.find("GET "); at != std::string::npos; at = received.find("GET ", at + 1))
        ++count;
    return count;
}

class TunnelConnectIteratorTest : public ::testing::Test {
protected:
    ~TunnelConnectIteratorTest() override
    {
        // The iterator goes first, while the settings, the owner and the reactor it works with
        // still exist; the settings singleton is torn down after it.
        iterator.reset();
        TunnelConfig::cleanup();
    }

    // Writes the values to the engine's configuration, then has TunnelConfig read them. The empty
    // defaults matter when a test calls this again: they clear a proxy or PAC URL left by the
    // previous call.
    void configure(const std::string& addresses, const std::string& ports, const std::string& proxy = "",
                   const std::string& pac = "")
    {
        EXPECT_TRUE(engine.config.setProxyServerAddresses(addresses));
        EXPECT_TRUE(engine.config.setProxyServerPorts(ports));
        EXPECT_TRUE(engine.config.setHttpProxyAddress(proxy));
        EXPECT_TRUE(engine.config.setProxyAutoConfigUrl(pac));
        TunnelConfig::ifc()->readConfig();
    }

    // Starts a fresh iterator and waits until it hands over its first entry.
    void startAndAwaitFirst()
    {
        // A fresh recorder makes the wait below see this iterator's first entry and not one left
        // from an earlier case.
        owner = RecordingOwner();
        iterator = std::make_unique<TunnelConnectIterator>(&owner);
        iterator->start();
        ASSERT_TRUE(runUntil(reactor, [this] { return !owner.connected.empty(); }));
    }

    Reactor reactor;
    testsupport::ConfigEngine engine;
    RecordingOwner owner;
    std::unique_ptr<TunnelConnectIterator> iterator;
};

// Checks the whole list of a pass, not just the entries handed over. PAC answers are grouped per
// server, followed by the configured proxy for all servers, then direct for all servers. A road
// already listed is not repeated: in the first case PAC gives 4 x 2 = 8 entries and the proxy 4
// more, and no direct block follows because PAC already said DIRECT, so 12 in total.
TEST_F(TunnelConnectIteratorTest, APassListsPacAnswersThenTheConfiguredProxyThenDirect)
{
    struct Case {
        const char* name;
        std::optional<std::string> pacAnswer;
        std::string proxy;
        std::vector<std::string> expected;
    };
    // Ports vary fastest: every port of a1 comes before the first port of a2, in the order the
    // settings list them.
    const std::vector<std::string> direct = {"a1:444 direct", "a1:443 direct", "a2:444 direct", "a2:443 direct"};
    const std::vector<std::string> viaQ = {"a1:444 via q:8080", "a1:443 via q:8080", "a2:444 via q:8080",
                                           "a2:443 via q:8080"};
    auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {"PAC proxy and direct, configured proxy", "PROXY p:3128; DIRECT", "q:8080",
         join({"a1:444 via p:3128", "a1:444 direct", "a1:443 via p:3128", "a1:443 direct", "a2:444 via p:3128",
               "a2:444 direct", "a2:443 via p:3128", "a2:443 direct"},
              viaQ)},
        {"no PAC, no proxy", std::nullopt, "", direct},
        {"configured proxy only", std::nullopt, "q:8080", join(viaQ, direct)},
        {"PAC answers DIRECT only", "DIRECT", "", direct},
        {"PAC names the configured proxy", "PROXY q:8080", "q:8080", join(viaQ, direct)},
        {"SOCKS is tried as direct", "SOCKS s:1080", "", direct},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a PAC answer there is no peer and the URL stays empty. Otherwise the peer must
        // live until the end of this round, since the iterator fetches from it while the reactor
        // runs.
        std::unique_ptr<ScriptedTcpPeer> pac = c.pacAnswer ? pacServer(*c.pacAnswer) : nullptr;
        configure("a1,a2", "444:false,443:true", c.proxy, pac ? pacUrl(*pac) : "");
        startAndAwaitFirst();
        EXPECT_EQ(describe(iterator->connectList()), c.expected);
        // Comparing with a one-element vector also proves that the later entries have not been
        // handed over yet.
        EXPECT_EQ(owner.connected, std::vector<std::string>{c.expected.front()}) << "the first entry at once";
        // An entry through a proxy gets a maxConnectTime of 1, a direct one 2.
        for (const TunnelParam* p : iterator->connectList())
            EXPECT_EQ(p->maxConnectTime, p->isProxiedConnection() ? 1 : 2) << describe(p);
        EXPECT_EQ(iterator->state(), TunnelConnectIterator::CONNECTING);
    }
}

TEST_F(TunnelConnectIteratorTest, AFailedPacFetchWarnsOnceAndFallsBackToProxyAndDirect)
{
    // Must exist before the iterator starts, because the lines counted below are written during
    // that first pass.
    testsupport::TraceCapture trace("TUNNEL", "DEBUG");
    // Two addresses are needed here: with one, a warning per pass could not be told from a warning
    // per address.
    configure("a1,a2", "444:false", "q:8080",
              "http://127.0.0.1:" + std::to_string(tunneltest::closedPort()) + "/proxy.pac");
    startAndAwaitFirst();

    EXPECT_EQ(describe(iterator->connectList()),
              (std::vector<std::string>{"a1:444 via q:8080", "a2:444 via q:8080", "a1:444 direct", "a2:444 direct"}));
    int warnings = 0;
    int questions = 0;
    // Each comparison yields 0 or 1, so the sums are the number of lines holding the text.
    for (const std::string& line : trace.lines()) {
        warnings += line.find("WARNING: Failed retrieving proxies for") != std::string::npos;
        questions += line.find("Getting proxy from PAC for uri") != std::string::npos;
    }
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(questions, 1) << "the second address is not asked about in that pass";
}

TEST_F(TunnelConnectIteratorTest, APacScriptIsFetchedOncePerUrl)
{
    testsupport::TraceCapture trace("TUNNEL", "DEBUG");
    std::unique_ptr<ScriptedTcpPeer> first = pacServer("PROXY p:3128");
    configure("a1", "444:false", "", pacUrl(*first));
    startAndAwaitFirst();
    ASSERT_EQ(describe(iterator->connectList()), (std::vector<std::string>{"a1:444 via p:3128", "a1:444 direct"}));

    // The pass is used up; the timer's work is done here at once instead of after the back-off.
    auto nextPass = [this](size_t connectedBefore) {
        // The list has two entries and the first was handed over at the start. The first call
        // steps to the second entry, the next call runs off the end. The reactor doesn't run in
        // between, so the wait armed by the first call never fires and owner.connected doesn't
        // grow.
        iterator->getNextParam();
        iterator->getNextParam();
        ASSERT_TRUE(iterator->isExhausted());
        iterator->onTimeout(nullptr);
        // The PAC answer may arrive through the reactor, so the new pass is recognised by one more
        // entry handed over: from 1 to 2 in the first call of nextPass, from 2 to 3 in the second.
        ASSERT_TRUE(runUntil(reactor, [&] { return owner.connected.size() > connectedBefore; }));
    };
    nextPass(1);
    EXPECT_EQ(describe(iterator->connectList()), (std::vector<std::string>{"a1:444 via p:3128", "a1:444 direct"}));
    EXPECT_TRUE(trace.contains("Pac-script is unchanged, using old script"));
    // The second pass gave the same list without a second request, so the script came from the
    // cache.
    EXPECT_EQ(requestsIn(first->received()), 1);

    std::unique_ptr<ScriptedTcpPeer> second = pacServer("PROXY r:3128");
    // Just the PAC URL changes; the server, the port and the missing proxy stay as they were, so
    // the differing list can be put down to the new script.
    EXPECT_TRUE(engine.config.setProxyAutoConfigUrl(pacUrl(*second)));
    TunnelConfig::ifc()->readConfig();
    nextPass(2);
    EXPECT_EQ(describe(iterator->connectList()), (std::vector<std::string>{"a1:444 via r:3128", "a1:444 direct"}));
    EXPECT_TRUE(trace.contains("Pac-script has changed, fetch new script"));
    EXPECT_EQ(requestsIn(second->received()), 1);
    // The change of URL didn't cause another request to the old address.
    EXPECT_EQ(requestsIn(first->received()), 1);
}

// A pass works from the settings as they were when it began: servers, proxy and PAC URL changed
// while a PAC answer is awaited count from the next pass.
TEST_F(TunnelConnectIteratorTest, SettingsChangedDuringAPassCountFromTheNextPass)
{
    // The delay of 100 keeps the first pass waiting for its answer while the settings are replaced
    // below.
    std::unique_ptr<ScriptedTcpPeer> first = pacServer("PROXY p:3128", 100);
    std::unique_ptr<ScriptedTcpPeer> second = pacServer("PROXY r:3128");
    configure("a1", "444:false,443:true", "q:8080", pacUrl(*first));
    // Not startAndAwaitFirst(): the settings have to change between start() and the first entry,
    // and that helper would run the reactor until the entry arrives.
    iterator = std::make_unique<TunnelConnectIterator>(&owner);
    iterator->start();
    configure("a2", "444:false", "s:8080", pacUrl(*second));
    ASSERT_TRUE(runUntil(reactor, [this] { return !owner.connected.empty(); }));
    // Neither a2 nor s:8080 shows up, although both were configured before this list was finished.
    EXPECT_EQ(describe(iterator->connectList()),
              (std::vector<std::string>{"a1:444 via p:3128", "a1:443 via p:3128", "a1:444 via q:8080",
                                        "a1:443 via q:8080", "a1:444 direct", "a1:443 direct"}));

    // Steps through the rest of the pass without running the reactor, so the waits armed on the
    // way don't fire and no further entry reaches the owner.
    while (!iterator->isExhausted())
        iterator->getNextParam();
    iterator->onTimeout(nullptr);
    ASSERT_TRUE(runUntil(reactor, [this] { return owner.connected.size() == 2; }));
    // Now all three changes count together: the new server, the new proxy and the script from the
    // new URL.
    EXPECT_EQ(describe(iterator->connectList()),
              (std::vector<std::string>{"a2:444 via r:3128", "a2:444 via s:8080", "a2:444 direct"}));
}

TEST_F(TunnelConnectIteratorTest, WaitsATenthBetweenEntriesAndABackOffBetweenPasses)
{
    configure("a1,a2", "444:false");
    startAndAwaitFirst();

    // Stepping on doesn't hand the next entry over at once; it arms a wait, and the entry follows
    // when the reactor fires it.
    iterator->getNextParam();
    ASSERT_TRUE(iterator->armedWait());
    EXPECT_NEAR(*iterator->armedWait(), 0.1, 1e-6);
    EXPECT_FALSE(iterator->isExhausted());
    ASSERT_TRUE(runUntil(
        reactor, [this] { return owner.connected.size() == 2; }, 1.0));
    EXPECT_EQ(owner.connected.back(), "a2:444 direct");

    // Each back-off is 1.25 times the one before, starting at 4 and capped at 20: 4 x 1.25 = 5, 5
    // x 1.25 = 6.25, and 19.07 x 1.25 would be about 23.8, so it becomes 20 and stays there.
    const double passWaits[] = {4, 5, 6.25, 7.8125, 9.765625, 12.20703125, 15.2587890625, 19.073486328125, 20, 20};
    for (double expected : passWaits) {
        // On a pass that is used up, each further call arms the next longer back-off in place of
        // the last. No pass starts, as the reactor isn't run, so the whole series can be read
        // without waiting for it.
        iterator->getNextParam();
        EXPECT_TRUE(iterator->isExhausted());
        ASSERT_TRUE(iterator->armedWait());
        EXPECT_NEAR(*iterator->armedWait(), expected, 1e-6);
    }

    // Up after some passes, lost later: the list is gone and the back-off starts over.
    iterator->reset();
    EXPECT_FALSE(iterator->armedWait());
    EXPECT_TRUE(iterator->connectList().empty());
    // With an empty list the first step already counts as the end of a pass, so it arms the
    // back-off and not the short wait between entries.
    iterator->getNextParam();
    EXPECT_TRUE(iterator->isExhausted());
    ASSERT_TRUE(iterator->armedWait());
    EXPECT_NEAR(*iterator->armedWait(), 4, 1e-6);
}

// A road that refused the secure connection is skipped in its pass and left out of later ones;
// once every road has refused, the next pass reports the refusal instead of starting over.
TEST_F(TunnelConnectIteratorTest, RefusedRoadsAreSkippedAndLeftOutUntilNoneIsLeft)
{
    configure("a1,a2", "443:true,444:true", "q:8080");
    startAndAwaitFirst();
    ASSERT_EQ(describe(iterator->connectList()),
              (std::vector<std::string>{"a1:443 via q:8080", "a1:444 via q:8080", "a2:443 via q:8080",
                                        "a2:444 via q:8080", "a1:443 direct", "a1:444 direct", "a2:443 direct",
                                        "a2:444 direct"}));
    // Takes the index in the current list, so the numbers below refer to the order just checked.
    auto refuse = [this](size_t index) { iterator->refuse(*iterator->connectList()[index]); };
    refuse(0);
    refuse(1); // further on in the pass: never handed over
    EXPECT_TRUE(iterator->hasRoadNotRefused());
    // Steps from entry 0 past the refused entry 1 to entry 2; onTimeout() then does at once what
    // the armed wait would do.
    iterator->getNextParam();
    iterator->onTimeout(nullptr);
    EXPECT_EQ(owner.connected.back(), "a2:443 via q:8080");

    while (!iterator->isExhausted())
        iterator->getNextParam();
    iterator->onTimeout(nullptr);
    // Of the 8 roads 2 are gone. A refusal counts for server, port and proxy together: a1:443
    // through q:8080 is left out, while a1:443 direct stays in.
    EXPECT_EQ(describe(iterator->connectList()),
              (std::vector<std::string>{"a2:443 via q:8080", "a2:444 via q:8080", "a1:443 direct", "a1:444 direct",
                                        "a2:443 direct", "a2:444 direct"}));
    EXPECT_EQ(owner.connected.back(), "a2:443 via q:8080");

    // Refusing leaves the current list as it is; entries are dropped when the next pass is built,
    // so walking it by index reaches all of them.
    for (size_t i = 0; i < iterator->connectList().size(); ++i)
        refuse(i);
    EXPECT_FALSE(iterator->hasRoadNotRefused());
    while (!iterator->isExhausted())
        iterator->getNextParam();
    iterator->onTimeout(nullptr);
    EXPECT_TRUE(iterator->connectList().empty());
    EXPECT_EQ(owner.downs, std::vector<ConnectError*>{ConnectError::SSL_CONN_FAILED});
    // With no road left, no timer is armed, so nothing starts another pass by itself.
    EXPECT_FALSE(iterator->armedWait());
    EXPECT_EQ(iterator->state(), TunnelConnectIterator::IDLE);
}

// (An empty port list cannot be configured: the configuration reads an empty text as its default.)
TEST_F(TunnelConnectIteratorTest, NoServerIsReportedAsBadAddressWithoutATimer)
{
    configure("", "444:false");
    iterator = std::make_unique<TunnelConnectIterator>(&owner);
    iterator->start();
    // The report is made inside start(), before the reactor has run at all.
    EXPECT_EQ(owner.downs, std::vector<ConnectError*>{ConnectError::BAD_SERVER_ADDR});
    // The record reported has an empty address but already carries the first configured port,
    // which describe() turns into ":444 direct".
    EXPECT_EQ(owner.downParam, ":444 direct") << "the initial record";
    EXPECT_TRUE(owner.connected.empty());
    EXPECT_FALSE(iterator->armedWait());
    EXPECT_EQ(iterator->state(), TunnelConnectIterator::IDLE);
}

// Settings emptied between passes must not make the next pass start the one after at once.
TEST_F(TunnelConnectIteratorTest, ALaterPassWithoutServersIsReportedAsBadAddress)
{
    configure("a1", "444:false");
    startAndAwaitFirst();
    configure("", "444:false");
    // The list has a single entry, so one step uses up the pass.
    iterator->getNextParam();
    ASSERT_TRUE(iterator->isExhausted());
    iterator->onTimeout(nullptr);
    EXPECT_EQ(owner.downs, std::vector<ConnectError*>{ConnectError::BAD_SERVER_ADDR});
    // Still just the entry of the first pass: the pass without servers handed nothing over.
    EXPECT_EQ(owner.connected.size(), 1u);
    EXPECT_FALSE(iterator->armedWait());
}

// The browser's settings are read below $HOME.
class HomeForTest {
public:
    explicit HomeForTest(const std::string& home)
    {
        // The old value is copied into a string, since the pointer from getenv may no longer be
        // valid once setenv has replaced the variable.
        if (const char* old = std::getenv("HOME"))
            previous_ = old;
        ::setenv("HOME", home.c_str(), 1);
    }
    ~HomeForTest()
    {
        // A variable that was not set before is removed again, because an empty HOME is not the
        // same as none.
        if (previous_)
            ::setenv("HOME", previous_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }
    // A copy would restore HOME a second time, at the end of its own life.
    HomeForTest(const HomeForTest&) = delete;
    HomeForTest& operator=(const HomeForTest&) = delete;

private:
    std::optional<std::string> previous_;
};

TEST_F(TunnelConnectIteratorTest, BrowserProxySettingsAreStoredAndUsed)
{
    testsupport::TempDir home;
    std::filesystem::create_directories(home.path() / ".mozilla/firefox/t.default");
    home.write(".mozilla/firefox/t.default/prefs.js", "user_pref(\"network.proxy.http\", \"b\");\n"
                                                      "user_pref(\"network.proxy.http_port\", 3128);\n"
                                                      "user_pref(\"network.proxy.type\", 1);\n");
    // Declared after the directory and so destroyed before it: HOME points back to its old value
    // by the time the directory object goes.
    HomeForTest useHome(home.str());
    testsupport::TraceCapture trace("TUNNEL", "DEBUG");
    // Has to be set before configure(), whose readConfig() call passes the settings on.
    EXPECT_TRUE(engine.config.setAutoDetect(true));
    configure("a1", "444:false");
    startAndAwaitFirst();

    // configure() left the proxy empty, so b:3128 can have come from nowhere but prefs.js. It is
    // written back to the stored configuration, not just used for this pass.
    EXPECT_EQ(engine.config.getHttpProxyAddress(), "b:3128");
    EXPECT_EQ(describe(iterator->connectList()), (std::vector<std::string>{"a1:444 via b:3128", "a1:444 direct"}));
    EXPECT_TRUE(trace.contains("Browser-settings has changed, http-proxy before = :0, http-proxy now = b:3128"));
}

TEST_F(TunnelConnectIteratorTest, TheOwnerMayDeleteTheIteratorInsideAPacAnswer)
{
    std::unique_ptr<ScriptedTcpPeer> pac = pacServer("PROXY p:3128");
    configure("a1", "444:false", "", pacUrl(*pac));
    // Runs inside goConnect(), which the iterator calls while it handles the PAC answer. After
    // that call the iterator must not touch its own members again.
    owner.onConnect = [this] { iterator.reset(); };
    iterator = std::make_unique<TunnelConnectIterator>(&owner);
    iterator->start();
    ASSERT_TRUE(runUntil(reactor, [this] { return !owner.connected.empty(); }));
    // Gives anything still registered for the deleted iterator the chance to fire while the test
    // is watching.
    runFor(reactor, 0.05);
    EXPECT_EQ(iterator, nullptr);
    EXPECT_EQ(owner.connected, std::vector<std::string>{"a1:444 via p:3128"});
}

TEST_F(TunnelConnectIteratorTest, AfterCloseNeitherAPacAnswerNorTheTimerStartsAnAttempt)
{
    std::unique_ptr<ScriptedTcpPeer> pac = pacServer("PROXY p:3128", 100);
    configure("a1", "444:false", "", pacUrl(*pac));
    iterator = std::make_unique<TunnelConnectIterator>(&owner);
    iterator->start();
    // The PAC answer is still outstanding, so the iterator is closed in the middle of building its
    // list.
    EXPECT_EQ(iterator->state(), TunnelConnectIterator::BUILDING);
    iterator->close();
    // Waits until the peer has played its whole script, reply included; the extra time after it
    // lets the client side handle what arrived.
    ASSERT_TRUE(runUntil(reactor, [&pac] { return pac->done(); }));
    runFor(reactor, 0.1);
    EXPECT_TRUE(owner.connected.empty());

    configure("a1", "444:false");
    iterator = std::make_unique<TunnelConnectIterator>(&owner);
    iterator->start();
    // This uses up the one-entry pass and arms the back-off, which starts at 4. The check on
    // armedWait() after close() therefore shows that the timer is gone without waiting for it.
    iterator->getNextParam();
    iterator->close();
    EXPECT_FALSE(iterator->armedWait());
    runFor(reactor, 0.2);
    // The one entry is the one start() handed over before the close.
    EXPECT_EQ(owner.connected.size(), 1u);
}

} // namespace
