// The reconnecting TCP client over TLS, against a TLS peer with a test certificate authority.
#include "tunnel/base/TcpClient.h"

#include "net/SslManager.h"
#include "sdk/core/ConnectError.h"
#include "tunnel/base/TcpClientListener.h"
#include "util/Reactor.h"

#include "net/peer/PeerUtil.h"
#include "net/peer/TestPki.h"
#include "net/peer/TlsTestPeer.h"
#include "support/ReactorLoop.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::runFor;
using testsupport::runUntil;

class Owner : public TcpClientListener {
public:
    void onConnFailed(ConnectError* error) override { record("failed", error); }
    void onConnUp() override { record("up", nullptr); }
    void onConnDown(ConnectError* error) override { record("down", error); }
    void onInput(char* data, int length) override { input.append(data, static_cast<size_t>(length)); }
    void onCongested() override { record("congested", nullptr); }
    void onResumed() override { record("resumed", nullptr); }

    std::vector<std::string> events;
    std::vector<ConnectError*> errors;
    std::string input;

private:
    void record(const std::string& event, ConnectError* error)
    {
        events.push_back(event);
        if (error)
            errors.push_back(error);
    }
};

class TcpClientPeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        netpeer::ignoreSigpipe();
        pki = std::make_unique<netpeer::TestPki>();
    }
    static void TearDownTestSuite() { pki.reset(); }
    void TearDown() override { SslManager::deleteSslContext(); }

    void trustRoots(const std::string& caFile)
    {
        ASSERT_EQ(pki->error(), "");
        SslManager::deleteSslContext();
        ASSERT_EQ(SslManager::initSslContext(0, 0, nullptr, nullptr, caFile.c_str()), 1);
    }

    static std::unique_ptr<netpeer::TestPki> pki;
    Reactor reactor;
};

std::unique_ptr<netpeer::TestPki> TcpClientPeerTest::pki;

// The client checks the certificate against the address it was given; a client that does not
// reconnect reports a handshake that failed as a failed connect rather than nothing.
TEST_F(TcpClientPeerTest, HandshakeNowComesUpOnlyWithAServerItCanVerify)
{
    for (bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "trusted" : "untrusted");
        ASSERT_NO_FATAL_FAILURE(trustRoots(trusted ? pki->caFile() : pki->otherCaFile()));
        netpeer::TlsTestPeer peer(pki->serverCertFile(), pki->serverKeyFile(), {});
        ASSERT_EQ(peer.error(), "");
        peer.send("welcome");
        Owner owner;
        TcpClient client("ext", &owner, "localhost", peer.port(), false, 2, -1, false, true, true, FAST_ENCRYPTION);
        EXPECT_FALSE(client.start());
        ASSERT_TRUE(runUntil(reactor, [&] { return !owner.events.empty(); }));
        runFor(reactor, 0.1);
        if (!trusted) {
            EXPECT_EQ(owner.events, std::vector<std::string>{"failed"});
            EXPECT_EQ(owner.errors, std::vector<ConnectError*>{ConnectError::TCP_CONN_FAILED});
            continue;
        }
        EXPECT_EQ(owner.events, std::vector<std::string>{"up"});
        ASSERT_TRUE(runUntil(reactor, [&] { return owner.input == "welcome"; })) << "the start asked for early";
        EXPECT_TRUE(client.send("hi", 2));
        ASSERT_TRUE(runUntil(reactor, [&] { return peer.received() == "hi"; }));
    }
}

// Up in its clear phase, then up again after the handshake on request. The network layer would
// end a TLS connection sent to before its handshake: the client refuses such a send itself.
TEST_F(TcpClientPeerTest, TheClearPhaseRefusesSendsAndTheHandshakeOnRequestBringsItUp)
{
    ASSERT_NO_FATAL_FAILURE(trustRoots(pki->caFile()));
    netpeer::TlsTestPeer peer(pki->serverCertFile(), pki->serverKeyFile(), {});
    ASSERT_EQ(peer.error(), "");
    Owner owner;
    TcpClient client("ext", &owner, "127.0.0.1", peer.port(), false, 2, -1, false, true, false, FAST_ENCRYPTION);
    ASSERT_TRUE(runUntil(reactor, [&] { return !owner.events.empty(); }));
    EXPECT_FALSE(client.send("clear", 5));
    EXPECT_EQ(owner.events, (std::vector<std::string>{"up", "congested"}));

    EXPECT_TRUE(client.startHandshake());
    ASSERT_TRUE(runUntil(reactor, [&] { return owner.events.size() == 3; }));
    EXPECT_EQ(owner.events.back(), "up");
    EXPECT_TRUE(client.send("hi", 2));
    ASSERT_TRUE(runUntil(reactor, [&] { return peer.received() == "hi"; }));
}

} // namespace
