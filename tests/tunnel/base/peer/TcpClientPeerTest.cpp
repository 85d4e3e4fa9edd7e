// The reconnecting TCP client over TLS, against a TLS peer with a test certificate authority.
#include "tunnel/base/TcpClient.h"

#include "sdk/core/ConnectError.h"
#include "tunnel/base/TcpClientRecorder.h"
#include "tunnel/base/peer/TlsPeerFixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::runFor;
using testsupport::runUntil;

class TcpClientPeerTest : public tunneltest::TlsPeerFixture {};

// The client checks the certificate against the address it was given; a client that does not
// reconnect reports a handshake that failed as a failed connect rather than nothing.
TEST_F(TcpClientPeerTest, HandshakeNowComesUpOnlyWithAServerItCanVerify)
{
    for (bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "trusted" : "untrusted");
        ASSERT_NO_FATAL_FAILURE(trustRoots(trusted ? pki->caFile() : pki->otherCaFile()));
        auto peer = startPeer();
        peer->send("welcome");
        tunneltest::TcpClientRecorder owner;
        TcpClient client("ext", &owner, "localhost", peer->port(), false, 2, -1, false, true, true, FAST_ENCRYPTION);
        EXPECT_FALSE(client.start());
        ASSERT_TRUE(runUntil(reactor, [&] { return !owner.events.empty(); }));
        runFor(reactor, 0.1);
        if (!trusted) {
            EXPECT_EQ(owner.events, std::vector<std::string>{"failed"});
            EXPECT_EQ(owner.errors, std::vector<ConnectError*>{ConnectError::TCP_CONN_FAILED});
            continue;
        }
        ASSERT_TRUE(runUntil(reactor, [&] { return owner.input == "welcome"; })) << "the start asked for early";
        EXPECT_EQ(owner.events, (std::vector<std::string>{"up", "input"}));
        EXPECT_TRUE(client.send("hi", 2));
        ASSERT_TRUE(runUntil(reactor, [&] { return peer->received() == "hi"; }));
    }
}

// Up in its clear phase, then up again after the handshake on request. The network layer would
// end a TLS connection sent to before its handshake: the client refuses such a send itself.
TEST_F(TcpClientPeerTest, TheClearPhaseRefusesSendsAndTheHandshakeOnRequestBringsItUp)
{
    auto peer = startPeer();
    tunneltest::TcpClientRecorder owner;
    TcpClient client("ext", &owner, "127.0.0.1", peer->port(), false, 2, -1, false, true, false, FAST_ENCRYPTION);
    ASSERT_TRUE(runUntil(reactor, [&] { return !owner.events.empty(); }));
    EXPECT_FALSE(client.send("clear", 5));
    EXPECT_EQ(owner.events, (std::vector<std::string>{"up", "congested"}));

    EXPECT_TRUE(client.startHandshake());
    ASSERT_TRUE(runUntil(reactor, [&] { return owner.events.size() == 3; }));
    EXPECT_EQ(owner.events.back(), "up");
    EXPECT_TRUE(client.send("hi", 2));
    ASSERT_TRUE(runUntil(reactor, [&] { return peer->received() == "hi"; }));
}

} // namespace
