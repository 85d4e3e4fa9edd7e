/*
 * Runs a real CProxyImpl and its ProxyStack over loopback sockets and checks what shows from
 * outside: ports that accept connections, dump text, recorded events, log lines and the listeners
 * on the tunnel. The tests of the proxy share one shape: a ProxyEngine is built, its config is
 * set, and the proxy is constructed on that config. A setting changed after start() reaches the
 * proxy when the test calls notifyListeners with the matching flags. STUN verdicts and tunnels are
 * fed in by calling the proxy's own callbacks. Log captures are created before the proxy, so they
 * also hear its construction and outlive it.
 */
#include "sip/CProxyImpl.h"

#include "sdk/core/ConfigListener.h"
#include "sdk/core/ConnectError.h"
#include "sip/FakeControlTunnel.h"
#include "sip/ProxyEngine.h"
#include "sip/ProxyStack.h"
#include "sipstack/SipStack.h"
#include "sipstack/TransactionUser.h"
#include "sipstack/Transport.h"
#include "support/Elapsed.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

using siptest::ProxyEngine;

// Carries no line ending, because the dump uses two: a running proxy goes on with "\r\n", a
// stopped one with a bare "\n".
constexpr const char* DUMP_HEAD = "********** SIP DUMP *************";

bool inRandomFamily(int port)
{
    // Both halves are needed: 1000 has the 0x400 bit clear and fails only on the lower bound,
    // while 1024 to 2047 pass the bound and fail on the bit. The lowest port accepted is therefore
    // 2048.
    return port >= 1024 && (port & 0x400) == 0;
}

// A UDP socket holding the port, as another program would.
class HeldPort {
public:
    HeldPort() : fd_(testsupport::bindLoopback(SOCK_DGRAM, port_)) {}
    ~HeldPort() { ::close(fd_); }
    int port() const { return port_; }

private:
    // Must stay declared before fd_. Members are initialised in declaration order, so the 0 is
    // stored first and bindLoopback then fills in the real port; the other way round the 0 would
    // overwrite it.
    int port_ = 0;
    int fd_;
};

// Whether something listens on the loopback TCP port.
bool tcpListens(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    // The kernel completes the handshake from the listen backlog, so this succeeds without the
    // listener calling accept, even while the test's reactor is not running.
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// True for exactly one registration. A proxy that registered twice reads as false, so a test that
// expects true also proves it asked only once.
bool listenedBy(const CProxyImpl& proxy, const ProxyEngine& engine)
{
    const auto listeners = engine.tunnels->getTunnelListeners();
    // The cast compares like with like: the list holds pointers to the listener base, whose
    // address inside the proxy may differ from the proxy's own.
    return std::count(listeners.begin(), listeners.end(), static_cast<const ControlTunnelListener*>(&proxy)) == 1;
}

} // namespace

TEST(ProxyStack, RandomPortCandidatesKeepToTheirFamily)
{
    struct Case {
        int draw;
        // 0 stands for a draw that is skipped.
        unsigned short candidate;
    };
    // (r + 1024) AND 0xFBFF, with what falls below 1024 skipped.
    const Case cases[] = {{0, 0}, {1, 0}, {1024, 2048}, {5000, 5000}, {64511, 64511}, {2147483647, 0}, {64512, 0}};
    // Draw 5000 gives 6024 (0x1788), and clearing 0x400 brings it back to 5000. Draw 64511 gives
    // 0xFFFF and then 0xFBFF, the highest candidate. One more, 64512, gives 0x10000, of which the
    // mask leaves 0. The largest draw would overflow a signed addition; added as unsigned it
    // leaves 1023, which is below 1024 and so skipped.
    for (const Case& c : cases) {
        EXPECT_EQ(ProxyStack::randomPortCandidate(c.draw), c.candidate) << c.draw;
    }
}

TEST(ProxyStack, BindsUdpAndTcpOnOnePortOrThrowsWithTheSystemsReason)
{
    // One user serves all the stacks below. It is declared before them, so it outlives each one
    // that refers to it.
    class User : public sipstack::TransactionUser {
        const std::string& name() const override { return text; }
        std::string text = "test";
    } user;
    {
        // The inner scope destroys this stack, and with it the bound port, before the failing
        // binds are tried.
        ProxyStack stack(user);
        const unsigned short port = stack.bind(0, "127.0.0.1");
        EXPECT_TRUE(inRandomFamily(port)) << port;
        EXPECT_TRUE(tcpListens(port));
        EXPECT_NE(stack.udpTransport(), nullptr);
        EXPECT_NE(stack.tcpTransport(), nullptr);
    }
    // Holds the UDP side alone. TCP on the same number stays free, so the later tcpListens check
    // can tell whether a failed bind kept its TCP half.
    HeldPort held;
    ProxyStack stack(user);
    // Caught by hand rather than with EXPECT_THROW, because the text of the exception is under
    // test too.
    try {
        (void)stack.bind(static_cast<unsigned short>(held.port()), "127.0.0.1");
        ADD_FAILURE() << "bound a port in use";
    } catch (const sipstack::Transport::Exception& e) {
        EXPECT_NE(std::string(e.what()).find(std::strerror(EADDRINUSE)), std::string::npos) << e.what();
    }
    EXPECT_FALSE(tcpListens(held.port())); // the TCP side was not left bound either
    try {
        (void)ProxyStack(user).bind(0, "not-an-address");
        ADD_FAILURE() << "bound a name";
    } catch (const sipstack::Transport::Exception& e) {
        EXPECT_STREQ(e.what(), "Not a numeric local address: not-an-address");
    }
}

TEST(CProxy, StartsOnTheConfiguredPortAndStopsWithinItsWait)
{
    ProxyEngine engine;
    testsupport::TraceCapture log("SIP", "INFO");
    CProxyImpl proxy(&engine.config);
    // Read before start(), so the later checks compare the proxy with what was configured and not
    // with what it reports about itself.
    const int port = static_cast<int>(engine.config.getLocalSipPort());
    proxy.start();
    EXPECT_TRUE(proxy.isRunning());
    EXPECT_EQ(proxy.getSipPort(), port);
    EXPECT_TRUE(tcpListens(port));
    EXPECT_EQ(proxy.getOwnUri().toString(), "sip:127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(proxy.getServerUri().toString(), "sip:127.0.0.1:9");
    // rfind with position 0 can match only at the very start, so this is a "starts with" test.
    // What follows "Stack : " is the stack's own text and is left open.
    EXPECT_EQ(proxy.getDump().rfind(std::string(DUMP_HEAD) + "\r\nSip Alive, listening on " + std::to_string(port) +
                                        ", uri sip:127.0.0.1:" + std::to_string(port) +
                                        ", proxying to sip:127.0.0.1:9\r\nStack : ",
                                    0),
              0u)
        << proxy.getDump();
    EXPECT_NE(proxy.getDump().find("\r\nServer supports ICE and supports STUN/TURN\r\nRegs: "), std::string::npos);
    EXPECT_NE(proxy.getDump().find("\r\nNo control tunnel established."), std::string::npos);
    EXPECT_TRUE(log.contains("SIP stack up&running, listening for SIP on 127.0.0.1:" + std::to_string(port) +
                             ", proxying to server 127.0.0.1:9"));

    const auto began = testsupport::Clock::now();
    proxy.stop();
    // The 200 ms on top of the stack's own wait is slack for a slow machine. Only the upper bound
    // is checked, so a quicker stop is fine.
    EXPECT_LT(testsupport::msSince(began), ProxyStack::SHUTDOWN_WAIT_MS + 200);
    EXPECT_FALSE(proxy.isRunning());
    EXPECT_EQ(proxy.getStack(), nullptr);
    EXPECT_EQ(proxy.getDump(), std::string(DUMP_HEAD) + "\nNot running.");
    EXPECT_FALSE(tcpListens(port));
    // No tunnel came up and no STUN verdict was given here, so this status means only that no
    // error is left. It is no proof that UDP works.
    EXPECT_EQ(proxy.getTunnelStatusCode(), Event::UDP_CONNECTED);
}

TEST(CProxy, PortZeroBindsARandomPortOfItsFamily)
{
    ProxyEngine engine;
    (void)engine.config.setLocalSipPort(0);
    CProxyImpl proxy(&engine.config);
    proxy.start();
    // The getter gives the port really bound, not the 0 in the config, and the own URI has to name
    // that same port, since peers would be told it.
    EXPECT_TRUE(inRandomFamily(proxy.getSipPort())) << proxy.getSipPort();
    EXPECT_EQ(proxy.getOwnUri().port(), proxy.getSipPort());
    proxy.stop();
}

TEST(CProxy, APortInUseDisablesTheProxyWithAFailedEvent)
{
    ProxyEngine engine;
    // Has to live until the end of the test: its destructor frees the port, and a start after that
    // could bind it.
    HeldPort held;
    (void)engine.config.setLocalSipPort(held.port());
    testsupport::TraceCapture log("SIP", "INFO");
    CProxyImpl proxy(&engine.config);
    proxy.start();
    EXPECT_FALSE(proxy.isRunning());
    EXPECT_EQ(proxy.getSipPort(), 0);
    // An ASSERT, since the lines below index seen[0] and would read past the end of an empty list.
    // One failed start must report one event, not one per transport.
    ASSERT_EQ(engine.recorder.seen.size(), 1u);
    const std::string prefix = "Failed binding to SIP port " + std::to_string(held.port()) + ": ";
    EXPECT_EQ(engine.recorder.seen[0].state, Event::FAILED);
    EXPECT_EQ(engine.recorder.seen[0].subState, 19);
    EXPECT_EQ(engine.recorder.seen[0].text.rfind(prefix, 0), 0u) << engine.recorder.seen[0].text;
    EXPECT_NE(engine.recorder.seen[0].text.find(std::strerror(EADDRINUSE)), std::string::npos);
    EXPECT_EQ(proxy.getCurrentConnectError(), ConnectError::BAD_SIP_PORT);
    EXPECT_EQ(proxy.getTunnelStatusCode(), Event::FAILED);
    EXPECT_EQ(proxy.getDump(), std::string(DUMP_HEAD) + "\nNot running.");
    EXPECT_TRUE(log.contains("MAJOR ERROR: " + prefix));
    EXPECT_TRUE(log.contains("Couldn't acquire SIP port, not starting tunnel either"));
    // Even a good verdict must not clear the error: UDP getting through is no help to a proxy that
    // has no port to listen on.
    proxy.onConnectivityResult(true); // ignored while the port is bad
    EXPECT_TRUE(log.contains("Failed binding to SIP port, ignoring UDP result"));
    EXPECT_EQ(proxy.getCurrentConnectError(), ConnectError::BAD_SIP_PORT);
    // stop() also has to cope with a proxy whose start bound nothing.
    proxy.stop();
}

// One announcement of changed settings acts on the first of its groups only, and not at all
// while the service mode is locked.
TEST(CProxy, AConfigurationChangeRunsItsFirstMatchingBranchOnly)
{
    struct Case {
        const char* name;
        // The CP_ flags announced together in one notifyListeners call.
        unsigned mask;
        bool locked;
        bool rebinds;
        bool asksForTunnel;
        bool rereadsServer;
    };
    // The first three rows each pair a group with one of lower rank: port over servers, local
    // address over signalling mode, signalling mode over servers. The effect of the lower one must
    // not show, so reordering the branches in the proxy breaks a row here.
    const Case cases[] = {
        {"port and servers", CP_LOCAL_SIP_PORT | CP_PROXY_SERVER_ADDRESSES, false, true, false, false},
        {"local address", CP_LOCAL_ADDRESS | CP_SIGNALING_MODE, false, true, false, false},
        {"signalling mode", CP_SIGNALING_MODE | CP_PROXY_SERVER_ADDRESSES, false, false, true, false},
        {"always tunnel media", CP_ALWAYS_TUNNEL_MEDIA, false, false, true, false},
        {"servers", CP_PROXY_SERVER_ADDRESSES, false, false, false, true},
        {"locked", CP_LOCAL_SIP_PORT | CP_SIGNALING_MODE | CP_PROXY_SERVER_ADDRESSES, true, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyEngine engine(true);
        testsupport::TraceCapture log("SIP", "INFO");
        CProxyImpl proxy(&engine.config);
        proxy.start();
        const int before = proxy.getSipPort();
        // The port, mode and server settings below change in every row, whatever the mask says. A
        // proxy that looked for differences in the config instead of going by the announced flags
        // would fail the rows that expect nothing to happen.
        const int next = ProxyEngine::freePort();
        (void)engine.config.setLocalSipPort(next);
        (void)engine.config.setSignalingMode("tunneled");
        (void)engine.config.setProxyServersSipAddress("127.0.0.2:5070");
        (void)engine.config.setClientLocked(c.locked);
        engine.config.notifyListeners(c.mask);
        EXPECT_EQ(proxy.getSipPort(), c.rebinds ? next : before);
        EXPECT_EQ(listenedBy(proxy, engine), c.asksForTunnel);
        // In the first row the server flag is announced and the new address is already in the
        // config, yet the old URI stays, because the port branch won.
        EXPECT_EQ(proxy.getServerUri().toString(), c.rereadsServer ? "sip:127.0.0.2:5070" : "sip:127.0.0.1:9");
        EXPECT_EQ(log.contains("Not acting on new config in locked mode. hold to we go unlocked."), c.locked);
        (void)engine.config.setClientLocked(false);
        proxy.stop();
        // Checks only the rows that should not have asked: stopping must not register them late.
        // For rows that did ask, the condition is false either way; letting go of the tunnel is
        // tested separately below.
        EXPECT_FALSE(listenedBy(proxy, engine) && !c.asksForTunnel);
    }
}

// A start that bound nothing is finished by the first rebind that binds, and the stack the
// start made does not leak.
TEST(CProxy, ARebindAfterAFailedStartFinishesTheStart)
{
    ProxyEngine engine;
    const HeldPort held;
    (void)engine.config.setLocalSipPort(held.port());
    CProxyImpl proxy(&engine.config);
    proxy.start();
    ASSERT_FALSE(proxy.isRunning());
    // Port 0 lets the stack choose. The held port stays bound throughout, so the port chosen must
    // differ from it.
    ASSERT_TRUE(engine.config.setLocalSipPort(0));
    // No second start() is made: this announcement alone has to bind, clear the error and mark the
    // proxy as running.
    engine.config.notifyListeners(CP_LOCAL_SIP_PORT);
    EXPECT_TRUE(proxy.isRunning());
    const int port = proxy.getSipPort();
    EXPECT_NE(port, held.port());
    EXPECT_EQ(proxy.getCurrentConnectError(), nullptr);
    EXPECT_NE(proxy.getTunnelStatusCode(), Event::FAILED);
    EXPECT_NE(proxy.getDump().find("Sip Alive, listening on " + std::to_string(port)), std::string::npos);
    proxy.stop();
}

// A rebind that cannot bind leaves the proxy without a stack, reporting the failure, until a
// later rebind binds again; nothing else restarts.
TEST(CProxy, AFailedRebindDisablesTheProxyUntilTheNextOneBinds)
{
    ProxyEngine engine;
    testsupport::TraceCapture log("SIP", "INFO");
    CProxyImpl proxy(&engine.config);
    proxy.start();
    const int first = proxy.getSipPort();
    // Taken while the proxy still listens on its first port, so the two numbers differ and the
    // rebind really has to move.
    HeldPort held;
    (void)engine.config.setLocalSipPort(held.port());
    engine.config.notifyListeners(CP_LOCAL_SIP_PORT);
    EXPECT_EQ(proxy.getStack(), nullptr);
    // Unlike a failed start, a failed rebind leaves the proxy running, only without a stack.
    // getSipPort() then still gives the last port that was bound although nothing listens there,
    // so code that needs a live port must check getStack() as well.
    EXPECT_TRUE(proxy.isRunning());
    EXPECT_EQ(proxy.getSipPort(), first);
    // The old port is given up even though the new one could not be had; there is no falling back
    // to it.
    EXPECT_FALSE(tcpListens(first));
    EXPECT_EQ(proxy.getTunnelStatusCode(), Event::FAILED);
    EXPECT_NE(proxy.getDump().find("\r\nStack : DISABLED"), std::string::npos);
    EXPECT_TRUE(log.contains("Failed to change SIP port " + std::to_string(held.port()) + ": "));
    ASSERT_FALSE(engine.recorder.seen.empty());
    EXPECT_EQ(engine.recorder.seen.back().subState, 19);
    testsupport::runFor(engine.reactor, 0.05); // the poll goes on without a stack

    const int next = ProxyEngine::freePort();
    (void)engine.config.setLocalSipPort(next);
    engine.config.notifyListeners(CP_LOCAL_SIP_PORT);
    EXPECT_NE(proxy.getStack(), nullptr);
    EXPECT_EQ(proxy.getSipPort(), next);
    EXPECT_TRUE(tcpListens(next));
    EXPECT_EQ(proxy.getCurrentConnectError(), nullptr);
    EXPECT_TRUE(log.contains("Got valid SIP port, restarting tunnel or STUN."));
    EXPECT_TRUE(log.contains("Successfully changed SIP listening address to 127.0.0.1:" + std::to_string(next)));
    proxy.stop();
}

TEST(CProxy, ManyStartsAndStopsWithThePollRunning)
{
    // Each start draws a port afresh, so no cycle depends on the previous cycle's port being free
    // again.
    ProxyEngine engine;
    (void)engine.config.setLocalSipPort(0);
    CProxyImpl proxy(&engine.config);
    for (int cycle = 0; cycle < 50; ++cycle) {
        proxy.start();
        ASSERT_TRUE(proxy.isRunning()) << cycle;
        // Lets the reactor run for 12 ms, about 0.6 s over the 50 cycles, so that stop() meets a
        // proxy whose timers have been at work and not one that was only just built.
        testsupport::runFor(engine.reactor, 0.012);
        const auto began = testsupport::Clock::now();
        proxy.stop();
        ASSERT_LT(testsupport::msSince(began), ProxyStack::SHUTDOWN_WAIT_MS + 200) << cycle;
    }
}

// The proxy asks for the control tunnel once, when the settings force it, when the server's
// address does not resolve and when UDP does not get through, and lets it go when it stops.
TEST(CProxy, AsksForTheControlTunnelOnceWhenTheSettingsOrTheNetworkSaySo)
{
    struct Case {
        const char* name;
        bool forced;
        const char* server;
        bool udpFails;
        bool asks;
    };
    // The first two rows must ask during start() alone; the third asks only after a verdict. The
    // last row gets no verdict at all, which is no reason to ask. The .invalid ending is reserved
    // and never resolves, so the second row does not depend on the network.
    const Case cases[] = {
        {"media forced", true, "127.0.0.1:9", false, true},
        {"server unresolved", false, "no-such-host.invalid", false, true},
        {"no UDP", false, "127.0.0.1:9", true, true},
        {"UDP and a server", false, "127.0.0.1:9", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyEngine engine(true);
        (void)engine.config.setAlwaysTunnelMedia(c.forced);
        (void)engine.config.setProxyServersSipAddress(c.server);
        CProxyImpl proxy(&engine.config);
        proxy.start();
        if (c.udpFails) {
            // Reported twice on purpose: a second registration would make listenedBy count two and
            // return false.
            proxy.onConnectivityResult(false);
            proxy.onConnectivityResult(false);
        }
        EXPECT_EQ(listenedBy(proxy, engine), c.asks);
        proxy.stop();
        EXPECT_FALSE(listenedBy(proxy, engine));
    }
}

TEST(CProxy, ServerSipAddresses)
{
    struct Case {
        const char* text;
        const char* uri;
    };
    // A missing port becomes 5060. A name is replaced by its address, so "localhost:5070" yields a
    // numeric URI. Text that does not resolve leaves an empty URI.
    const Case cases[] = {
        {"127.0.0.2", "sip:127.0.0.2:5060"},      {"127.0.0.2:5070", "sip:127.0.0.2:5070"},
        {"localhost:5070", "sip:127.0.0.1:5070"}, {":5070", "sip:"}, // taken whole as a host, which does not resolve
        {"no-such-host.invalid", "sip:"},
    };
    for (const Case& c : cases) {
        ProxyEngine engine;
        (void)engine.config.setProxyServersSipAddress(c.text);
        CProxyImpl proxy(&engine.config);
        EXPECT_EQ(proxy.getServerUri().toString(), c.uri) << c.text;
        // Ties the two signs of an unresolved server together: port 0 exactly when the URI is the
        // bare "sip:".
        EXPECT_EQ(proxy.getServerUri().port() == 0, std::string(c.uri) == "sip:") << c.text;
    }
}

TEST(CProxy, ServerVersionsSetWhatTheServerSupports)
{
    struct Case {
        const char* version;
        bool ice;
        bool stunTurn;
    };
    // An unknown or empty version counts as supporting everything. ICE begins between builds 0041
    // and 0042 of 2.0.0. The last row has build 70, above 42, and still gets no ICE: the release
    // number is compared before the build number.
    const Case cases[] = {
        {"?", true, true},
        {"", true, true},
        {"2.0.0-0041", false, true},
        {"2.0.0-0042", true, true},
        {"1.2.1-0070", false, false},
    };
    for (const Case& c : cases) {
        ProxyEngine engine;
        CProxyImpl proxy(&engine.config);
        proxy.setProxyServerVersion(c.version);
        EXPECT_EQ(proxy.getServerSupportsIce(), c.ice) << c.version;
        EXPECT_EQ(proxy.getServerSupportsStunTurn(), c.stunTurn) << c.version;
    }
}

// A start after a stop (the service mode unlocked again) that binds its port leaves no earlier
// port failure behind, so the status and the STUN verdicts count again. The port held stays held
// (freed, another program could take it before the second start): that start asks for any port.
TEST(CProxy, AStartThatBindsClearsAnEarlierPortFailure)
{
    ProxyEngine engine;
    const HeldPort held;
    (void)engine.config.setLocalSipPort(held.port());
    testsupport::TraceCapture log("SIP", "INFO");
    CProxyImpl proxy(&engine.config);
    proxy.start();
    ASSERT_EQ(proxy.getCurrentConnectError(), ConnectError::BAD_SIP_PORT);
    proxy.stop();
    ASSERT_TRUE(engine.config.setLocalSipPort(0));
    proxy.start();
    EXPECT_TRUE(proxy.isRunning());
    EXPECT_EQ(proxy.getCurrentConnectError(), nullptr);
    EXPECT_NE(proxy.getTunnelStatusCode(), Event::FAILED);
    // The log spans both runs, but this is the only verdict given in the test, so an "ignoring"
    // line could come only from here.
    proxy.onConnectivityResult(true);
    EXPECT_FALSE(log.contains("ignoring UDP result"));
    proxy.stop();
}

// What the stack handed up before a stop belongs to that run: the next start does not see it.
TEST(CProxy, AStopDropsWhatTheOldStackHandedUp)
{
    ProxyEngine engine;
    CProxyImpl proxy(&engine.config);
    proxy.start();
    // bindLoopback reports the sender's port through this argument, and the test has no use for
    // it.
    int unused = 0;
    const int fd = testsupport::bindLoopback(SOCK_DGRAM, unused);
    // A complete request with the headers SIP requires, since the stack has to parse it before it
    // can hand it up.
    const std::string options = "OPTIONS sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK-stop\r\n"
                                "Max-Forwards: 70\r\nFrom: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:b@127.0.0.1>\r\n"
                                "Call-ID: stop-1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(proxy.getSipPort());
    ::sendto(fd, options.data(), options.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    // The stack receives without the reactor's help, so the queue fills while this thread merely
    // sleeps. The loop ends with the first entry; the 5 seconds only bound a failing run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (proxy.queueSize() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(proxy.queueSize(), 0u); // the reactor did not run: nothing took it
    proxy.stop();
    EXPECT_EQ(proxy.queueSize(), 0u);
}

// SIP text from peers reaches the log on one line; text from the tunnel that is no SIP message
// is dropped with a line that says so.
TEST(CProxy, PeerTextStaysOnOneLogLine)
{
    ProxyEngine engine;
    testsupport::TraceCapture log("SIP", "DEBUG");
    CProxyImpl proxy(&engine.config);
    // The proxy is not started: tunnel text is handled without a stack. The X-Note header is
    // folded over two lines, which puts a line break inside a header value, where plain splitting
    // into headers would not remove it.
    proxy.receiveSip("OPTIONS sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK-log\r\n"
                     "X-Note: a\r\n b\r\nFrom: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:b@127.0.0.1>\r\n"
                     "Call-ID: log-1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
    const int got = log.indexOf("Got SIP message from tunnel!");
    ASSERT_GE(got, 0);
    // Finding a later header in the same log entry shows that the message was not split at its
    // line breaks.
    EXPECT_NE(log.lines()[static_cast<size_t>(got)].find("Call-ID: log-1"), std::string::npos);
    proxy.receiveSip("FORGED\r\n999 SEVERE a line of its own");
    // The doubled backslashes match the characters \r\n written out, so the break has to appear in
    // escaped form and not as a real one.
    const int dropped = log.indexOf("Dropping text from the tunnel that is no SIP message: FORGED\\r\\n999");
    EXPECT_GE(dropped, 0);
    EXPECT_FALSE(log.contains("\n999 SEVERE"));
}

TEST(CProxy, ANegativeKeepAliveIntervalSendsNoKeepAlives)
{
    ProxyEngine engine;
    (void)engine.config.setKeepAliveIntervalForSip(-1);
    testsupport::TraceCapture log("SIP", "INFO");
    CProxyImpl proxy(&engine.config);
    proxy.start(); // a timer of no length would abort
    EXPECT_TRUE(log.contains("Sip/keepAliveIntervalForSip -1 is no interval, sending no SIP keep-alives"));
    proxy.stop();
}

// A tunnel that comes up while it is needed is held: its SIP comes to the proxy, the service's
// SIP server is the one the tunnel names, and the server's version sets what it supports. Lost,
// it leaves its error; left, it no longer hands SIP to the proxy.
TEST(CProxy, HoldsANeededTunnelAndLetsItGoCleanly)
{
    ProxyEngine engine;
    siptest::FakeControlTunnel tunnel("127.0.0.5:5070");
    CProxyImpl proxy(&engine.config);
    proxy.start();
    proxy.tunnelIsUp(&tunnel); // no STUN verdict: UDP is not confirmed, the tunnel is needed
    EXPECT_EQ(proxy.getControlTunnel(), &tunnel);
    EXPECT_EQ(tunnel.sipListener, &proxy);
    EXPECT_EQ(proxy.getServerUri().toString(), "sip:127.0.0.5:5070");
    // The fake's version is 3.0.0-0001. Its build is below 42, but the release is newer than
    // 2.0.0, so ICE is supported.
    EXPECT_TRUE(proxy.getServerSupportsIce());
    EXPECT_NE(proxy.getDump().find("Control tunnel established towards 127.0.0.1:443, version3.0.0-0001"),
              std::string::npos);

    proxy.tunnelIsDown(&tunnel, ConnectError::TCP_LOST);
    EXPECT_EQ(proxy.getControlTunnel(), nullptr);
    EXPECT_EQ(proxy.getCurrentConnectError(), ConnectError::TCP_LOST);
    EXPECT_EQ(proxy.getTunnelStatusCode(), Event::FAILED);

    // Brings the tunnel up again so that the error is seen to clear, and so that stop() below has
    // a held tunnel to let go rather than a lost one.
    proxy.tunnelIsUp(&tunnel);
    EXPECT_EQ(proxy.getCurrentConnectError(), nullptr);
    proxy.stop();
    EXPECT_EQ(tunnel.sipListener, nullptr);
    // Counted over both times the tunnel was up: the loss and the stop together may remove the
    // listener only once.
    EXPECT_EQ(tunnel.listenersRemoved, 1);
}
