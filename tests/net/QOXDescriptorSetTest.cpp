/*
 * Drives the reactor's descriptor set through real loopback sockets: registration counts, the
 * order of callbacks, removal during a pass, high handle numbers and failing waits. A test
 * registers sockets whose RecordingHandler notes each input, output and close call, makes them
 * ready by sending a datagram, runs one pass with handle_events and compares the notes. Datagrams
 * are sent and seen to arrive before a pass that does not wait, or it could miss them. Sockets are
 * unregistered before they go away. The tests that change process-wide state either restore it or
 * do so in a forked child.
 */
#include "net/QOXDescriptorSet.h"
#include "net/QOXDescriptorHandler.h"
#include "net/QOXMultiSet.h"
#include "net/QOXSocket.h"
#include "util/Reactor.h"
#include "util/ReactorImplementation.h"

#include "net/LoopbackPeer.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include <algorithm>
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
    // Puts the mask into the note, so that "close 0" can be compared as text, and asks canDelete
    // during the callback itself, since the answer at that moment is what the tests check.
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
        // Binding comes first because it assigns the free port that get_local_addr then reads and
        // the peer sends to.
        socket.bind(looptest::loopback());
        InetAddr local;
        socket.get_local_addr(local);
        peer.sendTo(local, "x");
        // Waits until the datagram has arrived, so that a pass which does not wait finds the
        // socket ready.
        looptest::readable(socket.get_handle(), 1000);
    }
    // This body runs before the socket member is destroyed, so the reactor has let go of the
    // descriptor by then.
    ~ReadySocket() { socket.unregisterAll(); }
    QOXSocket socket;
};

// Gives the tests the descriptor set behind a reactor, to call select on it directly or to look at
// its read set and highest handle.
QOXDescriptorSet& registrarOf(Reactor& r)
{
    return *r.implementation()->registrar();
}

TEST(QOXDescriptorSetTest, SelectWithNothingRegisteredAnswersMinusTwoAtOnce)
{
    Reactor reactor;
    // Five seconds is long enough to tell an immediate answer from one that sat out the wait.
    TimeValue wait(5, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(registrarOf(reactor).select(&wait), -2);
    // Well short of the wait asked for, however busy the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST(QOXDescriptorSetTest, RegistrationCountsTheSetsItChanges)
{
    Reactor reactor;
    RecordingHandler handler(&reactor);
    QOXSocket s(QOXSocket::UDP, &handler);
    // Each call answers how many sets it changed: 1 for a new key, 0 for a repeated one, and 2
    // when unregisterAll removes both the read and the write key.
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
    // Starts as true, so the later check for false also proves that the input action ran.
    bool canDeleteInInput = true;
    handler.onInput = [&](QOXDescriptor* d) {
        d->unregisterKey(QOX_ALL);
        canDeleteInInput = d->canDelete();
    };
    s.registerReadKey();
    s.registerWriteKey(); // a UDP socket is always writable

    TimeValue zero;
    // The socket is both readable and writable, but the input action drops all keys. So no output
    // call follows, the pass counts 1, and a single close with mask 0 comes after input has
    // returned. Only in that close may the descriptor be deleted.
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
    // No callback is running, so nothing has to be deferred: the descriptor leaves the list within
    // this call, may be deleted right away and gets no close. An empty set reports -1 as its
    // highest handle.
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
    // Noted before the close. The kernel hands out the lowest free number, so the socket opened in
    // the callback should get this one again.
    int reusedHandle = b->socket.get_handle();
    std::unique_ptr<QOXSocket> c;
    first.onInput = [&](QOXDescriptor*) {
        // Close the other ready socket and open one that takes over its handle number.
        b->socket.unregisterAll();
        b->socket.close();
        c = std::make_unique<QOXSocket>(QOXSocket::UDP, &newcomer);
        c->registerReadKey();
    };
    // The first socket registers first and is therefore called first, while the readiness of the
    // second is already collected but not yet served.
    a.socket.registerReadKey();
    b->socket.registerReadKey();

    TimeValue zero;
    reactor.handle_events(&zero);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->get_handle(), reusedHandle) << "the kernel did not reuse the handle number";
    // The second handler may hear of its removal through one close or not at all, but it must not
    // get input for a socket that is closed.
    EXPECT_TRUE(second.calls.empty() || second.calls == std::vector<std::string>{"close 0"});
    EXPECT_EQ(newcomer.calls.size(), 0u) << "served readiness that belonged to a closed socket";
    c->unregisterAll();
}

// Raises this process's descriptor limit so that `handle` can exist; false when it cannot.
bool allowHandle(int handle)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Handles count from 0, so handle 1100 needs a limit of 1101.
    const rlim_t needed = static_cast<rlim_t>(handle) + 1;
    // Raises the soft limit only, and only as far as the hard limit allows.
    if (limit.rlim_cur < needed && limit.rlim_max >= needed) {
        limit.rlim_cur = needed;
        setrlimit(RLIMIT_NOFILE, &limit);
        // Read again, so the answer rests on the limit in force and not on the one asked for.
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur >= needed;
}

// Ready descriptors are called in the order they registered in, whatever their handle numbers
// and whatever order the kernel reports them in.
TEST(QOXDescriptorSetTest, HandlesAbove1023AreWatchedAndCalledInRegistrationOrder)
{
    // Above 1023, the highest handle a usual fd_set can hold.
    const int high = 1100;
    if (!allowHandle(high))
        GTEST_SKIP() << "the descriptor limit of this process cannot reach " << high;
    Reactor reactor;
    RawUdp peer;
    std::vector<std::string> order;
    RecordingHandler highHandler(&reactor), lowHandler(&reactor), lowerHandler(&reactor);
    highHandler.onInput = [&](QOXDescriptor*) { order.push_back("high"); };
    lowHandler.onInput = [&](QOXDescriptor*) { order.push_back("low"); };
    lowerHandler.onInput = [&](QOXDescriptor*) { order.push_back("lower"); };
    ReadySocket lower(&lowerHandler, peer);
    ReadySocket low(&lowHandler, peer);
    int plain = socket(AF_INET, SOCK_DGRAM, 0);
    // dup2 puts the socket on the chosen number. The first number can then be closed, because the
    // duplicate keeps the socket open.
    ASSERT_EQ(dup2(plain, high), high);
    close(plain);
    QOXSocket highSocket(QOXSocket::UDP, &highHandler, high);
    ASSERT_EQ(highSocket.bind(looptest::loopback()), 0);
    InetAddr highAddress;
    highSocket.get_local_addr(highAddress);
    peer.sendTo(highAddress, "x");
    ASSERT_TRUE(looptest::readable(high, 1000));

    // Low, high, lower matches neither the order in which the sockets were opened nor the order in
    // which their datagrams were sent, so only registration order can produce the expected calls.
    EXPECT_EQ(low.socket.registerReadKey(), 1);
    EXPECT_EQ(highSocket.registerReadKey(), 1);
    EXPECT_EQ(lower.socket.registerReadKey(), 1);
    EXPECT_EQ(registrarOf(reactor).getMax(), high);
    TimeValue zero;
    EXPECT_EQ(reactor.handle_events(&zero), 3);
    EXPECT_EQ(order, (std::vector<std::string>{"low", "high", "lower"}));
    highSocket.unregisterAll();
}

// The wait fails only as a whole (a signal, say); a handle closed behind its descriptor's back
// drops out of the kernel's set and is simply never ready.
// Refuses the precise epoll wait with `refusal`, as a kernel before 5.11 (ENOSYS) or a sandbox
// that does not know the call (EPERM) does. Only for a forked child: the filter cannot be lifted.
bool refusePreciseWait(int refusal)
{
    // The filter loads the system call number and compares it with epoll_pwait2. On a match it
    // goes on to the next instruction, which fails the call with the given errno; otherwise it
    // skips that one and allows the call.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_epoll_pwait2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(refusal)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    // The first prctl has to succeed before the second: without no_new_privs an unprivileged
    // process may not install a filter.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// In a child with the precise wait refused: the number of passes, of three, that reported the
// datagram sent before each (the handler drains the socket, leaving EAGAIN in errno); 99 when the
// filter could not be set.
int passesServedWithoutThePreciseWait(int refusal)
{
    if (!refusePreciseWait(refusal))
        return 99;
    // Built after the filter is in place, so whatever this reactor does first already meets the
    // refusal.
    Reactor reactor;
    RecordingHandler handler(&reactor);
    RawUdp peer;
    QOXSocket socket(QOXSocket::UDP, &handler);
    socket.bind(looptest::loopback());
    InetAddr local;
    socket.get_local_addr(local);
    // Empties the socket, or a datagram left from one pass would make the next one look served.
    // MSG_DONTWAIT ends the loop with an error once nothing is left.
    handler.onInput = [&socket](QOXDescriptor*) {
        char byte;
        while (recv(socket.get_handle(), &byte, 1, MSG_DONTWAIT) >= 0) {
        }
    };
    socket.registerReadKey();
    int served = 0;
    for (int pass = 0; pass < 3; ++pass) {
        peer.sendTo(local, "x");
        // Bounds each pass, so a missed datagram lowers the count instead of hanging the child.
        TimeValue patience(2, 0);
        if (reactor.handle_events(&patience) > 0)
            ++served;
    }
    socket.unregisterAll();
    return served;
}

TEST(QOXDescriptorSetTest, WithoutThePreciseWaitEveryPassStillWaits)
{
    for (const int refusal : {ENOSYS, EPERM}) {
        SCOPED_TRACE(refusal == ENOSYS ? "ENOSYS" : "EPERM");
        // Each refusal gets its own child, because a filter stays for the life of its process and
        // would otherwise affect the remaining tests.
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        // The child hands its result back as the exit status, where 0 to 3 and 99 fit. _exit keeps
        // it from running the exit handlers copied from the parent.
        if (child == 0)
            _exit(passesServedWithoutThePreciseWait(refusal));
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The exit status means something only if the child ended by itself and not through a
        // signal.
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 99)
            GTEST_SKIP() << "this system refuses a seccomp filter";
        EXPECT_EQ(WEXITSTATUS(status), 3);
    }
}

TEST(QOXDescriptorSetTest, AnInterruptedWaitAnswersMinusOneAndLogsTheError)
{
    struct sigaction quiet{};
    // The handler does nothing but has to exist, since the default action of SIGUSR2 ends the
    // process.
    quiet.sa_handler = [](int) {};
    struct sigaction before{};
    sigaction(SIGUSR2, &quiet, &before);
    testsupport::TraceCapture capture("UTIL", "SEVERE");
    Reactor reactor;
    RecordingHandler handler(&reactor);
    QOXSocket idle(QOXSocket::UDP, &handler);
    QOXSocket closed(QOXSocket::UDP, &handler);
    idle.registerReadKey();
    closed.registerReadKey();
    // Closes the handle without telling the descriptor, which stays registered. The wait must
    // still end with the signal's error and not with one about this handle.
    close(closed.get_handle());

    std::atomic<bool> done{false};
    const pthread_t waiter = pthread_self();
    std::thread interrupter([&] {
        // Signals repeatedly, because one that lands before the wait has begun would not interrupt
        // it.
        while (!done) {
            pthread_kill(waiter, SIGUSR2);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    TimeValue patience(10, 0);
    const int answer = reactor.handle_events(&patience);
    // Ends the signalling loop; without it the join would never return. The old signal action
    // comes back only after the join, when no further signal can be sent.
    done = true;
    interrupter.join();
    sigaction(SIGUSR2, &before, nullptr);
    EXPECT_EQ(answer, -1);
    EXPECT_TRUE(capture.contains("Select Failed (" + std::to_string(EINTR) + ")"));
    EXPECT_TRUE(handler.calls.empty());
    idle.unregisterAll();
    closed.unregisterAll();
}

TEST(QOXDescriptorSetTest, MultiSetTakesAwayExactlyWhatItRegistered)
{
    Reactor reactor;
    RecordingHandler handler(&reactor);
    RawUdp five, nine, eleven; // stand-ins for the resolver's sockets
    QOXMultiSet multi(&handler);
    multi.readSet().insert(five.fd());
    multi.readSet().insert(nine.fd());
    EXPECT_EQ(multi.reactor_register(), 2);
    // A reference to the reactor's live set, so the checks below see each later change.
    FD& watched = registrarOf(reactor).readSet();
    EXPECT_TRUE(watched.isSet(five.fd()) && watched.isSet(nine.fd()));

    // Registering again has to bring the reactor in line with the edited set: nine leaves, eleven
    // joins and five stays.
    multi.readSet().erase(nine.fd());
    multi.readSet().insert(eleven.fd());
    multi.reactor_register();
    EXPECT_TRUE(watched.isSet(five.fd()));
    EXPECT_TRUE(watched.isSet(eleven.fd()));
    EXPECT_FALSE(watched.isSet(nine.fd()));
    EXPECT_EQ(registrarOf(reactor).getMax(), std::max(five.fd(), eleven.fd()));

    // Only what is still registered is reported.
    nine.sendTo(eleven.address(), "x");
    // Makes nine readable too although it is no longer watched. Both arrivals are awaited before
    // the pass, or the single input call would not prove that nine was left out.
    five.sendTo(nine.address(), "x");
    ASSERT_TRUE(looptest::readable(eleven.fd(), 1000));
    TimeValue zero;
    ASSERT_TRUE(looptest::readable(nine.fd(), 1000));
    EXPECT_EQ(reactor.handle_events(&zero), 1);
    EXPECT_EQ(handler.calls, std::vector<std::string>{"input"});

    multi.reactor_unregister();
    EXPECT_TRUE(watched.empty());
    EXPECT_FALSE(multi.inList());
}

// The resolver's sockets of a busy engine are numbered past what select could watch.
TEST(QOXDescriptorSetTest, MultiSetWatchesHandlesAbove1023)
{
    const int high = 1100;
    if (!allowHandle(high))
        GTEST_SKIP() << "the descriptor limit of this process cannot reach " << high;
    Reactor reactor;
    RecordingHandler handler(&reactor);
    RawUdp socket, peer;
    // A second number for the same socket: a datagram sent to its address makes the high handle
    // readable as well.
    ASSERT_EQ(dup2(socket.fd(), high), high);
    QOXMultiSet multi(&handler);
    multi.readSet().insert(high);
    // The answer is 2 for a single handle, as it was for two in the test above, so it does not
    // count handles.
    EXPECT_EQ(multi.reactor_register(), 2);
    EXPECT_TRUE(multi.isHandle(high));
    EXPECT_EQ(registrarOf(reactor).getMax(), high);

    peer.sendTo(socket.address(), "x");
    ASSERT_TRUE(looptest::readable(high, 1000));
    TimeValue zero;
    EXPECT_EQ(reactor.handle_events(&zero), 1);
    EXPECT_EQ(handler.calls, std::vector<std::string>{"input"});
    multi.reactor_unregister();
    // RawUdp closes only its own number, so the duplicate is closed here.
    close(high);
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
        // The listener exists only to obtain a free port; its address is copied out before the end
        // of the block closes it.
        looptest::RawTcpListener gone;
        closed = gone.address();
    }
    QOXSocket tcp(QOXSocket::TCP, &handler);
    int r = tcp.connect(closed);
    // Saved at once, before another call can overwrite errno.
    int err = errno;
    // A connect still in progress reports its result later: the socket turns writable, and
    // connected() then answers the pending error. A refusal may also come straight from connect,
    // which the other branch covers.
    if (r != 0 && err == EINPROGRESS) {
        pollfd p{tcp.get_handle(), POLLOUT, 0};
        poll(&p, 1, 2000);
        EXPECT_EQ(tcp.connected(), ECONNREFUSED);
    } else {
        EXPECT_EQ(err, ECONNREFUSED);
    }
}

} // namespace
