// One connect attempt on real loopback sockets, with scripted peers playing the HTTP proxy and
// the tunnel server.

#include "tunnel/base/TunnelClient.h"
#include "tunnel/base/TunnelClientImpl.h"

#include "LoginScript.h"
#include "net/SslManager.h"
#include "support/Base64Text.h"
#include "support/ConfigEngine.h"
#include "support/LoopbackSocket.h"
#include "support/ReactorLoop.h"
#include "support/ScriptedTcpPeer.h"
#include "support/TraceCapture.h"
#include "tunnel/base/TunnelConfig.h"
#include "tunnel/base/TunnelConnection.h"
#include "tunnel/base/TunnelConnectorListener.h"
#include "tunnel/base/TunnelParam.h"
#include "tunnel/base/TunnelSender.h"
#include "util/Reactor.h"

#include "FakeTunnelConnection.h"
#include "sdk/core/ConnectError.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <memory>

using namespace tunneltest;
using testsupport::runFor;
using testsupport::runUntil;
using Peer = testsupport::ScriptedTcpPeer;

namespace {

const std::string SERVER = "tunnel.example";
const int SERVER_PORT = 443;
// Repeats SERVER and SERVER_PORT as text, so the three constants have to change together. The
// empty line that ends the request is left out, so that a test can add a header before it.
const std::string TUNNEL_CONNECT_HEAD = "CONNECT tunnel.example:443 HTTP/1.0\r\n";

using testsupport::base64;

// The client's side up to the server's challenge.
std::vector<Peer::Step> toLogin()
{
    // Two reads, one up to the end of the "VD-im2" line and one up to the end of the line after
    // it. A script that appends a reply to these steps therefore answers only when the client has
    // sent both.
    return {Peer::expectUntil("VD-im2\r\n"), Peer::expectUntil("\r\n")};
}

// A peer's script and the result it brings the attempt to ("up" or the error's name).
struct ScriptedRun {
    const char* what;
    bool throughProxy;
    std::vector<Peer::Step> script;
    std::string result;
};

// The attempt's listener: records the result; a test may act inside it.
class RecordingConnectorListener : public TunnelConnectorListener {
public:
    void connIsUp(TunnelConnection* connection) override
    {
        up.push_back(connection);
        // Runs last, after the result is recorded, because then may delete the attempt that is
        // making this call. The listener itself has to outlive it.
        if (then)
            then();
    }
    void connIsDown(ConnectError* error) override
    {
        // The name is copied into a string, so the record does not depend on the error object
        // after the call.
        downs.push_back(error->name);
        if (then)
            then();
    }
    bool reported() const { return !up.empty() || !downs.empty(); }

    std::vector<TunnelConnection*> up;
    std::vector<std::string> downs;
    std::function<void()> then;
};

class TunnelClientTest : public ::testing::Test {
protected:
    // The account and proxy credentials are written first and the shared settings dropped
    // afterwards, so the next use of TunnelConfig reads this test's configuration and not that of
    // the test before.
    TunnelClientTest()
    {
        setAccount(engine.config);
        EXPECT_TRUE(engine.config.setHttpProxyCredentials(credentials));
        TunnelConfig::cleanup();
    }
    // The attempt goes before the parameter record it was built with, and the shared settings go
    // while engine, a member, still exists. Members are destroyed only after this body.
    ~TunnelClientTest() override
    {
        client.reset();
        derefParam(param);
        TunnelConfig::cleanup();
    }

    // Leaves the proxy fields alone. After viaProxy() the attempt would still go through the
    // proxy, so a loop that mixes both roads has to call goDirect() as well.
    void direct(int port)
    {
        param->serverAddress = "127.0.0.1";
        param->serverPort = port;
    }
    // The server's name is only passed on in the CONNECT request. The socket goes to the loopback
    // port, where one scripted peer plays the proxy and the server behind it.
    void viaProxy(int proxyPort)
    {
        param->serverAddress = SERVER;
        param->serverPort = SERVER_PORT;
        param->httpProxyAddress = "127.0.0.1";
        param->httpProxyPort = proxyPort;
    }
    // The new attempt is built before the assignment destroys the old one, so for a moment both
    // exist with the same listener and parameter record. Only the constructor runs here; the
    // reactor has to be run for a result.
    void connect() { client = std::make_unique<TunnelClient>("control", &listener, param); }
    void connectThrough(Peer& peer, bool throughProxy)
    {
        if (throughProxy)
            viaProxy(peer.port());
        else
            direct(peer.port());
        connect();
    }
    void goDirect()
    {
        param->httpProxyAddress.clear();
        param->httpProxyPort = 0;
    }
    // Runs the reactor until either kind of report has come, or gives false when the time is up.
    // True says nothing about success, so callers still check up or downs.
    bool result(double seconds = 5.0)
    {
        return runUntil(
            reactor, [this] { return listener.reported(); }, seconds);
    }
    std::string realm() const { return engine.config.getServiceRealm(); }

    // Sends "abc" as a control message through the connection handed over and expects it
    // framed at the peer.
    void expectControlTunnel(Peer& peer)
    {
        // A failed ASSERT here leaves only this helper, not the test that called it.
        ASSERT_EQ(listener.up.size(), 1u) << peer.report();
        TunnelConnection* tunnel = listener.up[0];
        tunnel->setListener(&user);
        ASSERT_TRUE(tunnel->getSender()->sendToConn("abc", 3, false));
        // The send is complete only when the peer has read the frame, so the reactor runs until
        // the script is through. The empty report that follows means the peer met nothing it did
        // not expect.
        EXPECT_TRUE(runUntil(reactor, [&peer] { return peer.done(); }));
        EXPECT_EQ(peer.report(), "");
        EXPECT_TRUE(listener.downs.empty());
    }

    const std::string credentials = base64("ann:proxy-secret");
    testsupport::ConfigEngine engine;
    Reactor reactor;
    TunnelParam* param = new TunnelParam();
    RecordingConnectorListener listener;
    RecordingListener user;
    std::unique_ptr<TunnelClient> client;
};

TEST_F(TunnelClientTest, DirectLoginHandsOverTheControlTunnel)
{
    Peer server(loginSteps(realm()) + std::vector<Peer::Step>{Peer::expect(simpleFrame("abc"))});
    direct(server.port());
    // A proxy needs a port as well as a host; without one the road is direct.
    param->httpProxyAddress = "127.0.0.1";
    connect();
    ASSERT_TRUE(result()) << server.report();
    expectControlTunnel(server);
    // The scheme stays empty on the direct road. That is different from "NONE", which the next
    // test gets from a proxy that asked for nothing.
    EXPECT_EQ(client->getProxyAuthScheme(), "");
}

TEST_F(TunnelClientTest, ThroughAProxyThatLetsEveryoneThrough)
{
    // There is no acceptNext() between the proxy's 200 and the login steps: the login has to run
    // on the very connection the CONNECT was sent on.
    Peer proxy(std::vector<Peer::Step>{Peer::expect(TUNNEL_CONNECT_HEAD + "\r\n"),
                                       Peer::reply("HTTP/1.0 200 Connection established\r\n\r\n")} +
               loginSteps(realm()) + std::vector<Peer::Step>{Peer::expect(simpleFrame("abc"))});
    viaProxy(proxy.port());
    connect();
    ASSERT_TRUE(result()) << proxy.report();
    expectControlTunnel(proxy);
    EXPECT_EQ(client->getProxyAuthScheme(), "NONE");
}

TEST_F(TunnelClientTest, AProxyAskingForBasicGetsItOnANewConnection)
{
    testsupport::TraceCapture capture("TUNNEL", "MAIN");
    // The 407 carries a body of 4 bytes, "nope", matching its Content-Length. The client then has
    // to come back on a second connection, repeat the same CONNECT head and add the credentials
    // set in the fixture's constructor, before the login starts there.
    Peer proxy(std::vector<Peer::Step>{
                   Peer::expect(TUNNEL_CONNECT_HEAD + "\r\n"),
                   Peer::reply("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                               "realm=\"p\"\r\nContent-Length: 4\r\n\r\nnope"),
                   Peer::acceptNext(),
                   Peer::expect(TUNNEL_CONNECT_HEAD + "Proxy-Authorization: Basic " + credentials + "\r\n\r\n"),
                   Peer::reply("HTTP/1.1 200 Connection established\r\n\r\n")} +
               loginSteps(realm()) + std::vector<Peer::Step>{Peer::expect(simpleFrame("abc"))});
    viaProxy(proxy.port());
    connect();
    ASSERT_TRUE(result()) << proxy.report();
    expectControlTunnel(proxy);
    EXPECT_EQ(client->getProxyAuthScheme(), "BASIC");
    EXPECT_TRUE(capture.contains("Connecting via http-proxy, keepClient = true"));
}

TEST_F(TunnelClientTest, AMediaLegSaysHelloAndIsUpWithoutAReply)
{
    // The leg id 0x1234 and the challenge 0x00AB travel as two bytes each, high byte first: 12 34
    // 00 AB. The length 4 is needed because the third byte is zero; without it the string would
    // end after 12 34.
    Peer engineSide({Peer::expect(std::string("\x12\x34\x00\xAB", 4)), Peer::reply(simpleFrame("abc"))});
    direct(engineSide.port());
    param->setIsControlTunnel(false);
    param->legId = 0x1234;
    param->challenge = 0x00AB;
    client = std::make_unique<TunnelClient>("audio", &listener, param);
    ASSERT_TRUE(result()) << engineSide.report();
    ASSERT_EQ(listener.up.size(), 1u);
    TunnelConnection* leg = listener.up[0];
    // The user's listener is set before start(), so that it is in place when the peer's frame is
    // read.
    leg->setListener(&user);
    leg->start();
    ASSERT_TRUE(runUntil(reactor, [this] { return !user.frames.empty(); }));
    // The leg's listener gets the frame with its framing still around it, not the bare "abc".
    EXPECT_EQ(user.frames, (std::vector<std::string>{simpleFrame("abc")}));
}

TEST_F(TunnelClientTest, AnAddressThatCannotBeUsedFailsAfterTheConstructor)
{
    struct Case {
        const char* what;
        std::string host;
        int port;
        std::string proxyHost;
        int proxyPort;
    };
    // The last case has a proxy port but no proxy host. That counts as no proxy, so the attempt
    // goes to the server's own port 0 and fails there, just as the second case does.
    const Case cases[] = {
        {"empty host", "", 4000, "", 0},
        {"port 0", "127.0.0.1", 0, "", 0},
        {"port beyond 65535", "127.0.0.1", 70000, "", 0},
        {"proxy without a host goes direct, to port 0", "127.0.0.1", 0, "", 8080},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        listener = RecordingConnectorListener();
        param->serverAddress = c.host;
        param->serverPort = c.port;
        param->httpProxyAddress = c.proxyHost;
        param->httpProxyPort = c.proxyPort;
        connect();
        // client is assigned only when the constructor has returned. A report from inside it would
        // reach a listener whose client pointer does not yet hold this attempt, so even an address
        // known to be unusable is reported later, from the reactor.
        EXPECT_FALSE(listener.reported()) << "never from inside the constructor";
        ASSERT_TRUE(result(2.0));
        EXPECT_EQ(listener.downs, (std::vector<std::string>{"TCP_CONN_FAILED"}));
    }
}

TEST_F(TunnelClientTest, APendingEarlyFailureStillComesAfterClose)
{
    param->serverAddress = "";
    connect();
    // The failure is already waiting for the reactor at this point, and close() does not take it
    // back. Closing during a real connect, two tests below, does silence the attempt.
    client->close();
    ASSERT_TRUE(result(2.0));
    EXPECT_EQ(listener.downs, (std::vector<std::string>{"TCP_CONN_FAILED"}));
}

TEST_F(TunnelClientTest, APendingReportDiesWithTheAttempt)
{
    param->serverAddress = "";
    connect();
    client.reset();
    // Gives the reactor time to run whatever was still scheduled. The failure was due here, and
    // its target no longer exists.
    runFor(reactor, 0.1);
    EXPECT_FALSE(listener.reported());
}

TEST_F(TunnelClientTest, CloseDuringTheConnectSilencesTheConnector)
{
    Peer server(loginSteps(realm()));
    direct(server.port());
    connect();
    client->close();
    runFor(reactor, 0.3);
    EXPECT_FALSE(listener.reported());
}

TEST_F(TunnelClientTest, AConnectionRefusedIsAConnectFailure)
{
    int port = 0;
    // Binding picks a free port and writes it to port. Closing the socket again leaves a number on
    // which the connect is refused at once instead of waiting for a timeout.
    const int fd = testsupport::bindLoopback(SOCK_STREAM, port);
    ASSERT_GE(fd, 0);
    ::close(fd); // nobody listens there now
    direct(port);
    connect();
    ASSERT_TRUE(result());
    EXPECT_EQ(listener.downs, (std::vector<std::string>{"TCP_CONN_FAILED"}));
}

TEST_F(TunnelClientTest, TheListenerMayDeleteTheAttemptInsideEachReport)
{
    // The refusing proxy sends a second 403 in the same reply, so there is still input to parse
    // when the first one has deleted the attempt. The last script needs acceptNext() because the
    // missing credentials are noticed only on the second connection.
    const ScriptedRun cases[] = {
        {"logged in", false, loginSteps(realm()), "up"},
        {"login rejected", false, toLogin() + std::vector<Peer::Step>{Peer::reply(byteFrame("Rejected"))},
         "VD_AUTH_REJECT"},
        {"server gone during the login", false, toLogin() + std::vector<Peer::Step>{Peer::close()}, "TCP_LOST"},
        {"proxy refuses",
         true,
         {Peer::expectUntil("\r\n\r\n"), Peer::reply("HTTP/1.1 403 Forbidden\r\n\r\nHTTP/1.1 403 Again\r\n\r\n")},
         "HTTP_UNKNOWN_INPUT"},
        // Reported from inside the connector's report of the new connection.
        {"no credentials for the proxy",
         true,
         {Peer::expectUntil("\r\n\r\n"),
          Peer::reply("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n"),
          Peer::acceptNext()},
         "HTTP_NO_AUTH_CRED"},
    };
    EXPECT_TRUE(engine.config.setHttpProxyCredentials("")); // nothing to answer a proxy's offer with
    for (const ScriptedRun& c : cases) {
        SCOPED_TRACE(c.what);
        // A new listener also clears then, so the previous case's callback cannot delete the
        // attempt that is about to be built.
        listener = RecordingConnectorListener();
        Peer peer(c.script);
        connectThrough(peer, c.throughProxy);
        // Set only once the attempt exists. The reactor has not run since then, so no report can
        // have been missed.
        listener.then = [this] { client.reset(); };
        ASSERT_TRUE(result()) << peer.report();
        EXPECT_EQ(client, nullptr);
        EXPECT_EQ(listener.downs.empty() ? std::string("up") : listener.downs[0], c.result);
        // Lets anything still queued for the deleted attempt come up while the peer is alive; a
        // late access would show here.
        runFor(reactor, 0.05);
        goDirect();
    }
}

// The listener keeps the attempt after its end: what the server or the proxy sent behind the
// answer that ended it changes nothing.
TEST_F(TunnelClientTest, TheFirstEndOfTheAttemptIsItsOnlyResult)
{
    const std::string forbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";
    const ScriptedRun cases[] = {
        {"login rejected, then a login success", false,
         toLogin() + std::vector<Peer::Step>{Peer::reply(byteFrame("Rejected") + byteFrame("VD-pn-99"))},
         "VD_AUTH_REJECT"},
        {"proxy refuses, then lets through",
         true,
         {Peer::expectUntil("\r\n\r\n"), Peer::reply(forbidden + "HTTP/1.1 200 Connection established\r\n\r\n")},
         "HTTP_UNKNOWN_INPUT"},
        {"proxy refuses, then asks for credentials",
         true,
         {Peer::expectUntil("\r\n\r\n"),
          Peer::reply(forbidden +
                      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n")},
         "HTTP_UNKNOWN_INPUT"},
    };
    for (const ScriptedRun& c : cases) {
        SCOPED_TRACE(c.what);
        listener = RecordingConnectorListener();
        Peer peer(c.script);
        connectThrough(peer, c.throughProxy);
        ASSERT_TRUE(result()) << peer.report();
        // Time for the second answer to arrive and be read. The checks below then tell whether it
        // added a report or replaced the first.
        runFor(reactor, 0.2);
        EXPECT_TRUE(listener.up.empty());
        EXPECT_EQ(listener.downs, std::vector<std::string>{c.result});
        client.reset();
        goDirect();
    }
}

// A layer's report outside the phase that expects it (here: after the attempt's end) is dropped.
TEST_F(TunnelClientTest, ReportsOutsideTheirPhaseAreDropped)
{
    struct Case {
        const char* what;
        std::function<void(TunnelClientImpl&)> report;
    };
    // what is also the name expected in the trace, as in "Ignoring authOkInZrv in phase DOWN", so
    // it has to match the method called beside it.
    const Case cases[] = {
        {"authReconnectTcp", [](TunnelClientImpl& a) { a.authReconnectTcp(); }},
        {"authOkInProxy", [](TunnelClientImpl& a) { a.authOkInProxy(true); }},
        {"authErrorInProxy", [](TunnelClientImpl& a) { a.authErrorInProxy(ConnectError::HTTP_NO_AUTH_CRED); }},
        {"authOkInZrv", [](TunnelClientImpl& a) { a.authOkInZrv(); }},
        {"authErrorInZrv", [](TunnelClientImpl& a) { a.authErrorInZrv(ConnectError::VD_AUTH_REJECT); }},
        {"connectedToMediaEngine", [](TunnelClientImpl& a) { a.connectedToMediaEngine(); }},
    };
    // An empty address is the shortest way to an ended attempt: it needs no peer and leaves the
    // attempt in phase DOWN with one recorded failure.
    param->serverAddress = "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TraceCapture capture("TUNNEL", "WARNING");
        listener = RecordingConnectorListener();
        // Built directly instead of through TunnelClient, because the test calls the reports of
        // the lower layers on the object itself.
        TunnelClientImpl attempt("control", &listener, param);
        ASSERT_TRUE(result(2.0));
        c.report(attempt);
        runFor(reactor, 0.05);
        EXPECT_TRUE(listener.up.empty());
        EXPECT_EQ(listener.downs, std::vector<std::string>{"TCP_CONN_FAILED"});
        EXPECT_TRUE(capture.contains(std::string("Ignoring ") + c.what + " in phase DOWN"));
    }
}

} // namespace

TEST_F(TunnelClientTest, APeerThatTakesTheConnectionAndStaysSilentEndsTheAttempt)
{
    enum class Road { Direct, Proxy, DirectTls, MediaTls };
    struct Case {
        const char* what;
        Road road;
        std::vector<Peer::Step> script;
    };
    const Case cases[] = {
        {"a server that never sends the challenge", Road::Direct, {Peer::expectUntil("VD-im2\r\n")}},
        {"a proxy that never answers the CONNECT", Road::Proxy, {Peer::expect(TUNNEL_CONNECT_HEAD + "\r\n")}},
        // The handshake runs before the attempt holds a connection: its connector bounds it.
        {"a TLS server that never answers the handshake", Road::DirectTls, {}},
        {"a TLS media engine that never answers the handshake", Road::MediaTls, {}},
    };
    // The TLS roads need the context before their attempts are built. It is set up once for all
    // cases and deleted after the loop, when no attempt is left.
    ASSERT_EQ(SslManager::initSslContext(0, 0, nullptr, nullptr, nullptr), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Peer peer(c.script);
        RecordingConnectorListener silent;
        if (c.road == Road::Proxy) {
            viaProxy(peer.port());
        } else {
            // The proxy case leaves its host and port in the shared parameter record. Without this
            // the TLS cases after it would connect through a proxy that is gone.
            goDirect();
            direct(peer.port());
        }
        // Both flags are written anew for every case, as the record keeps its values from one
        // round to the next.
        param->useSsl = c.road == Road::DirectTls || c.road == Road::MediaTls;
        param->setIsControlTunnel(c.road != Road::MediaTls);
        // The last argument keeps the wait for a silent peer short. The attempt is declared after
        // peer and silent, so it is destroyed before them.
        TunnelClientImpl attempt("control", &silent, param, 0.3);
        ASSERT_TRUE(runUntil(reactor, [&silent] { return silent.reported(); }));
        // The peer did take the connection, so the end is TCP_LOST and not the TCP_CONN_FAILED of
        // a refused one. The two handshake cases end the same way.
        EXPECT_EQ(silent.downs, std::vector<std::string>{"TCP_LOST"});
        EXPECT_TRUE(silent.up.empty());
        EXPECT_EQ(peer.report(), "");
    }
    SslManager::deleteSslContext();
}
