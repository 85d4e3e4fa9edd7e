#include "net/QOXDescriptorSet.h"
#include "net/QOXDescriptorHandler.h"
#include "net/QOXMultiSet.h"
#include "net/QOXSocket.h"
#include "util/Reactor.h"
#include "util/ReactorImplementation.h"

#include "net/LoopbackPeer.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using looptest::RawUdp;

// Records every call it gets and runs an optional action inside handle_input.
class RecordingHandler : public QOXDescriptorHandler {
public:
    explicit RecordingHandler(Reactor* r) : QOXDescriptorHandler(r) {}

    int handle_input(QOXDescriptor* d) override
    {
        calls.push_back("input");
        if (onInput)
            onInput(d);
        return 0;
    }
    int handle_output(QOXDescriptor*) override
    {
        calls.push_back("output");
        return 0;
    }
    int handle_close(QOXDescriptor* d, unsigned int mask) override
    {
        calls.push_back("close " + std::to_string(mask));
        canDeleteInClose = d->canDelete();
        return 0;
    }
    int handle_error(QOXDescriptor*, unsigned int) override { return 0; }

    std::vector<std::string> calls;
    std::function<void(QOXDescriptor*)> onInput;
    bool canDeleteInClose = false;
};

// A UDP socket bound to loopback with one datagram waiting on it.
struct ReadySocket {
    ReadySocket(RecordingHandler* handler, RawUdp& peer) : socket(QOXSocket::UDP, handler)
    {
        socket.bind(looptest::loopback());
        InetAddr local;
        socket.get_local_addr(local);
        peer.sendTo(local, "x");
        looptest::readable(socket.get_handle(), 1000);
    }
    ~ReadySocket() { socket.unregisterAll(); }
    QOXSocket socket;
};

QOXDescriptorSet& registrarOf(Reactor& r)
{
    return *r.implementation()->registrar();
}

TEST(QOXDescriptorSetTest, SelectWithNothingRegisteredAnswersMinusTwoAtOnce)
{
    Reactor reactor;
    TimeValue wait(5, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(registrarOf(reactor).select(&wait), -2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST(QOXDescriptorSetTest, RegistrationCountsTheSetsItChanges)
{
    Reactor reactor;
    RecordingHandler handler(&reactor);
    QOXSocket s(QOXSocket::UDP, &handler);
    EXPECT_EQ(s.registerReadKey(), 1);
    EXPECT_EQ(s.registerReadKey(), 0);
    EXPECT_EQ(s.registerWriteKey(), 1);
    EXPECT_TRUE(registrarOf(reactor).readSet().isSet(s.get_handle()));
    EXPECT_EQ(s.unregisterAll(), 2);
    EXPECT_EQ(s.unregisterAll(), 0);
    EXPECT_FALSE(s.inList());
    EXPECT_FALSE(registrarOf(reactor).readSet().isSet(s.get_handle()));
}

TEST(QOXDescriptorSetTest, UnregisteringInsideInputDefersRemovalToOneClose)
{
    Reactor reactor;
    RawUdp peer;
    RecordingHandler handler(&reactor);
    ReadySocket ready(&handler, peer);
    QOXSocket& s = ready.socket;
    bool canDeleteInInput = true;
    handler.onInput = [&](QOXDescriptor* d) {
        d->unregisterKey(QOX_ALL);
        canDeleteInInput = d->canDelete();
    };
    s.registerReadKey();
    s.registerWriteKey(); // a UDP socket is always writable

    TimeValue zero;
    EXPECT_EQ(reactor.handle_events(&zero), 1);
    EXPECT_EQ(handler.calls, (std::vector<std::string>{"input", "close 0"}));
    EXPECT_FALSE(canDeleteInInput);
    EXPECT_TRUE(handler.canDeleteInClose);
    EXPECT_FALSE(s.inList());
}

TEST(QOXDescriptorSetTest, UnregisteringOutsideADispatchUnlinksAtOnceWithoutClose)
{
    Reactor reactor;
    RecordingHandler handler(&reactor);
    QOXSocket s(QOXSocket::UDP, &handler);
    s.registerReadKey();
    EXPECT_EQ(registrarOf(reactor).getMax(), s.get_handle());
    s.unregisterReadKey();
    EXPECT_FALSE(s.inList());
    EXPECT_TRUE(s.canDelete());
    EXPECT_EQ(registrarOf(reactor).getMax(), -1);
    EXPECT_TRUE(handler.calls.empty());
}

TEST(QOXDescriptorSetTest, ADescriptorRegisteredDuringAPassIsNotServedStaleReadiness)
{
    Reactor reactor;
    RawUdp peer;
    RecordingHandler first(&reactor), second(&reactor), newcomer(&reactor);
    ReadySocket a(&first, peer);
    auto b = std::make_unique<ReadySocket>(&second, peer);
    int reusedHandle = b->socket.get_handle();
    std::unique_ptr<QOXSocket> c;
    first.onInput = [&](QOXDescriptor*) {
        // Close the other ready socket and open one that takes over its handle number.
        b->socket.unregisterAll();
        b->socket.close();
        c = std::make_unique<QOXSocket>(QOXSocket::UDP, &newcomer);
        c->registerReadKey();
    };
    a.socket.registerReadKey();
    b->socket.registerReadKey();

    TimeValue zero;
    reactor.handle_events(&zero);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->get_handle(), reusedHandle) << "the kernel did not reuse the handle number";
    EXPECT_TRUE(second.calls.empty() || second.calls == std::vector<std::string>{"close 0"});
    EXPECT_EQ(newcomer.calls.size(), 0u) << "served readiness that belonged to a closed socket";
    c->unregisterAll();
}

TEST(QOXDescriptorSetTest, HandlesAbove1023AreRefusedWithALoggedError)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 1101) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1101);
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 1101)
        GTEST_SKIP() << "the descriptor limit of this process cannot reach 1100";

    testsupport::TraceCapture capture("ALL", "DEBUG");
    Reactor reactor;
    RecordingHandler handler(&reactor);
    int plain = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(dup2(plain, 1100), 1100);
    close(plain);
    QOXSocket high(QOXSocket::UDP, &handler, 1100);
    EXPECT_EQ(high.registerReadKey(), -1);
    EXPECT_FALSE(high.inList());
    EXPECT_EQ(registrarOf(reactor).getMax(), -1);
    EXPECT_TRUE(capture.contains("ERROR: Descriptor 1100 cannot be watched"));
}

TEST(QOXDescriptorSetTest, AFailedSelectAnswersMinusOneAndLogsTheError)
{
    testsupport::TraceCapture capture("UTIL", "SEVERE");
    Reactor reactor;
    RecordingHandler handler(&reactor);
    QOXSocket s(QOXSocket::UDP, &handler);
    s.registerReadKey();
    close(s.get_handle()); // left registered behind the socket's back
    TimeValue zero;
    EXPECT_EQ(reactor.handle_events(&zero), -1);
    EXPECT_TRUE(capture.contains("Select Failed (" + std::to_string(EBADF) + ")"));
    s.unregisterAll();
}

TEST(QOXDescriptorSetTest, MultiSetTakesAwayExactlyWhatItRegistered)
{
    Reactor reactor;
    RecordingHandler handler(&reactor);
    QOXMultiSet multi(&handler);
    multi.readSet().set(5);
    multi.readSet().set(9);
    EXPECT_EQ(multi.reactor_register(), 2);
    FD& watched = registrarOf(reactor).readSet();
    EXPECT_TRUE(watched.isSet(5) && watched.isSet(9));

    multi.readSet().clr(9);
    multi.readSet().set(11);
    multi.reactor_register();
    EXPECT_TRUE(watched.isSet(5));
    EXPECT_TRUE(watched.isSet(11));
    EXPECT_FALSE(watched.isSet(9));
    EXPECT_EQ(registrarOf(reactor).getMax(), 11);

    multi.reactor_unregister();
    EXPECT_TRUE(watched.empty());
    EXPECT_FALSE(multi.inList());
}

TEST(QOXDescriptorSetTest, SocketOptionsAndPendingConnectError)
{
    RecordingHandler handler(nullptr);
    QOXSocket udp(QOXSocket::UDP, &handler);
    ASSERT_TRUE(udp.valid());
    EXPECT_EQ(QOXSocket::getSndBufSize(), 5000);
    EXPECT_EQ(udp.set_sndBufSize(-1), 5000);
    EXPECT_TRUE(udp.set_Tos(false));

    // Refused: nothing listens on a port just released.
    InetAddr closed;
    {
        looptest::RawTcpListener gone;
        closed = gone.address();
    }
    QOXSocket tcp(QOXSocket::TCP, &handler);
    int r = tcp.connect(closed);
    int err = errno;
    if (r != 0 && err == EINPROGRESS) {
        pollfd p{tcp.get_handle(), POLLOUT, 0};
        poll(&p, 1, 2000);
        EXPECT_EQ(tcp.connected(), ECONNREFUSED);
    } else {
        EXPECT_EQ(err, ECONNREFUSED);
    }
}

} // namespace
