// OPTIONS relayed by the engine's SIP proxy: a sipp client sends OPTIONS over UDP on loopback at
// a fixed rate for a few seconds to the proxy, which forwards them statefully to a sipp server
// and passes its 200s back. In the same run and with the same traffic: (a) the sipp client
// talking to the sipp server directly, and (b) a stateful proxy from Debian's packages as the
// reference (kamailio, one worker, every request relayed with t_relay).
//
// Per road: "successful", "failed" and "unfinished" are sipp's transactions (none failed or
// unfinished is the pass mark); "tx_per_s" the successful ones over sipp's sending span;
// "rcvbuf_drops" the datagrams the system dropped for lack of receive buffer during the run
// (Udp RcvbufErrors of /proc/net/snmp, which netstat -su shows, system-wide) and
// "socket_drops" those of the relay's own UDP socket; "cpu_us_per_tx" the CPU time of the
// engine and SIP stack threads (the reference: all its processes) per successful transaction,
// "stack_cpu_us_per_tx" the stack thread's share;
// "median_ms" and "p99_ms" the round trips of a probe that sends one OPTIONS every 5 ms beside
// the load on the same road. main prints each road per rate with the latency it adds over the
// direct road (goal: CPU per transaction and added median no more than the reference's, 8,000
// transactions per second and more with none failed or dropped).

#include "net/peer/ChildProcess.h"
#include "sdk/core/Config.h"
#include "sip/CProxy.h"
#include "sip/ProxyEngine.h"
#include "sipstack/SipMessage.h"
#include "sipstack/peer/SippProcess.h"
#include "support/LoopbackSocket.h"
#include "support/TempDir.h"
#include "thread/TimeValue.h"

#include "CounterKeeper.h"
#include "ProcessMeasures.h"
#include "SippLoadCounters.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using benchmeasures::cpuSecondsOfThread;
using benchmeasures::threadIds;
using benchmeasures::udpSocketDrops;
using Clock = std::chrono::steady_clock;
using sippeer::SippProcess;

constexpr int secondsPerRate = 3;
constexpr int sippOwnSlackS = 17;
constexpr auto probeInterval = std::chrono::milliseconds(5);

std::vector<std::string> statFields(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t afterName = text.rfind(')');
    if (afterName == std::string::npos) {
        return {};
    }
    std::istringstream rest(text.substr(afterName + 2));
    return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

// The CPU time of a process and its children that still run (user and system).
double cpuSecondsOfProcessTree(pid_t root)
{
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    double seconds = 0;
    if (DIR* processes = opendir("/proc")) {
        while (const dirent* entry = readdir(processes)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid <= 0) {
                continue;
            }
            // After the name: state, ppid, ... utime is field 14 and stime 15 of the whole line.
            const std::vector<std::string> fields = statFields(pid);
            if (fields.size() > 12 && (pid == root || std::stoi(fields[1]) == root)) {
                seconds += (std::stod(fields[11]) + std::stod(fields[12])) / tick;
            }
        }
        closedir(processes);
    }
    return seconds;
}

// netstat -su's "receive buffer errors": every UDP socket of the system.
long systemReceiveBufferErrors()
{
    std::ifstream in("/proc/net/snmp");
    std::string names;
    std::string values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("Udp:", 0) != 0) {
            continue;
        }
        std::istringstream n(names);
        std::istringstream v(values);
        std::string name;
        std::string value;
        while (n >> name && v >> value) {
            if (name == "RcvbufErrors") {
                return std::stol(value);
            }
        }
    }
    return 0;
}

// A relay on the road: where the client sends, and what it costs.
class Relay {
public:
    virtual ~Relay() = default;
    virtual int port() const = 0;
    virtual double cpuSeconds() const = 0;
    // The SIP stack's own thread alone (the reference: none).
    virtual double stackCpuSeconds() const { return 0; }
};

// The engine's proxy on a thread of its own (the engine thread), forwarding to the server.
class EngineRelay : public Relay {
public:
    explicit EngineRelay(int serverPort)
    {
        thread_ = std::thread([this, serverPort] { run(serverPort); });
        std::unique_lock<std::mutex> lock(mutex_);
        started_.wait(lock, [this] { return ready_; });
    }
    ~EngineRelay() override
    {
        stopping_ = true;
        thread_.join();
    }
    int port() const override { return port_; }
    double cpuSeconds() const override
    {
        double seconds = 0;
        for (int id : threads_) {
            seconds += cpuSecondsOfThread(id);
        }
        return seconds;
    }
    double stackCpuSeconds() const override
    {
        double seconds = 0;
        for (std::size_t i = 1; i < threads_.size(); ++i) {
            seconds += cpuSecondsOfThread(threads_[i]);
        }
        return seconds;
    }

private:
    void run(int serverPort)
    {
        pthread_setname_np(pthread_self(), "engine");
        siptest::ProxyEngine engine;
        (void)engine.config.setProxyServersSipAddress("127.0.0.1:" + std::to_string(serverPort));
        CProxy proxy(&engine.config);
        const std::set<int> before = threadIds();
        proxy.start();
        // The engine thread first, then what the start made: the stack's thread.
        std::vector<int> threads{static_cast<int>(::syscall(SYS_gettid))};
        for (int id : threadIds()) {
            if (before.count(id) == 0) {
                threads.push_back(id);
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            threads_ = threads;
            port_ = proxy.getSipPort();
            ready_ = true;
        }
        started_.notify_all();
        while (!stopping_) {
            TimeValue slice(0, 20000);
            engine.reactor.handle_events(&slice);
        }
        proxy.stop();
    }

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable started_;
    bool ready_ = false;
    std::atomic<bool> stopping_{false};
    std::vector<int> threads_;
    int port_ = 0;
};

// The reference: kamailio with one UDP worker relaying every request statefully.
class KamailioRelay : public Relay {
public:
    explicit KamailioRelay(int serverPort)
    {
        ::close(testsupport::bindLoopback(SOCK_DGRAM, port_));
        const std::string config = dir_.file("kamailio.cfg");
        std::ofstream(config)
            << "#!KAMAILIO\n"
               "debug=0\nlog_stderror=yes\nfork=yes\nchildren=1\ndisable_tcp=yes\n"
               "listen=udp:127.0.0.1:"
            << port_
            << "\n"
               "loadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"maxfwd.so\"\n"
               "request_route {\n"
               "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); "
               "exit; }\n"
               "  t_relay_to_udp(\"127.0.0.1\", \""
            << serverPort << "\");\n}\n";
        const std::string program = netpeer::ChildProcess::findProgram("kamailio");
        if (program.empty()) {
            error_ = "kamailio is missing (Debian package kamailio)";
            return;
        }
        if (!process_.start(
                {program, "-f", config, "-DD", "-E", "-m", "2048", "-M", "32", "-Y", dir_.str(), "-w", dir_.str()},
                dir_.file("kamailio.log"))) {
            error_ = "kamailio did not start";
            return;
        }
        // Ready once its worker answers: a request with no hops left is answered 483 at once.
        if (!answers()) {
            error_ = "kamailio did not answer: " + netpeer::readFile(dir_.file("kamailio.log"));
        }
    }
    ~KamailioRelay() override { process_.stop(); }

    int port() const override { return port_; }
    double cpuSeconds() const override { return cpuSecondsOfProcessTree(process_.pid()); }
    const std::string& error() const { return error_; }

private:
    // A request with no hops left, answered 483 by the script at once, from a socket whose port
    // the Via names.
    bool answers() const
    {
        int ownPort = 0;
        const int fd = testsupport::bindLoopback(SOCK_DGRAM, ownPort);
        const std::string self = "127.0.0.1:" + std::to_string(ownPort);
        const std::string ping = "OPTIONS sip:ping@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + self +
                                 ";branch=z9hG4bK-ping;rport\r\nMax-Forwards: 0\r\nFrom: <sip:p@" + self +
                                 ">;tag=p\r\nTo: <sip:p@127.0.0.1>\r\nCall-ID: ping\r\nCSeq: 1 OPTIONS\r\n"
                                 "Content-Length: 0\r\n\r\n";
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port_));
        bool answered = false;
        for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
            ::sendto(fd, ping.data(), ping.size(), 0, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            pollfd wait{fd, POLLIN, 0};
            answered = ::poll(&wait, 1, 100) == 1;
        }
        ::close(fd);
        return answered;
    }

    testsupport::TempDir dir_;
    netpeer::ChildProcess process_;
    int port_ = 0;
    std::string error_;
};

// One OPTIONS every few milliseconds on the road beside the load, timed to its 200.
class LatencyProbe {
public:
    explicit LatencyProbe(int port) : port_(port), socket_(testsupport::bindLoopback(SOCK_DGRAM, ownPort_))
    {
        thread_ = std::thread([this] { loop(); });
    }
    ~LatencyProbe() { stop(); }

    void stop()
    {
        stopping_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        ::close(socket_);
        socket_ = -1;
    }

    // The round trip below which the fraction of the answered probes came back, in ms.
    double percentileMs(double fraction)
    {
        if (roundTrips_.empty()) {
            return 0;
        }
        std::vector<double> sorted = roundTrips_;
        const std::size_t at = std::min(sorted.size() - 1, static_cast<std::size_t>(fraction * sorted.size()));
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(at), sorted.end());
        return sorted[at];
    }

private:
    std::string request(int number) const
    {
        const std::string n = std::to_string(number);
        const std::string self = "127.0.0.1:" + std::to_string(ownPort_);
        return "OPTIONS sip:probe@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " + self + ";branch=z9hG4bK-probe-" + n +
               "\r\nMax-Forwards: 70\r\nFrom: <sip:probe@" + self +
               ">;tag=probe\r\nTo: <sip:service@127.0.0.1>\r\n"
               "Call-ID: probe-" +
               n + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    }

    void loop()
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port_));
        std::map<std::string, Clock::time_point> sent;
        int number = 0;
        Clock::time_point next = Clock::now();
        char buffer[65536];
        while (!stopping_) {
            if (Clock::now() >= next) {
                const std::string text = request(++number);
                sent["probe-" + std::to_string(number)] = Clock::now();
                ::sendto(socket_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                next += probeInterval;
            }
            pollfd wait{socket_, POLLIN, 0};
            if (::poll(&wait, 1, 1) != 1) {
                continue;
            }
            const ssize_t length = ::recv(socket_, buffer, sizeof buffer, 0);
            const auto answer = length > 0
                                    ? sipstack::SipMessage::make(std::string(buffer, static_cast<std::size_t>(length)))
                                    : nullptr;
            if (answer == nullptr || answer->statusCode() != 200) {
                continue;
            }
            const auto found = sent.find(answer->callId());
            if (found != sent.end()) {
                roundTrips_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - found->second).count());
                sent.erase(found);
            }
        }
    }

    int port_;
    int ownPort_ = 0;
    int socket_;
    std::vector<double> roundTrips_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

enum class Road { Direct, Engine, Reference };

// What one road did in one run.
struct Outcome {
    long calls = 0;
    SippProcess::Outcome sipp;
    double seconds = 0;
    double cpuSeconds = 0;
    double stackCpuSeconds = 0;
    long receiveBufferErrors = 0;
    long socketDrops = 0;
    double medianMs = 0;
    double p99Ms = 0;
    std::string error;
};

SippProcess::Options serverOptions()
{
    SippProcess::Options options;
    options.role = SippProcess::Role::Server;
    options.scenario = "uas-non-invite.xml";
    options.calls = 0;
    options.lingerMs = 0;
    options.traceMessages = false;
    options.timeLimit = std::chrono::seconds(secondsPerRate + sippOwnSlackS + 20);
    return options;
}

SippProcess::Options clientOptions(int rate, int port)
{
    SippProcess::Options options;
    // The proxy answers 100 first; the other roads do not.
    options.scenario = "uac-via-proxy-options.xml";
    options.remotePort = port;
    options.rate = rate;
    options.calls = rate * secondsPerRate;
    options.lingerMs = 0;
    options.traceMessages = false;
    options.extraArguments = {
        "-timeout",        std::to_string(secondsPerRate + sippOwnSlackS) + "s", "-fd", "1", "-key", "hop_header",
        "Max-Forwards: 70"};
    options.timeLimit = std::chrono::seconds(secondsPerRate + sippOwnSlackS + 10);
    return options;
}

void runLoad(int rate, int port, const Relay* relay, Outcome& outcome)
{
    const SippProcess::Options options = clientOptions(rate, port);
    outcome.calls = options.calls;
    SippProcess client(options);
    const long errorsBefore = systemReceiveBufferErrors();
    const long dropsBefore = udpSocketDrops(port);
    const double cpuBefore = relay != nullptr ? relay->cpuSeconds() : 0;
    const double stackCpuBefore = relay != nullptr ? relay->stackCpuSeconds() : 0;
    LatencyProbe probe(port);
    const Clock::time_point began = Clock::now();
    outcome.sipp = client.run();
    // sipp's sending span: the calls at the rate, or less when it ended sooner.
    outcome.seconds = std::min(std::chrono::duration<double>(Clock::now() - began).count(),
                               static_cast<double>(options.calls) / rate);
    probe.stop();
    outcome.cpuSeconds = relay != nullptr ? relay->cpuSeconds() - cpuBefore : 0;
    outcome.stackCpuSeconds = relay != nullptr ? relay->stackCpuSeconds() - stackCpuBefore : 0;
    outcome.receiveBufferErrors = systemReceiveBufferErrors() - errorsBefore;
    outcome.socketDrops = udpSocketDrops(port) - dropsBefore;
    outcome.medianMs = probe.percentileMs(0.5);
    outcome.p99Ms = probe.percentileMs(0.99);
    if (outcome.sipp.successful < 0) {
        outcome.error = client.error().empty() ? client.report() : client.error();
    }
}

Outcome runRoad(Road road, int rate)
{
    Outcome outcome;
    SippProcess server(serverOptions());
    if (!server.start()) {
        outcome.error = server.error();
        return outcome;
    }
    if (road == Road::Direct) {
        runLoad(rate, server.port(), nullptr, outcome);
    } else if (road == Road::Engine) {
        EngineRelay relay(server.port());
        runLoad(rate, relay.port(), &relay, outcome);
    } else {
        KamailioRelay relay(server.port());
        if (!relay.error().empty()) {
            outcome.error = relay.error();
            return outcome;
        }
        runLoad(rate, relay.port(), &relay, outcome);
    }
    (void)server.finish();
    return outcome;
}

void report(benchmark::State& state, const Outcome& outcome)
{
    if (!outcome.error.empty() || outcome.seconds <= 0) {
        state.SkipWithError(outcome.error.empty() ? "no time measured" : outcome.error.c_str());
        return;
    }
    setSippLoadCounters(state, {outcome.sipp.successful, outcome.sipp.failed, outcome.calls, outcome.seconds,
                                outcome.cpuSeconds, outcome.stackCpuSeconds});
    state.counters["rcvbuf_drops"] = static_cast<double>(outcome.receiveBufferErrors);
    state.counters["socket_drops"] = static_cast<double>(outcome.socketDrops);
    state.counters["median_ms"] = outcome.medianMs;
    state.counters["p99_ms"] = outcome.p99Ms;
    state.SetIterationTime(outcome.seconds);
}

void BM_SippToSipp(benchmark::State& state)
{
    for (auto _ : state) {
        report(state, runRoad(Road::Direct, static_cast<int>(state.range(0))));
    }
}

void BM_EngineProxy(benchmark::State& state)
{
    for (auto _ : state) {
        report(state, runRoad(Road::Engine, static_cast<int>(state.range(0))));
    }
}

void BM_ReferenceProxy(benchmark::State& state)
{
    for (auto _ : state) {
        report(state, runRoad(Road::Reference, static_cast<int>(state.range(0))));
    }
}

void rates(benchmark::internal::Benchmark* bench)
{
    for (int rate : {2000, 4000, 8000, 12000}) {
        bench->Arg(rate);
    }
    bench->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_SippToSipp)->Apply(rates);
BENCHMARK(BM_EngineProxy)->Apply(rates);
BENCHMARK(BM_ReferenceProxy)->Apply(rates);

void printRoad(const char* name, const std::map<std::string, double>& road, const std::map<std::string, double>* direct)
{
    const auto value = CounterKeeper::valueOf;
    std::printf("  %-9s %6.0f tx/s (%.0f ok, %.0f failed, %.0f unfinished), %.0f rcvbuf drops (%.0f on its socket), "
                "%.1f us CPU per tx (%.1f the stack thread's), probe median %.3f ms p99 %.3f ms",
                name, value(road, "tx_per_s"), value(road, "successful"), value(road, "failed"),
                value(road, "unfinished"), value(road, "rcvbuf_drops"), value(road, "socket_drops"),
                value(road, "cpu_us_per_tx"), value(road, "stack_cpu_us_per_tx"), value(road, "median_ms"),
                value(road, "p99_ms"));
    if (direct != nullptr) {
        std::printf(", adds %.3f ms median %.3f ms p99", value(road, "median_ms") - value(*direct, "median_ms"),
                    value(road, "p99_ms") - value(*direct, "p99_ms"));
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CounterKeeper reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [rate, engine] : reporter.counters["BM_EngineProxy"]) {
        std::printf("rate %s/s:\n", rate.c_str());
        const auto direct = reporter.counters["BM_SippToSipp"].find(rate);
        const std::map<std::string, double>* directRoad =
            direct != reporter.counters["BM_SippToSipp"].end() ? &direct->second : nullptr;
        if (directRoad != nullptr) {
            printRoad("direct", *directRoad, nullptr);
        }
        printRoad("engine", engine, directRoad);
        const auto reference = reporter.counters["BM_ReferenceProxy"].find(rate);
        if (reference != reporter.counters["BM_ReferenceProxy"].end()) {
            printRoad("reference", reference->second, directRoad);
        }
    }
    benchmark::Shutdown();
    return 0;
}
