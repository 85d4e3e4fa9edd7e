#include "net/TcpConnection.h"
#include "net/TcpAcceptListener.h"
#include "net/TcpAcceptor.h"
#include "net/TcpConnectListener.h"
#include "net/TcpConnectionListener.h"
#include "net/TcpConnector.h"
#include "util/Reactor.h"

#include "net/LoopbackPeer.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using looptest::loopback;
using looptest::RawTcpListener;
using testsupport::runUntil;

// Receives connect results and everything a connection reports.
class Client : public TcpConnectListener, public TcpConnectionListener, public TcpAcceptListener {
public:
    ~Client() override
    {
        for (TcpConnection* c : owned)
            delete c;
    }

    void onConnect(TcpConnection* c) override
    {
        connection = c;
        owned.push_back(c);
        connector = nullptr; // deleted for us once this returns
        c->setListener(this);
        c->start();
    }
    void onConnectFailed(TcpConnector* c) override
    {
        ++failures;
        if (deleteConnectorOnFailure) {
            delete c;
            connector = nullptr;
        }
    }
    void onAccept(TcpConnection* c) override
    {
        accepted.push_back(c);
        owned.push_back(c);
        if (acceptAction)
            acceptAction(c);
    }
    void onInput(TcpConnection* c, char* data, int length) override
    {
        ++inputCalls;
        input.append(data, static_cast<size_t>(length));
        if (inputAction)
            inputAction(c);
    }
    void onResumed(TcpConnection*) override { ++resumed; }
    void onConnectionLost(TcpConnection* c) override
    {
        ++lost;
        if (lostAction)
            lostAction(c);
    }

    // Forgets a connection it deleted itself.
    void forget(TcpConnection* c)
    {
        std::erase(owned, c);
        if (connection == c)
            connection = nullptr;
    }

    TcpConnector* connector = nullptr;
    TcpConnection* connection = nullptr;
    std::vector<TcpConnection*> accepted;
    std::vector<TcpConnection*> owned;
    std::string input;
    int inputCalls = 0, resumed = 0, lost = 0, failures = 0;
    bool deleteConnectorOnFailure = true;
    std::function<void(TcpConnection*)> inputAction, lostAction, acceptAction;
};

class TcpConnectionTest : public ::testing::Test {
protected:
    // Peers here close while connections write; the engine subscribes to SIGPIPE, tests ignore it.
    void SetUp() override { previousPipe_ = signal(SIGPIPE, SIG_IGN); }
    void TearDown() override
    {
        for (TcpConnection* c : client.owned)
            delete c;
        client.owned.clear();
        testsupport::runFor(reactor, 0.05); // lets purges and deferred releases finish
        signal(SIGPIPE, previousPipe_);
    }

    // Connects a connector of ours to a plain listener; answers the peer's handle.
    int connectToRawPeer(RawTcpListener& listener, int sendBufferSize = 0)
    {
        client.connector = new TcpConnector(&client, "test", &reactor);
        EXPECT_TRUE(client.connector->open(listener.address(), sendBufferSize, false, 5));
        EXPECT_TRUE(runUntil(reactor, [&] { return client.connection != nullptr; }));
        return listener.accept();
    }

    Reactor reactor;
    Client client;
    sighandler_t previousPipe_ = SIG_DFL;
};

TEST_F(TcpConnectionTest, ConnectorHandsOverAConnectionNamedAfterItsPeer)
{
    testsupport::TraceCapture capture("TCP", "INFO");
    RawTcpListener listener;
    int peer = connectToRawPeer(listener);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(client.connector, nullptr);
    EXPECT_EQ(client.connection->getRemoteAddr(), listener.address());
    InetAddr ours;
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    getpeername(peer, reinterpret_cast<sockaddr*>(&a), &n);
    ours.set(&a);
    std::string id = listener.address().get_host_addr_port() + "/" + std::to_string(ours.hport());
    EXPECT_TRUE(capture.contains(id + ": Successful Connect")) << id;

    ASSERT_TRUE(client.connection->send("ping", 4));
    std::string got;
    ASSERT_TRUE(runUntil(reactor, [&] {
        looptest::drain(peer, got);
        return got == "ping";
    }));
    ::send(peer, "pong", 4, 0);
    ASSERT_TRUE(runUntil(reactor, [&] { return client.input == "pong"; }));
    EXPECT_TRUE(client.connection->send("", 0));
    close(peer);
    ASSERT_TRUE(runUntil(reactor, [&] { return client.lost == 1; }));
}

TEST_F(TcpConnectionTest, RefusedPortEndsInOneFailureOrAFalseOpen)
{
    testsupport::TraceCapture capture("TCP", "WARNING");
    InetAddr closed;
    {
        RawTcpListener gone;
        closed = gone.address();
    }
    client.connector = new TcpConnector(&client, "refused", &reactor);
    if (!client.connector->open(closed, 0, false, 5)) {
        delete client.connector; // refused by the connect call itself: nothing follows
        testsupport::runFor(reactor, 0.1);
        EXPECT_EQ(client.failures, 0);
        return;
    }
    ASSERT_TRUE(runUntil(reactor, [&] { return client.failures == 1; }));
    EXPECT_TRUE(capture.contains("Could not complete connection (" + std::to_string(ECONNREFUSED) + ")"));
    testsupport::runFor(reactor, 0.1);
    EXPECT_EQ(client.failures, 1);
    EXPECT_EQ(client.connection, nullptr);
}

TEST_F(TcpConnectionTest, ConnectTimesOutAgainstAListenerThatDropsSyns)
{
    testsupport::TraceCapture capture("TCP", "WARNING");
    // A full accept queue makes the kernel drop further connection requests unanswered.
    RawTcpListener full(0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        looptest::setNonBlocking(fd);
        ::connect(fd, full.address().saddr(), InetAddr::s_addr_size());
        fillers.push_back(fd);
    }
    usleep(100000);
    client.connector = new TcpConnector(&client, "silent", &reactor);
    ASSERT_TRUE(client.connector->open(full.address(), 0, false, 0)); // 0 waits one second
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(runUntil(
        reactor, [&] { return client.failures == 1 || client.connection; }, 5));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(client.connection, nullptr);
    EXPECT_TRUE(capture.contains("Connect timed out"));
    EXPECT_TRUE(capture.contains("Could not complete connection (-1)"));
    EXPECT_GT(waited, 0.8);
    EXPECT_LT(waited, 2.5);
    for (int fd : fillers)
        close(fd);
}

TEST_F(TcpConnectionTest, AcceptedConnectionStaysSilentUntilStarted)
{
    TcpAcceptor acceptor(&client, "acceptor", &reactor, 5);
    ASSERT_TRUE(acceptor.open(loopback(), 0, false));
    EXPECT_TRUE(acceptor.isOpen());
    InetAddr bound = acceptor.get_localaddr();
    ASSERT_NE(bound.hport(), 0);

    int peer = looptest::rawConnect(bound);
    ASSERT_GE(peer, 0);
    ::send(peer, "early bytes", 11, 0);
    ASSERT_TRUE(runUntil(reactor, [&] { return client.accepted.size() == 1; }));
    TcpConnection* c = client.accepted[0];
    c->setListener(&client);
    testsupport::runFor(reactor, 0.1);
    EXPECT_EQ(client.inputCalls, 0);
    c->start();
    ASSERT_TRUE(runUntil(reactor, [&] { return client.input == "early bytes"; }));
    EXPECT_EQ(c->getRemoteAddr(), looptest::localAddressOf(peer));
    close(peer);
    ASSERT_TRUE(runUntil(reactor, [&] { return client.lost == 1; }));
}

TEST_F(TcpConnectionTest, ConnectorAndAcceptorMeet)
{
    TcpAcceptor acceptor(&client, "acceptor", &reactor);
    ASSERT_TRUE(acceptor.open(loopback(), 0, true));
    client.acceptAction = [&](TcpConnection* c) {
        c->setListener(&client);
        c->start();
    };
    client.connector = new TcpConnector(&client, "out", &reactor);
    ASSERT_TRUE(client.connector->open(acceptor.get_localaddr(), 0, true, 5));
    ASSERT_TRUE(runUntil(reactor, [&] { return client.connection && client.accepted.size() == 1; }));
    ASSERT_TRUE(client.connection->send("across", 6));
    ASSERT_TRUE(runUntil(reactor, [&] { return client.input == "across"; }));
    acceptor.close();
    EXPECT_FALSE(acceptor.isOpen());
    EXPECT_FALSE(acceptor.open(loopback(), 0, false)) << "an acceptor is used once";
}

TEST_F(TcpConnectionTest, APeerThatStopsReadingHaltsThenEveryByteArrivesInOrder)
{
    RawTcpListener listener(8, 8192);
    int peer = connectToRawPeer(listener, 4096);
    ASSERT_GE(peer, 0);

    const size_t total = 4 * 1024 * 1024;
    const std::string data = looptest::pattern(total);
    size_t offered = 0;
    bool halted = false;
    // Send in large pieces until the connection halts; the unsent rest of a piece is kept.
    while (offered < total && !halted) {
        size_t piece = std::min<size_t>(256 * 1024, total - offered);
        halted = !client.connection->send(data.data() + offered, static_cast<int>(piece));
        offered += piece;
    }
    ASSERT_TRUE(halted) << "the peer's buffers took everything";
    EXPECT_FALSE(client.connection->send("refused", 7)) << "nothing is taken while halted";

    std::string got;
    auto keepSending = [&] {
        looptest::drain(peer, got);
        while (client.resumed > 0 && offered < total) {
            size_t piece = std::min<size_t>(256 * 1024, total - offered);
            bool all = client.connection->send(data.data() + offered, static_cast<int>(piece));
            offered += piece;
            if (!all) {
                client.resumed = 0;
                break;
            }
        }
        return got.size() == total;
    };
    ASSERT_TRUE(runUntil(reactor, keepSending, 20)) << "received " << got.size() << " of " << total;
    EXPECT_TRUE(got == data) << "bytes lost or out of order";
    EXPECT_EQ(client.lost, 0);
    close(peer);
}

TEST_F(TcpConnectionTest, DeletingAConnectionWithARemainderWritesItFirst)
{
    RawTcpListener listener(8, 8192);
    int peer = connectToRawPeer(listener, 4096);
    ASSERT_GE(peer, 0);
    const std::string data = looptest::pattern(3 * 1024 * 1024);
    ASSERT_FALSE(client.connection->send(data.data(), static_cast<int>(data.size())));
    TcpConnection* c = client.connection;
    client.forget(c);
    delete c;

    std::string got;
    bool open = true;
    ASSERT_TRUE(runUntil(
        reactor,
        [&] {
            open = looptest::drain(peer, got);
            return !open;
        },
        20));
    EXPECT_TRUE(got == data);
    close(peer);
}

TEST_F(TcpConnectionTest, ABurstArrivesInSeveralChunksAndStopEndsIt)
{
    RawTcpListener listener;
    int peer = connectToRawPeer(listener);
    ASSERT_GE(peer, 0);
    const std::string burst = looptest::pattern(3900 * 3 + 100);
    ASSERT_EQ(::send(peer, burst.data(), burst.size(), 0), static_cast<ssize_t>(burst.size()));
    usleep(50000);
    TimeValue zero;
    reactor.handle_events(&zero);
    EXPECT_EQ(client.input, burst);
    EXPECT_EQ(client.inputCalls, 4);

    client.inputAction = [](TcpConnection* c) { c->stop(); };
    ::send(peer, burst.data(), burst.size(), 0);
    usleep(50000);
    reactor.handle_events(&zero);
    EXPECT_EQ(client.inputCalls, 5);
    testsupport::runFor(reactor, 0.1);
    EXPECT_EQ(client.inputCalls, 5);
    client.inputAction = nullptr;
    client.connection->start();
    ASSERT_TRUE(runUntil(reactor, [&] { return client.input.size() == 2 * burst.size(); }));
    EXPECT_EQ(client.input, burst + burst);
    close(peer);
}

TEST_F(TcpConnectionTest, DeletedInsideItsOwnInputAndLossCallbacks)
{
    RawTcpListener listener;
    int peer = connectToRawPeer(listener);
    ASSERT_GE(peer, 0);
    client.inputAction = [&](TcpConnection* c) {
        client.forget(c);
        delete c;
    };
    const std::string burst = looptest::pattern(20000);
    ::send(peer, burst.data(), burst.size(), 0);
    ASSERT_TRUE(runUntil(reactor, [&] { return client.inputCalls == 1; }));
    testsupport::runFor(reactor, 0.1);
    EXPECT_EQ(client.inputCalls, 1);
    close(peer);

    int second = connectToRawPeer(listener);
    ASSERT_GE(second, 0);
    client.lostAction = [&](TcpConnection* c) {
        client.forget(c);
        delete c;
    };
    close(second);
    ASSERT_TRUE(runUntil(reactor, [&] { return client.lost == 1; }));
    testsupport::runFor(reactor, 0.1);
    EXPECT_EQ(client.lost, 1);
}

TEST_F(TcpConnectionTest, AcceptorAndConnectorDeletedInsideTheirOwnCallbacks)
{
    auto* acceptor = new TcpAcceptor(&client, "self-deleting", &reactor);
    ASSERT_TRUE(acceptor->open(loopback(), 0, false));
    client.acceptAction = [&](TcpConnection*) { delete acceptor; };
    int peer = looptest::rawConnect(acceptor->get_localaddr());
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(runUntil(reactor, [&] { return client.accepted.size() == 1; }));
    testsupport::runFor(reactor, 0.05);
    close(peer);

    InetAddr closed;
    {
        RawTcpListener gone;
        closed = gone.address();
    }
    client.connector = new TcpConnector(&client, "self-deleting", &reactor);
    if (client.connector->open(closed, 0, false, 5))
        ASSERT_TRUE(runUntil(reactor, [&] { return client.failures == 1; }));
    else
        delete client.connector;
}

TEST_F(TcpConnectionTest, ASendErrorTakesTheConnectionDownWithALossReport)
{
    testsupport::TraceCapture capture("TCP", "SEVERE");

    RawTcpListener listener;
    int peer = connectToRawPeer(listener);
    ASSERT_GE(peer, 0);
    looptest::resetAndClose(peer);
    usleep(50000);
    bool failed = false;
    for (int i = 0; i < 10 && !failed; ++i)
        failed = !client.connection->send("data", 4);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(capture.contains("Failed to send ("));
    ASSERT_TRUE(runUntil(
        reactor, [&] { return client.lost == 1; }, 2));
    EXPECT_FALSE(client.connection->send("more", 4));
    EXPECT_TRUE(capture.contains("API ERROR: Not allowed to call send() when halted"));
}

} // namespace
