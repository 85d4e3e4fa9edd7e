#include "net/TcpAcceptor.h"
#include "net/TcpAcceptListener.h"
#include "net/TcpAcceptorImplementation.h"
#include "net/TcpConnection.h"
#include "util/Reactor.h"

#include "net/ListenBacklog.h"
#include "net/LoopbackPeer.h"
#include "sdkbase/NoDescriptorLeft.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace acceptortest {

using looptest::loopback;
using testsupport::runUntil;

// Keeps every connection it is handed.
struct AcceptRecorder : TcpAcceptListener {
    void onAccept(TcpConnection* connection) override { accepted.emplace_back(connection); }
    std::vector<std::unique_ptr<TcpConnection>> accepted;
};

// Client handles, closed with the object.
struct Clients {
    ~Clients()
    {
        for (int fd : handles)
            ::close(fd);
    }
    // A connect that does not wait for the handshake.
    void connectTo(const InetAddr& to)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        handles.push_back(fd);
        const int result = ::connect(fd, to.saddr(), InetAddr::s_addr_size());
        ASSERT_TRUE(result == 0 || errno == EINPROGRESS) << errno;
    }
    // Handles with a pending error (a reset, a refusal) or that the other end closed.
    int failed() const
    {
        int count = 0;
        for (int fd : handles) {
            int error = 0;
            socklen_t length = sizeof error;
            char byte;
            const bool broken = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0 ||
                                ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) >= 0 || errno != EAGAIN;
            count += broken ? 1 : 0;
        }
        return count;
    }
    std::vector<int> handles;
};

// Connections the listener holds in its accept queue.
long queued(int listener)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    return ::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 ? static_cast<long>(info.tcpi_unacked)
                                                                              : -1;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class TcpAcceptorTest : public ::testing::Test {
protected:
    Reactor reactor;
    AcceptRecorder recorder;
};

// A burst that arrives while the engine is busy waits in the queue, whole, rather than losing
// SYNs to a full queue and waiting a second or more for their retransmissions.
TEST_F(TcpAcceptorTest, ABurstOfConnectsWaitsInTheQueueAndIsAcceptedWhole)
{
    TcpAcceptor acceptor(&recorder, "burst", &reactor);
    ASSERT_TRUE(acceptor.open(loopback(), 0, false));
    const int listener = looptest::listeningHandle(acceptor.get_localaddr().hport());
    ASSERT_GE(listener, 0);
    EXPECT_EQ(looptest::listenBacklog(listener), looptest::largestListenBacklog());

    const long burst = std::min<long>(200, looptest::largestListenBacklog());
    Clients clients;
    for (long i = 0; i < burst; ++i)
        clients.connectTo(acceptor.get_localaddr());
    EXPECT_TRUE(eventually([&] { return queued(listener) == burst; }))
        << queued(listener) << " of " << burst << " wait in the queue";

    EXPECT_TRUE(runUntil(
        reactor, [&] { return static_cast<long>(recorder.accepted.size()) == burst; }, 20.0))
        << recorder.accepted.size() << " of " << burst << " accepted";
    EXPECT_EQ(clients.failed(), 0);
}

// With no descriptor left the waiting connection stays ready: the acceptor stops watching for a
// while instead of being called again at once, says so once, and takes the connections when a
// descriptor is free again.
TEST_F(TcpAcceptorTest, OutOfDescriptorsItPausesInsteadOfSpinningAndAcceptsLater)
{
    if (NoDescriptorLeft::sanitizerNeedsDescriptors())
        GTEST_SKIP() << "the sanitizer's checks need free descriptors";
    testsupport::TraceCapture trace("TCP", "INFO");
    TcpAcceptor acceptor(&recorder, "short", &reactor);
    ASSERT_TRUE(acceptor.open(loopback(), 0, false));
    Clients clients;
    for (int i = 0; i < 3; ++i)
        clients.connectTo(acceptor.get_localaddr());
    trace.clear();
    {
        NoDescriptorLeft shortage;
        testsupport::runFor(reactor, 0.5);
        EXPECT_TRUE(recorder.accepted.empty());
    }
    // Each attempt to accept is a line naming the acceptor.
    const int pauses = 500 / TcpAcceptorImplementation::ACCEPT_PAUSE_MS;
    EXPECT_LE(trace.count("short"), 4 * pauses) << "accept was retried at once";
    EXPECT_EQ(trace.count("out of descriptors"), 1);

    EXPECT_TRUE(runUntil(reactor, [&] { return recorder.accepted.size() == 3; }));
    EXPECT_EQ(trace.count("Accepting connections again"), 1);
    EXPECT_EQ(clients.failed(), 0);
}

} // namespace acceptortest
