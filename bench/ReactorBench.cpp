// UDP echo round trips per second: an echo socket on the reactor against the same echo written
// as a minimal plain select loop. The client is the same blocking socket on another thread for
// both; the figure that matters is the ratio of the two rates, printed at the end of the run.
// A second pair runs both ends in one thread, which leaves out the thread wake-ups and shows
// the reactor's own cost per round trip, once alone and once beside many idle sockets (what a
// pass costs for descriptors that are not ready). Each pair runs in several rounds whose order
// alternates (plain first, then reactor first, ...), so that a machine that speeds up or slows
// down during the run moves both sides of the ratio alike.

#include "net/InetAddr.h"
#include "net/UdpListener.h"
#include "net/UdpSocket.h"
#include "thread/TimeValue.h"
#include "util/Reactor.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const int DATAGRAM = 64;
const InetAddr LOOPBACK(0, 0x7f000001u);

// An echo server on its own thread; the server function publishes its port and runs until told
// to stop.
class EchoServer {
public:
    using Body = std::function<void(std::atomic<unsigned short>& port, std::atomic<bool>& stop)>;
    explicit EchoServer(Body body) : thread_([this, body] { body(port_, stop_); })
    {
        while (port_.load() == 0)
            std::this_thread::yield();
    }
    ~EchoServer()
    {
        stop_ = true;
        thread_.join();
    }
    InetAddr address() const { return InetAddr(port_.load(), 0x7f000001u); }

private:
    std::atomic<unsigned short> port_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class ReactorEcho : public UdpListener {
public:
    explicit ReactorEcho(Reactor* reactor) : socket_(this, 0, "echo", reactor)
    {
        socket_.setLocalAddr(LOOPBACK);
        socket_.open(false);
    }
    void onInput(char* data, int length, const InetAddr& from) override { socket_.sendTo(data, length, from); }
    void onError(std::string, QoxIcmpError) override {}
    void onClosed(std::string) override {}
    unsigned short port() { return socket_.getLocalAddr().hport(); }

private:
    UdpSocket socket_;
};

void reactorServer(std::atomic<unsigned short>& port, std::atomic<bool>& stop)
{
    Reactor reactor;
    ReactorEcho echo(&reactor);
    port = echo.port();
    while (!stop) {
        TimeValue slice(0, 50000);
        reactor.handle_events(&slice);
    }
}

void plainSelectServer(std::atomic<unsigned short>& port, std::atomic<bool>& stop)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    bind(fd, LOOPBACK.saddr(), InetAddr::s_addr_size());
    sockaddr_in local{};
    socklen_t n = sizeof(local);
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n);
    port = ntohs(local.sin_port);
    char buffer[2000];
    while (!stop) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        timeval slice{0, 50000};
        if (select(fd + 1, &readable, nullptr, nullptr, &slice) <= 0)
            continue;
        sockaddr_in from{};
        socklen_t fromLength = sizeof(from);
        ssize_t got =
            recvfrom(fd, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got >= 0)
            sendto(fd, buffer, static_cast<size_t>(got), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
    close(fd);
}

void roundTrips(benchmark::State& state, const EchoServer::Body& body)
{
    EchoServer server(body);
    int client = socket(AF_INET, SOCK_DGRAM, 0);
    InetAddr to = server.address();
    connect(client, to.saddr(), InetAddr::s_addr_size());
    timeval patience{2, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
    char out[DATAGRAM] = {1};
    char in[DATAGRAM];
    for (auto _ : state) {
        send(client, out, sizeof(out), 0);
        if (recv(client, in, sizeof(in), 0) != DATAGRAM) {
            state.SkipWithError("echo lost");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    close(client);
}

void BM_UdpEchoReactor(benchmark::State& state)
{
    roundTrips(state, reactorServer);
}
void BM_UdpEchoPlainSelect(benchmark::State& state)
{
    roundTrips(state, plainSelectServer);
}

// Both ends on one reactor: the pinger's input sends the next ping.
class PingPong : public UdpListener {
public:
    PingPong(Reactor* reactor, PingPong* echoTo) : socket_(this, 0, "", reactor), echoTo_(echoTo)
    {
        socket_.setLocalAddr(LOOPBACK);
        socket_.open(false);
    }
    void onInput(char* data, int length, const InetAddr& from) override
    {
        if (echoTo_ != nullptr)
            socket_.sendTo(data, length, from);
        else
            ++received;
    }
    void onError(std::string, QoxIcmpError) override {}
    void onClosed(std::string) override {}
    void ping(PingPong& to)
    {
        char out[DATAGRAM] = {2};
        socket_.sendTo(out, sizeof(out), to.socket_.getLocalAddr());
    }
    long received = 0;

private:
    UdpSocket socket_;
    PingPong* echoTo_;
};

// Sockets that are registered for reading but never get anything, as most of an engine's are at
// any moment.
class IdleSockets : public UdpListener {
public:
    IdleSockets(Reactor* reactor, int count)
    {
        for (int i = 0; i < count; ++i) {
            sockets_.push_back(std::make_unique<UdpSocket>(this, 0, "", reactor));
            sockets_.back()->setLocalAddr(LOOPBACK);
            sockets_.back()->open(false);
        }
    }
    void onInput(char*, int, const InetAddr&) override {}
    void onError(std::string, QoxIcmpError) override {}
    void onClosed(std::string) override {}

private:
    std::vector<std::unique_ptr<UdpSocket>> sockets_;
};

// Below 1024 handles in all, so that a select-based loop can be measured with the same program.
const int IDLE_SOCKETS = 900;

void inThreadPingPongReactor(benchmark::State& state, int idleSockets)
{
    Reactor reactor;
    IdleSockets idle(&reactor, idleSockets);
    PingPong pinger(&reactor, nullptr);
    PingPong echo(&reactor, &pinger);
    for (auto _ : state) {
        long before = pinger.received;
        pinger.ping(echo);
        while (pinger.received == before) {
            TimeValue slice(1, 0);
            reactor.handle_events(&slice);
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_InThreadPingPongReactor(benchmark::State& state)
{
    inThreadPingPongReactor(state, 0);
}
void BM_InThreadPingPongReactorBesideIdle(benchmark::State& state)
{
    inThreadPingPongReactor(state, IDLE_SOCKETS);
}

int boundLoopbackSocket()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    bind(fd, LOOPBACK.saddr(), InetAddr::s_addr_size());
    return fd;
}

void BM_InThreadPingPongPlainSelect(benchmark::State& state)
{
    int pinger = boundLoopbackSocket();
    int echo = boundLoopbackSocket();
    sockaddr_in echoAddress{};
    socklen_t n = sizeof(echoAddress);
    getsockname(echo, reinterpret_cast<sockaddr*>(&echoAddress), &n);
    char buffer[2000];
    char out[DATAGRAM] = {2};
    for (auto _ : state) {
        sendto(pinger, out, sizeof(out), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&echoAddress), n);
        bool back = false;
        while (!back) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(pinger, &readable);
            FD_SET(echo, &readable);
            timeval slice{1, 0};
            if (select(std::max(pinger, echo) + 1, &readable, nullptr, nullptr, &slice) <= 0)
                continue;
            if (FD_ISSET(echo, &readable)) {
                sockaddr_in from{};
                socklen_t fromLength = sizeof(from);
                ssize_t got = recvfrom(echo, buffer, sizeof(buffer), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                       &fromLength);
                if (got >= 0)
                    sendto(echo, buffer, static_cast<size_t>(got), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                           fromLength);
            }
            if (FD_ISSET(pinger, &readable))
                back = recv(pinger, buffer, sizeof(buffer), MSG_DONTWAIT) >= 0;
        }
    }
    state.SetItemsProcessed(state.iterations());
    close(pinger);
    close(echo);
}

const int ROUNDS = 4;
const double SECONDS_PER_RUN = 1.0;

// Registers the rounds of one pair, the side that runs first alternating from round to round.
void registerAlternating(const char* plainName, void (*plain)(benchmark::State&), const char* reactorName,
                         void (*reactor)(benchmark::State&))
{
    for (int round = 0; round < ROUNDS; ++round) {
        const bool plainFirst = round % 2 == 0;
        for (int side = 0; side < 2; ++side) {
            const bool runPlain = (side == 0) == plainFirst;
            benchmark::RegisterBenchmark(runPlain ? plainName : reactorName, runPlain ? plain : reactor)
                ->MinTime(SECONDS_PER_RUN)
                ->UseRealTime();
        }
    }
}

// Keeps the round-trip rates of every run so that main can print each pair's ratio.
class RateKeeper : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            auto items = run.counters.find("items_per_second");
            if (items != run.counters.end() && !run.error_occurred)
                rates[run.run_name.function_name].push_back(items->second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double mean(const std::string& name) const
    {
        auto found = rates.find(name);
        if (found == rates.end() || found->second.empty())
            return 0;
        double sum = 0;
        for (double rate : found->second)
            sum += rate;
        return sum / static_cast<double>(found->second.size());
    }
    std::map<std::string, std::vector<double>> rates;
};

} // namespace

int main(int argc, char** argv)
{
    registerAlternating("BM_UdpEchoPlainSelect", BM_UdpEchoPlainSelect, "BM_UdpEchoReactor", BM_UdpEchoReactor);
    registerAlternating("BM_InThreadPingPongPlainSelect", BM_InThreadPingPongPlainSelect, "BM_InThreadPingPongReactor",
                        BM_InThreadPingPongReactor);
    registerAlternating("BM_InThreadPingPongPlainSelect", BM_InThreadPingPongPlainSelect,
                        "BM_InThreadPingPongReactorBesideIdle", BM_InThreadPingPongReactorBesideIdle);
    benchmark::Initialize(&argc, argv);
    RateKeeper reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* title, const char* reactorRun, const char* plainRun) {
        double reactor = reporter.mean(reactorRun);
        double plain = reporter.mean(plainRun);
        if (reactor > 0 && plain > 0)
            std::printf("%s round trips/s over %d alternating rounds: reactor %.0f, plain select %.0f, ratio %.3f\n",
                        title, ROUNDS, reactor, plain, reactor / plain);
    };
    ratio("UDP echo (goal: ratio >= 0.8)", "BM_UdpEchoReactor", "BM_UdpEchoPlainSelect");
    ratio("In-thread ping-pong (goal: ratio >= 0.9)", "BM_InThreadPingPongReactor", "BM_InThreadPingPongPlainSelect");
    const std::string besideIdle =
        "In-thread ping-pong, the reactor also watching " + std::to_string(IDLE_SOCKETS) + " idle sockets";
    ratio(besideIdle.c_str(), "BM_InThreadPingPongReactorBesideIdle", "BM_InThreadPingPongPlainSelect");
    benchmark::Shutdown();
    return 0;
}
