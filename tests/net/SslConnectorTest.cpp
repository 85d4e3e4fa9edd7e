// Connecting and the plain phase, against bare loopback sockets (no TLS peer needed).
#include "net/LoopbackPeer.h"
#include "net/SslManager.h"
#include "net/SslTestClient.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

using nettest::SslTestClient;
using testsupport::runFor;
using testsupport::runUntil;

namespace {

// A listening loopback socket whose accepted peer the test drives by hand.
class RawListener {
public:
    explicit RawListener(int backlog = 4) : listening_(backlog) {}
    ~RawListener()
    {
        if (peer_ >= 0)
            ::close(peer_);
        for (int fd : fillers_)
            ::close(fd);
    }
    InetAddr address() const { return listening_.address(); }
    int port() const { return listening_.address().hport(); }

    bool accept(int timeoutMs = 2000)
    {
        peer_ = listening_.accept(timeoutMs);
        return peer_ >= 0;
    }
    // Fills the accept queue so that further connects get no answer at all.
    void fillQueue()
    {
        int fd = looptest::rawConnect(address());
        if (fd >= 0)
            fillers_.push_back(fd);
    }
    void write(const std::string& text) { ::send(peer_, text.data(), text.size(), MSG_NOSIGNAL); }
    std::string read(size_t expected, int timeoutMs = 2000)
    {
        std::string got;
        while (got.size() < expected && looptest::readable(peer_, timeoutMs)) {
            if (!looptest::drain(peer_, got))
                break;
        }
        return got;
    }
    void closePeer()
    {
        ::close(peer_);
        peer_ = -1;
    }

private:
    looptest::RawTcpListener listening_;
    int peer_ = -1;
    std::vector<int> fillers_;
};

int closedPort()
{
    looptest::RawTcpListener probe;
    return probe.address().hport(); // closed again when probe goes
}

class SslConnectorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
    void SetUp() override { ASSERT_EQ(SslManager::initSslContext(0, 0, nullptr, nullptr, nullptr), 1); }
    void TearDown() override { SslManager::deleteSslContext(); }

    Reactor reactor;
    testsupport::TraceCapture trace;
};

} // namespace

TEST_F(SslConnectorTest, RefusedConnectReportsTheFailureOnce)
{
    SslTestClient client;
    InetAddr nowhere(static_cast<unsigned short>(closedPort()), 0x7f000001u);
    if (!client.open(nowhere)) {
        EXPECT_TRUE(trace.contains("Could not connect ")); // refused by the connect call itself
        delete client.connector;
        client.connector = nullptr;
        return;
    }
    ASSERT_TRUE(runUntil(reactor, [&] { return client.connectFailures > 0; }));
    runFor(reactor, 0.1);
    EXPECT_EQ(client.connectFailures, 1);
    EXPECT_TRUE(trace.contains("Could not complete connection (" + std::to_string(ECONNREFUSED) + ")"));
    EXPECT_EQ(client.connection, nullptr);
}

TEST_F(SslConnectorTest, TimeOutOfZeroWaitsOneSecondAndReportsMinusOne)
{
    RawListener listener(0);
    listener.fillQueue();
    SslTestClient client;
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.open(listener.address(), FAST_ENCRYPTION, -1, 0));
    EXPECT_TRUE(client.connector->open(listener.address(), FAST_ENCRYPTION, -1, false, 0));
    EXPECT_TRUE(trace.contains("Ignored. Already open"));
    ASSERT_TRUE(runUntil(
        reactor, [&] { return client.connectFailures > 0; }, 4.0));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 2.5);
    int timedOut = trace.indexOf("Connect timed out");
    int failed = trace.indexOf("Could not complete connection (-1)");
    EXPECT_GE(timedOut, 0);
    EXPECT_GT(failed, timedOut);
}

TEST_F(SslConnectorTest, WithoutItsTlsContextAConnectionIsNeverMade)
{
    SslManager::deleteSslContext();
    RawListener listener;
    SslTestClient client;
    ASSERT_TRUE(client.open(listener.address()));
    ASSERT_TRUE(runUntil(reactor, [&] { return client.connectFailures > 0 || client.connection; }));
    EXPECT_EQ(client.connectFailures, 1);
    EXPECT_EQ(client.connection, nullptr);
    EXPECT_TRUE(trace.contains("ERROR: No TLS context"));
}

TEST_F(SslConnectorTest, PlainPhaseCarriesClearBytesBothWays)
{
    RawListener listener;
    SslTestClient client;
    ASSERT_TRUE(client.open(listener.address(), SLOW_ENCRYPTION));
    ASSERT_TRUE(runUntil(reactor, [&] { return client.connection != nullptr; }));
    ASSERT_TRUE(listener.accept());
    EXPECT_TRUE(client.connection->isPlainConnection());
    EXPECT_EQ(client.connection->getRemoteAddr().get_host_addr(), "127.0.0.1");
    EXPECT_TRUE(trace.contains("Mode = Slow encryption"));
    EXPECT_TRUE(trace.contains("127.0.0.1:" + std::to_string(listener.port()) + ": ")) << "the id is the peer";

    const std::string request = "CONNECT example.test:443 HTTP/1.0\r\n\r\n";
    EXPECT_EQ(client.connection->sendPlain(request.data(), int(request.size())), static_cast<int>(request.size()));
    EXPECT_EQ(listener.read(request.size()), request);
    listener.write("HTTP/1.0 200 OK\r\n\r\n");
    ASSERT_TRUE(runUntil(reactor, [&] { return client.input.size() >= 19; }));
    EXPECT_EQ(client.input, "HTTP/1.0 200 OK\r\n\r\n");
}

TEST_F(SslConnectorTest, PeerClosingInThePlainPhaseIsAClosedNotification)
{
    RawListener listener;
    SslTestClient client;
    ASSERT_TRUE(client.open(listener.address()));
    ASSERT_TRUE(runUntil(reactor, [&] { return client.connection != nullptr; }));
    ASSERT_TRUE(listener.accept());
    listener.closePeer();
    ASSERT_TRUE(runUntil(reactor, [&] { return !client.losses.empty(); }));
    EXPECT_EQ(client.losses, std::vector<std::string>{"Closed notification"});
    EXPECT_FALSE(client.connection->isPlainConnection());
}

TEST_F(SslConnectorTest, ConnectionDeletedInsideItsInputHearsNothingMore)
{
    RawListener listener;
    SslTestClient client;
    client.whenInput = [&](SslConnection*) { client.release(); };
    ASSERT_TRUE(client.open(listener.address()));
    ASSERT_TRUE(runUntil(reactor, [&] { return client.connection != nullptr; }));
    ASSERT_TRUE(listener.accept());
    listener.write("first");
    ASSERT_TRUE(runUntil(reactor, [&] { return client.inputCalls > 0; }));
    listener.write("second");
    listener.closePeer();
    runFor(reactor, 0.2);
    EXPECT_EQ(client.inputCalls, 1);
    EXPECT_TRUE(client.losses.empty());
    EXPECT_TRUE(trace.contains("Deleting"));
}

TEST_F(SslConnectorTest, MisusedCallsAreRefusedAndTheConnectionFails)
{
    RawListener listener;
    SslTestClient client;
    ASSERT_TRUE(client.open(listener.address()));
    ASSERT_TRUE(runUntil(reactor, [&] { return client.connection != nullptr; }));
    ASSERT_TRUE(listener.accept());

    EXPECT_FALSE(client.connection->send("x", 1)); // not before the handshake
    int apiError = trace.indexOf("API ERROR: XXXXXXXXXXXXXXXXXXXXXXXXXXXXXX");
    EXPECT_GE(apiError, 0);
    EXPECT_GT(trace.indexOf("ABORTING .........."), apiError);
    EXPECT_EQ(client.connection->sendPlain("y", 1), -1);

    listener.write("ignored");
    listener.closePeer();
    runFor(reactor, 0.2);
    EXPECT_EQ(client.inputCalls, 0);
    EXPECT_TRUE(client.losses.empty()); // a misuse is told by the result alone
}
