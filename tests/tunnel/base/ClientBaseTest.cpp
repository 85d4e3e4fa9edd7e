// What every layer of a connect attempt promises the attempt: each report is its last action,
// so the attempt may delete it (with its parser and authenticator) inside the report, also
// while a chunk with further frames is being delivered; a stream its parser cannot frame is a
// lost connection; and the bytes an old layer's parser still holds go with it.

#include "tunnel/base/HttpProxyClient.h"
#include "tunnel/base/MediaClient.h"
#include "tunnel/base/ZrvClient.h"

#include "FakeTunnelConnection.h"
#include "LoginScript.h"
#include "support/ConfigEngine.h"
#include "support/ReactorLoop.h"
#include "tunnel/base/TunnelConfig.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace tunneltest;

namespace {

// The blank line ends this reply, and no body is announced, so whatever follows it in a chunk
// belongs to the next step.
const std::string ESTABLISHED_REPLY = "HTTP/1.1 200 Connection established\r\n\r\n";

class ClientBaseTest : public ::testing::Test {
public:
    ClientBaseTest()
    {
        setAccount(engine.config);
        // Run at both ends of a test, so that tunnel settings left by one do not carry over to the
        // next.
        TunnelConfig::cleanup();
    }
    ~ClientBaseTest() override { TunnelConfig::cleanup(); }

    std::unique_ptr<ClientBase> proxyLayer()
    {
        return std::make_unique<HttpProxyClient>(&control, &raw, "tunnel.example", 443, false);
    }
    std::unique_ptr<ClientBase> loginLayer() { return std::make_unique<ZrvClient>(&control, &raw); }
    std::unique_ptr<ClientBase> helloLayer() { return std::make_unique<MediaClient>("audio", &control, &raw, 1, 2); }

    testsupport::ConfigEngine engine;
    Reactor reactor;
    FakeTunnelConnection raw;
    RecordingControl control;
    // Declared last and so destroyed first, while the connection and the control it was given
    // still exist.
    std::unique_ptr<ClientBase> layer;
};

TEST_F(ClientBaseTest, TheAttemptMayDeleteALayerInsideEachReport)
{
    using Make = std::unique_ptr<ClientBase> (ClientBaseTest::*)();
    struct Case {
        const char* what;
        Make make;
        FakeTunnelConnection::Handshake handshake;
        std::string input; // empty: a loss
        std::string report;
    };
    const std::string refusal = "HTTP/1.1 403 Forbidden\r\n\r\n";
    // The accepted and refused rows carry their message twice, so the layer is deleted with data
    // still to be parsed, and a second report would show in the list. The oversized login frame
    // claims 0x10000000 bytes, 268435456.
    const Case cases[] = {
        {"login accepted", &ClientBaseTest::loginLayer, FakeTunnelConnection::Handshake::OK_AT_ONCE,
         byteFrame("VD-pn-99") + byteFrame("VD-pn-99"), "authOkInZrv"},
        {"login rejected", &ClientBaseTest::loginLayer, FakeTunnelConnection::Handshake::OK_AT_ONCE,
         byteFrame("Rej") + byteFrame("Rej"), "authErrorInZrv VD_AUTH_REJECT"},
        {"login connection lost", &ClientBaseTest::loginLayer, FakeTunnelConnection::Handshake::OK_AT_ONCE, "",
         "connIsDown TCP_LOST"},
        {"proxy accepted", &ClientBaseTest::proxyLayer, FakeTunnelConnection::Handshake::OK_AT_ONCE,
         ESTABLISHED_REPLY + ESTABLISHED_REPLY, "authOkInProxy true"},
        {"proxy refused", &ClientBaseTest::proxyLayer, FakeTunnelConnection::Handshake::OK_AT_ONCE, refusal + refusal,
         "authErrorInProxy HTTP_UNKNOWN_INPUT"},
        {"handshake cannot start", &ClientBaseTest::proxyLayer, FakeTunnelConnection::Handshake::FAIL_AT_ONCE,
         ESTABLISHED_REPLY + ESTABLISHED_REPLY, "authErrorInProxy SSL_CONN_FAILED"},
        {"proxy connection lost", &ClientBaseTest::proxyLayer, FakeTunnelConnection::Handshake::OK_AT_ONCE, "",
         "connIsDown TCP_LOST"},
        {"media connection lost", &ClientBaseTest::helloLayer, FakeTunnelConnection::Handshake::OK_AT_ONCE, "",
         "connIsDown TCP_LOST"},
        // Streams that cannot be framed are lost connections.
        {"login frame beyond any buffer", &ClientBaseTest::loginLayer, FakeTunnelConnection::Handshake::OK_AT_ONCE,
         "BYTES&&&" + bigEndian(0x10000000, 4) + "c1\r\n", "connIsDown TCP_LOST"},
        {"proxy reply with a negative length", &ClientBaseTest::proxyLayer, FakeTunnelConnection::Handshake::OK_AT_ONCE,
         "HTTP/1.1 407 x\r\nContent-Length: -5\r\n\r\n" + ESTABLISHED_REPLY, "connIsDown TCP_LOST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Assigned in place, so the address the layers are given stays the same while the counters
        // and the listener start afresh.
        raw = FakeTunnelConnection();
        raw.handshake = c.handshake;
        control.reports.clear();
        layer = (this->*c.make)();
        layer->begin();
        // Set only after begin(): a report made during begin() would leave the layer alive and
        // fail the null check below, so the report has to come from the input.
        control.then = [this] { layer.reset(); };
        if (c.input.empty())
            raw.lose();
        else
            raw.deliver(c.input);
        control.then = nullptr;
        EXPECT_EQ(layer, nullptr);
        EXPECT_EQ(control.reports, (std::vector<std::string>{c.report}));
        // Gives work that the deleted layer may have left on the reactor a chance to run; a late
        // report would then be counted.
        testsupport::runFor(reactor, 0.05);
        EXPECT_EQ(control.reports.size(), 1u) << "nothing after the report";
    }
}

TEST_F(ClientBaseTest, TheMediaHelloReportMayDeleteTheLayer)
{
    layer = helloLayer();
    layer->begin();
    control.then = [this] { layer.reset(); };
    // No input is delivered here: the report comes while the reactor runs, so the layer is deleted
    // from inside the reactor's work and not inside a delivery.
    ASSERT_TRUE(testsupport::runUntil(
        reactor, [this] { return !control.reports.empty(); }, 2.0));
    EXPECT_EQ(layer, nullptr);
    EXPECT_EQ(control.reports, (std::vector<std::string>{"connectedToMediaEngine"}));
}

TEST_F(ClientBaseTest, ANewLayerDoesNotSeeWhatTheOldLayersParserHeld)
{
    layer = proxyLayer();
    layer->begin();
    // The attempt's move from the proxy phase to the login, inside the proxy layer's report.
    control.then = [this] {
        control.then = nullptr;
        layer = loginLayer();
        layer->begin();
    };
    // One chunk holds the proxy's reply and a login answer that comes too early. The second part
    // reaches the old layer's parser and must go with it, so authOkInZrv is absent below.
    raw.deliver(ESTABLISHED_REPLY + byteFrame("VD-pn-99"));
    EXPECT_EQ(control.reports, (std::vector<std::string>{"authOkInProxy true"}));
    // The new layer is built before the assignment destroys the old one, and the old one must not
    // leave the connection without its new listener.
    EXPECT_EQ(raw.listener, layer.get());
    EXPECT_NE(raw.written().find("VD-im2\r\n"), std::string::npos) << "the login has begun";

    // The same frame again, now accepted: it had no effect before because of the layer it reached,
    // not because of its content.
    raw.deliver(byteFrame("VD-pn-99"));
    EXPECT_EQ(control.reports, (std::vector<std::string>{"authOkInProxy true", "authOkInZrv"}));
}

} // namespace
