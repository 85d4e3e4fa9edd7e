// The proxy layer driving the real proxy authenticator with scripted proxy replies.

#include "tunnel/base/HttpProxyClient.h"

#include "FakeTunnelConnection.h"
#include "support/Base64Text.h"
#include "support/ConfigEngine.h"
#include "support/TraceCapture.h"
#include "tunnel/base/TunnelConfig.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

using namespace tunneltest;

namespace {

// Drives the proxy login on a fake raw connection: the layer sends its CONNECT, the test plays the
// proxy with deliver(), and the outcome is read as strings from the recording control. After a 200
// the layer starts the handshake on the same connection and reports that result. After a 407 with
// a Basic offer it asks for a new connection, and setConnection() carries on with the credentials.
// A 403 ends the attempt. The credentials must be in the configuration before the layer is made.
const std::string CONNECT_HEAD = "CONNECT tunnel.example:443 HTTP/1.0\r\n";
const std::string OK_REPLY = "HTTP/1.0 200 Connection established\r\n\r\n";
const std::string BASIC_OFFER =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n";

using testsupport::base64;

class HttpProxyClientTest : public ::testing::Test {
protected:
    HttpProxyClientTest()
    {
        EXPECT_TRUE(engine.config.setHttpProxyCredentials(credentials));
        // TunnelConfig is cleared by a static call here and again in the destructor, so what it
        // holds does not pass from one test to the next.
        TunnelConfig::cleanup();
        // The authenticator takes the credentials when it is made.
        layer = std::make_unique<HttpProxyClient>(&control, &raw, "tunnel.example", 443, true);
    }
    ~HttpProxyClientTest() override { TunnelConfig::cleanup(); }

    void begin() { layer->begin(); }

    // These 41 bytes encode to 56 characters, more than three sixteen-byte lines of a hex dump,
    // which gives the trace test a secret that is bound to be split.
    const std::string credentials = base64("ann:" + std::string("correct-horse-battery-staple-and-more"));
    testsupport::ConfigEngine engine;
    Reactor reactor;
    FakeTunnelConnection raw;
    RecordingControl control;
    // Declared last and so destroyed first, while the connection and the control it points to
    // still exist.
    std::unique_ptr<HttpProxyClient> layer;
};

TEST_F(HttpProxyClientTest, TheConnectNamesTheTunnelServerAndTheEndWaitsForTheHandshake)
{
    struct Case {
        FakeTunnelConnection::Handshake handshake;
        std::string report;
    };
    const Case cases[] = {
        {FakeTunnelConnection::Handshake::OK_AT_ONCE, "authOkInProxy true"},
        {FakeTunnelConnection::Handshake::FAIL_AT_ONCE, "authErrorInProxy SSL_CONN_FAILED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.report);
        // Resets the fake in place: the counters and writes of the previous case go, but the
        // address handed to the layers stays the same.
        raw = FakeTunnelConnection();
        raw.handshake = c.handshake;
        control.reports.clear();
        layer = std::make_unique<HttpProxyClient>(&control, &raw, "tunnel.example", 443, true);
        begin();
        EXPECT_EQ(raw.starts, 1);
        EXPECT_EQ(raw.written(), CONNECT_HEAD + "\r\n");
        raw.deliver(OK_REPLY);
        EXPECT_EQ(raw.handshakes, 1);
        // What follows the proxy's reply belongs to the handshake, so the layer must no longer
        // take input and parse it as HTTP.
        EXPECT_FALSE(raw.reading);
        EXPECT_EQ(control.reports, (std::vector<std::string>{c.report}));
        // No 407 was seen, so no scheme was ever chosen.
        EXPECT_EQ(layer->getAuthScheme(), "NONE");
    }
}

TEST_F(HttpProxyClientTest, AHandshakeStillRunningDelaysTheReport)
{
    raw.handshake = FakeTunnelConnection::Handshake::LATER;
    begin();
    raw.deliver(OK_REPLY);
    EXPECT_TRUE(control.reports.empty());
    // The fake keeps the handshake's listener here instead of answering, which lets the test
    // decide when the handshake ends.
    ASSERT_NE(raw.pendingHandshake, nullptr);
    raw.pendingHandshake->handshakeOk();
    EXPECT_EQ(control.reports, (std::vector<std::string>{"authOkInProxy true"}));
}

TEST_F(HttpProxyClientTest, AReconnectKeepsTheLayerAndStartsAFreshStream)
{
    begin();
    // What followed the offer on the old connection must not be read as the next reply.
    raw.deliver(BASIC_OFFER + "HTTP/1.1 4");
    EXPECT_EQ(control.reports, (std::vector<std::string>{"authReconnectTcp"}));

    FakeTunnelConnection again;
    // The layer keeps the scheme it picked but must drop the ten leftover bytes. Kept, they would
    // turn the next reply into "HTTP/1.1 4HTTP/1.0 200 ...", which is no valid status line.
    layer->setConnection(&again);
    EXPECT_EQ(again.listener, layer.get());
    EXPECT_EQ(again.starts, 1);
    // The second CONNECT goes out from within setConnection(), without another begin(), and
    // carries the credentials at once instead of waiting for a second 407.
    EXPECT_EQ(again.written(), CONNECT_HEAD + "Proxy-Authorization: Basic " + credentials + "\r\n\r\n");
    again.deliver(OK_REPLY);
    EXPECT_EQ(control.reports, (std::vector<std::string>{"authReconnectTcp", "authOkInProxy true"}));
    EXPECT_EQ(layer->getAuthScheme(), "BASIC");
}

TEST_F(HttpProxyClientTest, AnUnreadableReplyStopsTheConnectionAndReportsTheReason)
{
    begin();
    raw.deliver("HTTP/1.1 403 Forbidden\r\n\r\n");
    // A 403 is well-formed HTTP, but it is neither a success nor an offer that can be answered, so
    // it counts as unknown input.
    EXPECT_EQ(control.reports, (std::vector<std::string>{"authErrorInProxy HTTP_UNKNOWN_INPUT"}));
    EXPECT_FALSE(raw.reading);
}

TEST_F(HttpProxyClientTest, TheProxysLastAnswerIsTheLastReportEvenWithMoreInTheSameChunk)
{
    struct Case {
        const char* what;
        std::string chunk;
        std::vector<std::string> reports;
    };
    const std::string forbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";
    // Each chunk holds two whole replies, so the second is already in the parser's hands while the
    // first is acted on. Stopping the connection's reading is not enough here; the layer must also
    // ignore what was received.
    const Case cases[] = {
        {"no login after a refusal", forbidden + OK_REPLY, {"authErrorInProxy HTTP_UNKNOWN_INPUT"}},
        {"no new connection after a refusal", forbidden + BASIC_OFFER, {"authErrorInProxy HTTP_UNKNOWN_INPUT"}},
        // Inside the tunnel the server's bytes are not the proxy's business.
        {"no reconnect during the handshake", OK_REPLY + BASIC_OFFER, {"authOkInProxy true"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        raw = FakeTunnelConnection();
        raw.handshake = FakeTunnelConnection::Handshake::LATER;
        control.reports.clear();
        layer = std::make_unique<HttpProxyClient>(&control, &raw, "tunnel.example", 443, true);
        begin();
        raw.deliver(c.chunk);
        // Only the third case gets as far as a handshake. Finishing it shows that the offer behind
        // the 200 neither caused a reconnect nor spoiled the result.
        if (raw.pendingHandshake != nullptr)
            raw.pendingHandshake->handshakeOk();
        EXPECT_EQ(control.reports, c.reports);
        EXPECT_FALSE(raw.reading);
    }
}

TEST_F(HttpProxyClientTest, TracesShowNoCredentials)
{
    testsupport::TraceCapture capture("TUNNEL", "DEBUG");
    begin();
    // The proxy's connection-bound tokens are as secret as our credentials.
    const std::string tokens[] = {"TlRMTVNTUAACAAAAzQ9x", "YIIGhgYGKwYBBQUCoiJ3"};
    raw.deliver("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\t" + tokens[0] +
                "\r\nProxy-Authenticate: Negotiate " + tokens[1] +
                "\r\nProxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 0\r\n\r\n");
    FakeTunnelConnection again;
    layer->setConnection(&again);
    // Without this check the search below could pass merely because the credentials were never
    // sent.
    ASSERT_NE(again.written().find(credentials), std::string::npos);

    // Line ends appear as dots, two for each: the four after the asterisks are the end of the
    // field and the blank line.
    EXPECT_TRUE(capture.contains("Sending CONNECT tunnel.example:443 HTTP/1.0..Proxy-Authorization: *****...."));
    // A hex dump shows sixteen bytes a line: any run of seven would give the secret away.
    for (const std::string& line : capture.lines()) {
        // A 20-character token spread over sixteen-byte lines leaves at least ten characters in a
        // row on one of them, so a leak in the dump would be caught by runs of seven.
        for (const std::string& secret : {credentials, tokens[0], tokens[1]}) {
            // For 20 characters the starts run from 0 to 13, which covers the token's last seven
            // as well.
            for (size_t at = 0; at + 7 <= secret.size(); ++at)
                ASSERT_EQ(line.find(secret.substr(at, 7)), std::string::npos) << line;
        }
    }
}

} // namespace
