// Every road to the test tunnel server, end to end through TunnelClient: direct TCP and TLS,
// tinyproxy and squid with their authentication schemes, TLS inside CONNECT, the failures a
// user can cause (wrong credentials, untrusted server) and a media leg.
#include "sdk/core/ConnectError.h"
#include "support/ConfigEngine.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"
#include "tunnel/base/NtlmTestMessages.h"
#include "tunnel/base/TunnelClient.h"
#include "tunnel/base/TunnelConfig.h"
#include "tunnel/base/TunnelConnection.h"
#include "tunnel/base/TunnelConnectionListener.h"
#include "tunnel/base/TunnelConnectorListener.h"
#include "tunnel/base/TunnelParam.h"
#include "tunnel/base/TunnelSender.h"
#include "tunnel/base/peer/NtlmAuthenticateMessage.h"
#include "tunnel/base/peer/ServerAccount.h"
#include "tunnel/base/peer/ServerCertificate.h"
#include "tunnel/base/peer/SquidProcess.h"
#include "tunnel/base/peer/TcpTap.h"
#include "tunnel/base/peer/TinyproxyProcess.h"
#include "tunnel/base/peer/TlsPeerFixture.h"
#include "tunnel/base/peer/TunnelServerProcess.h"

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <sstream>
#include <string>
#include <vector>

using testsupport::runFor;
using testsupport::runUntil;
using tunnelpeer::SquidProcess;
using tunnelpeer::TunnelServerProcess;

using tunnelpeer::LOGIN_METHOD;
using tunnelpeer::LOGIN_URL;
using tunnelpeer::PASSWORD;
using tunnelpeer::USER;

namespace {

const char* const PROXY_USER = "pat";
const char* const PROXY_PASSWORD = "proxy-secret";
const char* const NTLM_DOMAIN = "TESTDOM";
const int LEG_ID = 0x1234;
const int CHALLENGE = 0x00ab;
const double SETTLE_SECONDS = 15.0;
const size_t TRACE_TAIL = 40;

enum class Proxy { None, Tinyproxy, TinyproxyBasic, SquidBasic, SquidDigest, SquidNtlm };

std::string base64(const std::string& text)
{
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

size_t countOf(const std::string& haystack, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        ++n;
    return n;
}

// The bytes shown in the hex dumps of a trace text (lines of a group number, up to 16 hex
// bytes with a wider gap after the eighth, then the printable column), joined: a secret split
// over two dump lines shows here whole.
std::string dumpedBytes(const std::string& text)
{
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find_first_not_of(' ');
        if (at == std::string::npos || !std::isdigit(static_cast<unsigned char>(line[at])))
            continue;
        at = line.find_first_not_of("0123456789", at);
        if (at == std::string::npos || line[at] != ' ')
            continue;
        ++at;
        for (int n = 0; n < 16 && at + 2 < line.size(); ++n) {
            if (!std::isxdigit(static_cast<unsigned char>(line[at])) ||
                !std::isxdigit(static_cast<unsigned char>(line[at + 1])) || line[at + 2] != ' ')
                break;
            out += static_cast<char>(std::stoi(line.substr(at, 2), nullptr, 16));
            at += 3;
            if (n == 7 && at < line.size() && line[at] == ' ')
                ++at;
        }
    }
    return out;
}

std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// The attempt's listener, and the listener of the connection it hands over.
class RoadRecorder : public TunnelConnectorListener, public TunnelConnectionListener {
public:
    void connIsUp(TunnelConnection* connection) override
    {
        up = connection;
        connection->setListener(this);
        connection->start();
    }
    // Both the attempt's failure and the loss of the handed-over connection.
    void connIsDown(ConnectError* error) override { errors.push_back(error->name); }
    void connIsCongested() override { ++congestions; }
    void connIsReady() override {}
    void receiveFromConn(char* data, int length) override { input.append(data, static_cast<size_t>(length)); }

    bool settled() const { return up != nullptr || !errors.empty(); }

    TunnelConnection* up = nullptr;
    std::vector<std::string> errors;
    std::string input;
    int congestions = 0;
};

class TunnelRoadsTest : public tunneltest::TlsPeerFixture {
protected:
    void SetUp() override
    {
        TlsPeerFixture::SetUp();
        TunnelConfig::cleanup();
        EXPECT_TRUE(engine.config.setUserId(USER));
        EXPECT_TRUE(engine.config.setUserPassword(PASSWORD));
    }

    void TearDown() override
    {
        client.reset();
        TunnelConfig::cleanup();
        TlsPeerFixture::TearDown();
    }

    // Back to the state after SetUp, for a test that walks a table of cases.
    void nextCase()
    {
        client.reset();
        road = RoadRecorder();
        tap.reset();
        tinyproxy.reset();
        squid.reset();
        proxyPort = 0;
        trustRoots(pki->caFile());
    }

    TunnelServerProcess::Options serverOptions() const
    {
        TunnelServerProcess::Options o;
        o.realm = engine.config.getServiceRealm();
        o.method = LOGIN_METHOD;
        o.url = LOGIN_URL;
        o.users = {std::string(USER) + ":" + PASSWORD};
        o.legs = {std::to_string(LEG_ID) + ":" + std::to_string(CHALLENGE)};
        o.certFile = pki->serverCertFile();
        o.keyFile = pki->serverKeyFile();
        return o;
    }

    void startServer(const TunnelServerProcess::Options& options)
    {
        server = std::make_unique<TunnelServerProcess>(options);
        ASSERT_EQ(server->error(), "");
    }

    // The proxy of the road, reached through a recording relay; proxyPort stays 0 without one.
    void startProxy(Proxy proxy, const std::string& proxyPassword = PROXY_PASSWORD)
    {
        const std::vector<int> ports = {server->tcpPort(), server->tlsPort()};
        switch (proxy) {
        case Proxy::None:
            return;
        case Proxy::Tinyproxy:
        case Proxy::TinyproxyBasic:
            tinyproxy = std::make_unique<tunnelpeer::TinyproxyProcess>(tunnelpeer::TinyproxyProcess::Options{
                ports, proxy == Proxy::TinyproxyBasic ? PROXY_USER : "", proxyPassword});
            ASSERT_EQ(tinyproxy->error(), "");
            tap = std::make_unique<tunnelpeer::TcpTap>(tinyproxy->port());
            break;
        case Proxy::SquidBasic:
        case Proxy::SquidDigest:
        case Proxy::SquidNtlm: {
            const SquidProcess::Scheme scheme = proxy == Proxy::SquidBasic    ? SquidProcess::Scheme::Basic
                                                : proxy == Proxy::SquidDigest ? SquidProcess::Scheme::Digest
                                                                              : SquidProcess::Scheme::Ntlm;
            squid = std::make_unique<SquidProcess>(SquidProcess::Options{ports, {scheme}, PROXY_USER, proxyPassword});
            ASSERT_EQ(squid->error(), "");
            tap = std::make_unique<tunnelpeer::TcpTap>(squid->port());
            break;
        }
        }
        ASSERT_EQ(tap->error(), "");
        proxyPort = tap->port();
    }

    // NTLM wants a domain; Basic sends the stored text as it is, so it gets none.
    void setProxyCredentials(Proxy proxy, const std::string& password = PROXY_PASSWORD)
    {
        const std::string user = proxy == Proxy::SquidNtlm ? std::string(NTLM_DOMAIN) + "/" + PROXY_USER : PROXY_USER;
        EXPECT_TRUE(engine.config.setHttpProxyCredentials(base64(user + ":" + password)));
    }

    // Starts the attempt to the server port (TLS when asked) through the proxy, if any, and
    // runs the reactor until it has a result.
    void connect(int serverPort, bool tls, const std::string& serverHost = "127.0.0.1")
    {
        EXPECT_TRUE(engine.config.setProxyServerAddresses(serverHost));
        EXPECT_TRUE(engine.config.setProxyServerPorts(std::to_string(serverPort) + (tls ? ":true" : ":false")));
        TunnelConfig::ifc()->readConfig();
        TunnelParam* param = TunnelConfig::ifc()->createControlParam(0, 0);
        ASSERT_EQ(param->serverPort, serverPort);
        ASSERT_EQ(param->useSsl, tls);
        if (proxyPort > 0) {
            param->httpProxyAddress = "127.0.0.1";
            param->httpProxyPort = proxyPort;
        }
        start(param);
    }

    // What a failed road leaves to read: the reports, the server's events and the client's last
    // trace lines.
    std::string diagnosis() const
    {
        std::string text = "reports: " + ::testing::PrintToString(road.errors) + "\nserver:\n" + server->log();
        const std::vector<std::string> lines = trace.lines();
        text += "client trace (last lines):\n";
        for (size_t i = lines.size() > TRACE_TAIL ? lines.size() - TRACE_TAIL : 0; i < lines.size(); ++i)
            text += lines[i].substr(0, 300) + "\n";
        return text;
    }

    // Takes over the caller's reference.
    void start(TunnelParam* param)
    {
        client = std::make_unique<TunnelClient>("road", &road, param);
        derefParam(param);
        ASSERT_FALSE(road.settled()); // never from inside the constructor
        ASSERT_TRUE(runUntil(
            reactor, [&] { return road.settled(); }, SETTLE_SECONDS))
            << diagnosis();
    }

    // One message out through the handed-over connection, and the server's echo back.
    void exchange(const std::string& message, bool lengthBytesSet, const std::string& echoed)
    {
        ASSERT_NE(road.up, nullptr) << diagnosis();
        TunnelSender* sender = road.up->getSender();
        ASSERT_NE(sender, nullptr);
        ASSERT_TRUE(sender->sendToConn(message.data(), static_cast<int>(message.size()), lengthBytesSet));
        ASSERT_TRUE(runUntil(reactor, [&] { return road.input.size() >= echoed.size() || !road.errors.empty(); }))
            << diagnosis();
        EXPECT_EQ(road.input, echoed);
        EXPECT_TRUE(road.errors.empty()) << diagnosis();
        EXPECT_EQ(road.congestions, 0);
    }

    // The attempt failed with this error alone, and nothing else follows.
    void expectOnlyError(ConnectError* expected)
    {
        EXPECT_EQ(road.up, nullptr);
        runFor(reactor, 0.3);
        EXPECT_EQ(road.errors, std::vector<std::string>{expected->name}) << diagnosis();
    }

    void expectNoSecretLogged()
    {
        const std::string hash = engine.config.getUserPasswordHash();
        // The login key spells the hash out once more in hex.
        const std::string secrets[] = {PASSWORD, PROXY_PASSWORD, hash, ntlmtest::toHex(hash),
                                       engine.config.getHttpProxyCredentials()};
        std::string all;
        for (const std::string& line : trace.lines())
            all += line + "\n";
        const std::string dumped = dumpedBytes(all);
        for (const std::string& secret : secrets) {
            EXPECT_TRUE(secret.empty() || all.find(secret) == std::string::npos) << secret;
            EXPECT_TRUE(secret.empty() || dumped.find(secret) == std::string::npos) << "in a hex dump: " << secret;
        }
        EXPECT_EQ(all.find("TlRMTVNTUA"), std::string::npos); // an NTLM message in Base64
        EXPECT_EQ(dumped.find("TlRMTVNTUA"), std::string::npos);
        EXPECT_EQ(dumped.find(std::string("NTLMSSP\0", 8)), std::string::npos);
    }

    testsupport::ConfigEngine engine;
    testsupport::TraceCapture trace;
    std::unique_ptr<TunnelServerProcess> server;
    std::unique_ptr<tunnelpeer::TinyproxyProcess> tinyproxy;
    std::unique_ptr<SquidProcess> squid;
    std::unique_ptr<tunnelpeer::TcpTap> tap;
    int proxyPort = 0;
    RoadRecorder road;
    std::unique_ptr<TunnelClient> client;
};

struct Road {
    const char* name;
    Proxy proxy;
    bool tls;
    const char* scheme; // what the attempt reports as its proxy authentication scheme
};

void PrintTo(const Road& road, std::ostream* os)
{
    *os << road.name;
}

class LoggedInRoadTest : public TunnelRoadsTest, public ::testing::WithParamInterface<Road> {};

const Road ROADS[] = {
    {"DirectTcp", Proxy::None, false, ""},
    {"DirectTls", Proxy::None, true, ""},
    {"TinyproxyTcp", Proxy::Tinyproxy, false, "NONE"},
    {"TinyproxyTls", Proxy::Tinyproxy, true, "NONE"},
    {"TinyproxyBasicTcp", Proxy::TinyproxyBasic, false, "BASIC"},
    {"TinyproxyBasicTls", Proxy::TinyproxyBasic, true, "BASIC"},
    {"SquidBasicTcp", Proxy::SquidBasic, false, "BASIC"},
    {"SquidBasicTls", Proxy::SquidBasic, true, "BASIC"},
    {"SquidDigestTcp", Proxy::SquidDigest, false, "DIGEST"},
    {"SquidDigestTls", Proxy::SquidDigest, true, "DIGEST"},
    {"SquidNtlmTcp", Proxy::SquidNtlm, false, "NTLM"},
    {"SquidNtlmTls", Proxy::SquidNtlm, true, "NTLM"},
};

} // namespace

TEST_P(LoggedInRoadTest, LogsInAndCarriesOneFrameEachWay)
{
    const Road& r = GetParam();
    startServer(serverOptions());
    startProxy(r.proxy);
    setProxyCredentials(r.proxy);
    connect(r.tls ? server->tlsPort() : server->tcpPort(), r.tls);
    ASSERT_NE(road.up, nullptr) << diagnosis() << (squid ? squid->log() : "");

    ASSERT_TRUE(server->waitForEvents("LOGIN-OK"));
    EXPECT_TRUE(server->events("LOGIN-OK").front().starts_with(std::string("LOGIN-OK ") + USER + " "));
    // Only the port of the road was used: TLS really ran where it was asked for.
    EXPECT_EQ(server->events("ACCEPT"), std::vector<std::string>{r.tls ? "ACCEPT tls" : "ACCEPT tcp"});
    EXPECT_EQ(client->getProxyAuthScheme(), r.scheme);

    const std::string message = std::string("over ") + r.name;
    exchange(message, false, message);
    ASSERT_TRUE(server->waitForEvents("FRAME"));
    EXPECT_EQ(server->events("FRAME"),
              std::vector<std::string>{"FRAME " + std::to_string(message.size()) + " " + ntlmtest::toHex(message)});
    expectNoSecretLogged();
}

INSTANTIATE_TEST_SUITE_P(Roads, LoggedInRoadTest, ::testing::ValuesIn(ROADS),
                         [](const ::testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

// What squid's NTLM helper does not check: the authenticate message's structure.
TEST_F(TunnelRoadsTest, NtlmAuthenticateMessageThroughSquidIsNtlmV2WithUnicodeNames)
{
    startServer(serverOptions());
    startProxy(Proxy::SquidNtlm);
    setProxyCredentials(Proxy::SquidNtlm);
    connect(server->tcpPort(), false);
    ASSERT_NE(road.up, nullptr) << diagnosis() << squid->log();

    const std::string requests = tap->clientBytes();
    EXPECT_EQ(countOf(requests, "CONNECT 127.0.0.1:"), 3u) << requests; // none, type 1, type 3
    const std::optional<tunnelpeer::NtlmAuthenticateMessage> m =
        tunnelpeer::NtlmAuthenticateMessage::parse(tunnelpeer::NtlmAuthenticateMessage::lastProxyToken(requests));
    ASSERT_TRUE(m.has_value()) << requests;
    EXPECT_GT(m->ntResponse.size(), 24u);
    EXPECT_TRUE(m->hasNtlmV2Blob()) << ntlmtest::toHex(m->ntResponse);
    EXPECT_EQ(m->lmResponse.size(), 24u); // LMv2: proof and client challenge
    EXPECT_EQ(m->domain, std::optional<std::string>(NTLM_DOMAIN));
    EXPECT_EQ(m->user, std::optional<std::string>(PROXY_USER));
    // This machine's name; NTLM peers compare it in any letter case.
    ASSERT_TRUE(m->workstation.has_value());
    EXPECT_EQ(upper(*m->workstation), upper(TunnelConfig::ifc()->getHttpProxyHost()));
}

// A proxy that refuses the credentials gets them once; the attempt ends for the user to act.
TEST_F(TunnelRoadsTest, WrongProxyCredentialsEndTheAttemptAfterOneRefusal)
{
    const struct {
        const char* name;
        Proxy proxy;
    } cases[] = {
        {"tinyproxy Basic", Proxy::TinyproxyBasic},
        {"squid Basic", Proxy::SquidBasic},
        {"squid Digest", Proxy::SquidDigest},
    };
    startServer(serverOptions());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nextCase();
        startProxy(c.proxy);
        setProxyCredentials(c.proxy, "not-the-proxy-password");
        connect(server->tcpPort(), false);
        expectOnlyError(ConnectError::HTTP_NO_AUTH_CRED);
        EXPECT_EQ(countOf(tap->clientBytes(), "Proxy-Authorization: "), 1u) << tap->clientBytes();
        EXPECT_TRUE(server->events("ACCEPT").empty());
    }
}

// What the tunnel server does to a login decides the error; none of them is retried.
TEST_F(TunnelRoadsTest, RefusedOrBrokenLoginsEndWithTheirError)
{
    const struct {
        const char* name;
        const char* password;
        const char* misbehave;
        ConnectError* expected;
    } cases[] = {
        {"wrong password", "not-the-password", "none", ConnectError::VD_AUTH_REJECT},
        {"server rejects", PASSWORD, "reject", ConnectError::VD_AUTH_REJECT},
        {"unknown text in the answer", PASSWORD, "malformed", ConnectError::VD_AUTH_UNKNOWN_INPUT},
        {"frame larger than any buffer", PASSWORD, "oversized", ConnectError::TCP_LOST},
        {"closed after the challenge", PASSWORD, "close-after-challenge", ConnectError::TCP_LOST},
    };
    startServer(serverOptions());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nextCase();
        EXPECT_TRUE(engine.config.setUserPassword(c.password));
        ASSERT_TRUE(server->command(std::string("misbehave ") + c.misbehave));
        connect(server->tcpPort(), false);
        expectOnlyError(c.expected);
    }
    EXPECT_EQ(server->events("LOGIN-REJECT"),
              (std::vector<std::string>{"LOGIN-REJECT wrong-response", "LOGIN-REJECT rejected-by-knob"}));
    EXPECT_TRUE(server->events("LOGIN-OK").empty());
    expectNoSecretLogged();
}

// The chain and the name checked are the tunnel server's, on every road.
TEST_F(TunnelRoadsTest, AnUntrustedOrMisnamedServerCertificateEndsWithTheVerificationError)
{
    tunnelpeer::ServerCertificate elsewhere(*pki, "DNS:elsewhere.test");
    ASSERT_EQ(elsewhere.error(), "");
    // Names the proxy's address only: a client checking the proxy's name instead would pass.
    tunnelpeer::ServerCertificate proxyAddressOnly(*pki, "IP:127.0.0.1");
    ASSERT_EQ(proxyAddressOnly.error(), "");
    const struct {
        const char* name;
        std::string trustedRoots;
        std::string certFile;
        std::string keyFile;
        Proxy proxy;
        const char* serverHost;
    } cases[] = {
        {"untrusted authority", pki->otherCaFile(), pki->serverCertFile(), pki->serverKeyFile(), Proxy::None,
         "127.0.0.1"},
        {"untrusted authority inside CONNECT", pki->otherCaFile(), pki->serverCertFile(), pki->serverKeyFile(),
         Proxy::Tinyproxy, "127.0.0.1"},
        {"other name", pki->caFile(), elsewhere.certFile(), elsewhere.keyFile(), Proxy::None, "127.0.0.1"},
        {"other name inside CONNECT", pki->caFile(), proxyAddressOnly.certFile(), proxyAddressOnly.keyFile(),
         Proxy::Tinyproxy, "localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nextCase();
        trustRoots(c.trustedRoots);
        TunnelServerProcess::Options options = serverOptions();
        options.certFile = c.certFile;
        options.keyFile = c.keyFile;
        startServer(options);
        startProxy(c.proxy);
        connect(server->tlsPort(), true, c.serverHost);
        // Not a passing loss: the walk does not retry a certificate that will not verify.
        expectOnlyError(ConnectError::SSL_CONN_FAILED);
        EXPECT_TRUE(server->waitForEvents("TLS-FAILED")) << server->log();
        EXPECT_TRUE(server->events("LOGIN-OK").empty());
    }
}

// A media leg sends its hello and is up without an answer; its frames keep their length bytes.
TEST_F(TunnelRoadsTest, MediaLegSendsItsHelloAndCarriesFramesWithTheirLengthBytes)
{
    const struct {
        const char* name;
        bool tls;
    } cases[] = {{"plain", false}, {"TLS", true}};
    startServer(serverOptions());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nextCase();
        const size_t hellos = server->events("HELLO").size();
        TunnelParam* param = new TunnelParam();
        param->setIsControlTunnel(false);
        param->name = "audio";
        param->serverAddress = "127.0.0.1";
        param->serverPort = c.tls ? server->mediaTlsPort() : server->mediaPort();
        param->useSsl = c.tls;
        param->legId = LEG_ID;
        param->challenge = CHALLENGE;
        param->maxConnectTime = 3;
        start(param);
        ASSERT_TRUE(server->waitForEvents("HELLO", hellos + 1));
        EXPECT_EQ(server->events("HELLO").back(), "HELLO " + std::to_string(LEG_ID) + " " + std::to_string(CHALLENGE));
        const std::string frame("\x00\x05media", 7);
        exchange(frame, true, frame);
    }
}

// A hello the media engine does not know: the leg comes up (nothing is awaited) and is then lost.
TEST_F(TunnelRoadsTest, MediaLegWithAnUnknownChallengeIsClosedByTheServer)
{
    startServer(serverOptions());
    TunnelParam* param = new TunnelParam();
    param->setIsControlTunnel(false);
    param->serverAddress = "127.0.0.1";
    param->serverPort = server->mediaPort();
    param->legId = LEG_ID;
    param->challenge = CHALLENGE + 1;
    start(param);
    ASSERT_NE(road.up, nullptr) << diagnosis();
    ASSERT_TRUE(runUntil(
        reactor, [&] { return !road.errors.empty(); }, SETTLE_SECONDS))
        << server->log();
    EXPECT_EQ(road.errors, std::vector<std::string>{ConnectError::TCP_LOST->name});
    EXPECT_EQ(server->events("HELLO-REJECT"),
              std::vector<std::string>{"HELLO-REJECT " + std::to_string(LEG_ID) + " " + std::to_string(CHALLENGE + 1)});
}
