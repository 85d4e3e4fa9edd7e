// INVITE-200-ACK-BYE calls without media, carried by the engine's SIP proxy with direct media: a
// sipp caller, registered with the proxy, calls a sipp callee (the proxy's SIP server) over UDP on
// loopback at a fixed rate for a few seconds. In the same run and with the same traffic: (a) the
// sipp caller calling the callee directly, and (b) a stateful proxy from Debian's packages as the
// reference (kamailio, one worker, record-routing every call and relaying it with t_relay).
//
// Per road: "successful", "failed" and "unfinished" are sipp's calls (none failed or unfinished
// is the pass mark); "tx_per_s" the successful calls over sipp's sending span; "cpu_us_per_tx"
// the CPU time of the engine and SIP stack threads (the reference: all its processes) per
// successful call, "stack_cpu_us_per_tx" the stack thread's share; "rcvbuf_drops" the datagrams
// the system dropped for lack of receive buffer during the run; "median_ms" and "p99_ms" the
// set-up times (INVITE sent to 200 received at the caller) of a probe that makes one call at a
// time beside the load on the same road (its calls' share of the relay's CPU time is not counted). main prints each road per rate with the set-up time it
// adds over the direct road (goal: 2,000 calls per second with none failed, CPU per call no more
// than the reference's, 1 ms added set-up median at most).

#include "sip/CProxy.h"
#include "sip/ProxyEngine.h"
#include "sipstack/NameAddr.h"
#include "sipstack/peer/SippProcess.h"

#include "CallProbe.h"
#include "CounterKeeper.h"
#include "EngineRelay.h"
#include "KamailioRelay.h"
#include "Relay.h"
#include "ServiceReferenceRelay.h"
#include "SippLoadCounters.h"
#include "SystemMeasures.h"
#include "TunnelledRelay.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

namespace {

using benchmeasures::systemReceiveBufferErrors;
using benchrelays::EngineRelay;
using benchrelays::KamailioRelay;
using benchrelays::Relay;
using benchrelays::ServiceReferenceRelay;
using benchrelays::TunnelledRelay;
using Clock = std::chrono::steady_clock;
using sippeer::SippProcess;

constexpr int secondsPerRate = 3;
constexpr int sippOwnSlackS = 17;

enum class Road { Direct, Engine, Reference };

// What one road did in one run.
struct Outcome {
    long calls = 0;
    SippProcess::Outcome sipp;
    double seconds = 0;
    double cpuSeconds = 0;
    double stackCpuSeconds = 0;
    long receiveBufferErrors = 0;
    double medianMs = 0;
    double p99Ms = 0;
    // The tunnelled road: the engine thread's share, and the test service's CPU in % of a core.
    double engineCpuSeconds = 0;
    double servicePercent = 0;
    std::string error;
};

SippProcess::Options calleeOptions()
{
    SippProcess::Options options;
    options.role = SippProcess::Role::Server;
    options.scenario = "uas-invite.xml";
    options.calls = 0;
    options.lingerMs = 0;
    options.traceMessages = false;
    options.timeLimit = std::chrono::seconds(secondsPerRate + sippOwnSlackS + 20);
    return options;
}

SippProcess::Options callerOptions(int rate)
{
    SippProcess::Options options;
    options.scenario = VDC_SOURCE_DIR "/bench/uac-call-setup.xml";
    // Known before the proxy starts: the caller is registered there under this address.
    options.port = siptest::ProxyEngine::freePort();
    options.rate = rate;
    options.calls = rate * secondsPerRate;
    options.lingerMs = 0;
    options.traceMessages = false;
    options.extraArguments = {"-s",  "bob", "-timeout", std::to_string(secondsPerRate + sippOwnSlackS) + "s",
                              "-fd", "1"};
    options.timeLimit = std::chrono::seconds(secondsPerRate + sippOwnSlackS + 10);
    return options;
}

// Calls exist only for users registered with the proxy: the caller and the probe, each under the
// address it calls from, with direct media.
EngineRelay::Setup registeredCallers(int callerPort, int probePort)
{
    EngineRelay::Setup setup;
    setup.configure = [](siptest::ProxyEngine& engine) {
        (void)engine.config.enableStunMedia(false);
        (void)engine.config.enableTurnMedia(false);
        (void)engine.config.setIceEnabled(false);
    };
    setup.started = [callerPort, probePort](CProxy& proxy) {
        const std::pair<std::string, int> users[] = {{"sipp", callerPort}, {CallProbe::user(), probePort}};
        for (const auto& [user, port] : users) {
            const std::string contact = "<sip:" + user + "@127.0.0.1:" + std::to_string(port) + ">";
            (void)proxy.getRegistrations().create(user + "@127.0.0.1", sipstack::NameAddr(contact), 3600, false, false);
        }
    };
    return setup;
}

// Dialog requests follow the route the INVITE recorded; a new call is recorded and relayed.
KamailioRelay::Script recordRouting()
{
    return {{"rr.so"},
            "  if (loose_route()) { t_relay(); exit; }\n"
            "  record_route();\n"
            "  t_relay_to_udp(\"127.0.0.1\", \"$server\");\n"};
}

double loadShareOf(long loadCalls, long probeCalls)
{
    return loadCalls > 0 ? static_cast<double>(loadCalls) / static_cast<double>(loadCalls + probeCalls) : 1.0;
}

void runLoad(SippProcess::Options options, int port, CallProbe& probe, const Relay* relay, Outcome& outcome)
{
    options.remotePort = port;
    outcome.calls = options.calls;
    const int rate = options.rate;
    SippProcess caller(options);
    const long errorsBefore = systemReceiveBufferErrors();
    const double cpuBefore = relay != nullptr ? relay->cpuSeconds() : 0;
    const double stackCpuBefore = relay != nullptr ? relay->stackCpuSeconds() : 0;
    probe.start(port);
    const Clock::time_point began = Clock::now();
    outcome.sipp = caller.run();
    // sipp's sending span: the calls at the rate, or less when it ended sooner.
    outcome.seconds = std::min(std::chrono::duration<double>(Clock::now() - began).count(),
                               static_cast<double>(outcome.calls) / rate);
    probe.stop();
    // The relay carried the probe's calls too: the load's share of its CPU time is counted.
    const double loadShare = loadShareOf(outcome.sipp.successful, probe.completedCalls());
    outcome.cpuSeconds = relay != nullptr ? (relay->cpuSeconds() - cpuBefore) * loadShare : 0;
    outcome.stackCpuSeconds = relay != nullptr ? (relay->stackCpuSeconds() - stackCpuBefore) * loadShare : 0;
    outcome.receiveBufferErrors = systemReceiveBufferErrors() - errorsBefore;
    outcome.medianMs = probe.percentileMs(0.5);
    outcome.p99Ms = probe.percentileMs(0.99);
    if (outcome.sipp.successful < 0) {
        outcome.error = caller.error().empty() ? caller.report() : caller.error();
    }
}

Outcome runRoad(Road road, int rate)
{
    Outcome outcome;
    SippProcess callee(calleeOptions());
    if (!callee.start()) {
        outcome.error = callee.error();
        return outcome;
    }
    const SippProcess::Options caller = callerOptions(rate);
    CallProbe probe;
    if (road == Road::Direct) {
        runLoad(caller, callee.port(), probe, nullptr, outcome);
    } else if (road == Road::Engine) {
        EngineRelay relay(callee.port(), registeredCallers(caller.port, probe.ownPort()));
        runLoad(caller, relay.port(), probe, &relay, outcome);
    } else {
        KamailioRelay relay(callee.port(), recordRouting());
        if (!relay.error().empty()) {
            outcome.error = relay.error();
            return outcome;
        }
        runLoad(caller, relay.port(), probe, &relay, outcome);
    }
    (void)callee.finish();
    return outcome;
}

// The load through the test service: through two engines, the caller's engine measured
// (TunnelledRelay), or through plain gateways as the reference (ServiceReferenceRelay). The probe
// calls the same way; the service's CPU is taken over the whole run, draining included.
template <class ServiceRelay>
Outcome runServiceRoad(int rate)
{
    Outcome outcome;
    SippProcess callee(calleeOptions());
    if (!callee.start()) {
        outcome.error = callee.error();
        return outcome;
    }
    const SippProcess::Options caller = callerOptions(rate);
    CallProbe probe;
    ServiceRelay relay(callee.port(), {{"sipp", caller.port}, {CallProbe::user(), probe.ownPort()}});
    if (!relay.error().empty()) {
        outcome.error = relay.error();
        return outcome;
    }
    const double serviceBefore = relay.serviceCpuSeconds();
    const double engineBefore = relay.engineCpuSeconds();
    const Clock::time_point began = Clock::now();
    runLoad(caller, relay.port(), probe, &relay, outcome);
    const double wall = std::chrono::duration<double>(Clock::now() - began).count();
    outcome.servicePercent = wall > 0 ? 100 * (relay.serviceCpuSeconds() - serviceBefore) / wall : 0;
    outcome.engineCpuSeconds =
        (relay.engineCpuSeconds() - engineBefore) * loadShareOf(outcome.sipp.successful, probe.completedCalls());
    (void)callee.finish();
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
    state.counters["median_ms"] = outcome.medianMs;
    state.counters["p99_ms"] = outcome.p99Ms;
    state.SetIterationTime(outcome.seconds);
}

void BM_SippCallsSipp(benchmark::State& state)
{
    for (auto _ : state) {
        report(state, runRoad(Road::Direct, static_cast<int>(state.range(0))));
    }
}

void BM_EngineCalls(benchmark::State& state)
{
    for (auto _ : state) {
        report(state, runRoad(Road::Engine, static_cast<int>(state.range(0))));
    }
}

void BM_ReferenceCalls(benchmark::State& state)
{
    for (auto _ : state) {
        report(state, runRoad(Road::Reference, static_cast<int>(state.range(0))));
    }
}

template <class ServiceRelay>
void serviceCalls(benchmark::State& state)
{
    for (auto _ : state) {
        const Outcome outcome = runServiceRoad<ServiceRelay>(static_cast<int>(state.range(0)));
        report(state, outcome);
        if (outcome.error.empty() && outcome.sipp.successful > 0) {
            state.counters["engine_cpu_us_per_tx"] =
                outcome.engineCpuSeconds * 1e6 / static_cast<double>(outcome.sipp.successful);
            state.counters["service_cpu_pct"] = outcome.servicePercent;
        }
    }
}

void BM_TunnelledCalls(benchmark::State& state)
{
    serviceCalls<TunnelledRelay>(state);
}

void BM_ServiceReferenceCalls(benchmark::State& state)
{
    serviceCalls<ServiceReferenceRelay>(state);
}

void rates(benchmark::internal::Benchmark* bench)
{
    for (int rate : {500, 1000, 2000, 3000}) {
        bench->Arg(rate);
    }
    bench->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_SippCallsSipp)->Apply(rates);
BENCHMARK(BM_EngineCalls)->Apply(rates);
BENCHMARK(BM_ReferenceCalls)->Apply(rates);

// The Python test service carries a few hundred calls a second at most.
void tunnelledRates(benchmark::internal::Benchmark* bench)
{
    for (int rate : {50, 100, 200, 300, 400, 600}) {
        bench->Arg(rate);
    }
    bench->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_SippCallsSipp)->Apply(tunnelledRates);
BENCHMARK(BM_TunnelledCalls)->Apply(tunnelledRates);
BENCHMARK(BM_ServiceReferenceCalls)->Apply(tunnelledRates);

void printRoad(const char* name, const std::map<std::string, double>& road, const std::map<std::string, double>* direct)
{
    const auto value = CounterKeeper::valueOf;
    std::printf("  %-9s %6.0f calls/s (%.0f ok, %.0f failed, %.0f unfinished), %.0f rcvbuf drops, "
                "%.1f us CPU per call (%.1f the stack thread's), set-up median %.3f ms p99 %.3f ms",
                name, value(road, "tx_per_s"), value(road, "successful"), value(road, "failed"),
                value(road, "unfinished"), value(road, "rcvbuf_drops"), value(road, "cpu_us_per_tx"),
                value(road, "stack_cpu_us_per_tx"), value(road, "median_ms"), value(road, "p99_ms"));
    if (direct != nullptr) {
        std::printf(", adds %.3f ms median %.3f ms p99", value(road, "median_ms") - value(*direct, "median_ms"),
                    value(road, "p99_ms") - value(*direct, "p99_ms"));
    }
    std::printf("\n");
}

// The counters of that benchmark's run at that rate; none when it did not run.
const std::map<std::string, double>* runAt(CounterKeeper& reporter, const char* bench, const std::string& rate)
{
    const auto& runs = reporter.counters[bench];
    const auto found = runs.find(rate);
    return found != runs.end() ? &found->second : nullptr;
}

// The tunnelled road beside sipp calling sipp at the same rate, with the engine thread's share
// of the engine's CPU and the test service's load, and the service reached without engines.
void printTunnelled(CounterKeeper& reporter)
{
    const auto value = CounterKeeper::valueOf;
    for (const auto& [rate, tunnelled] : reporter.counters["BM_TunnelledCalls"]) {
        std::printf("tunnelled, rate %s/s:\n", rate.c_str());
        const std::map<std::string, double>* directRoad = runAt(reporter, "BM_SippCallsSipp", rate);
        if (directRoad != nullptr)
            printRoad("direct", *directRoad, nullptr);
        printRoad("tunnelled", tunnelled, directRoad);
        std::printf("  %-9s %.1f us CPU per call on the engine thread; test service %.0f%% of a core\n", "",
                    value(tunnelled, "engine_cpu_us_per_tx"), value(tunnelled, "service_cpu_pct"));
        if (const auto* service = runAt(reporter, "BM_ServiceReferenceCalls", rate)) {
            printRoad("service", *service, directRoad);
            std::printf("  %-9s without engines; test service %.0f%% of a core\n", "",
                        value(*service, "service_cpu_pct"));
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CounterKeeper reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [rate, engine] : reporter.counters["BM_EngineCalls"]) {
        std::printf("rate %s/s:\n", rate.c_str());
        const auto direct = reporter.counters["BM_SippCallsSipp"].find(rate);
        const std::map<std::string, double>* directRoad =
            direct != reporter.counters["BM_SippCallsSipp"].end() ? &direct->second : nullptr;
        if (directRoad != nullptr) {
            printRoad("direct", *directRoad, nullptr);
        }
        printRoad("engine", engine, directRoad);
        const auto reference = reporter.counters["BM_ReferenceCalls"].find(rate);
        if (reference != reporter.counters["BM_ReferenceCalls"].end()) {
            printRoad("reference", reference->second, directRoad);
        }
    }
    printTunnelled(reporter);
    benchmark::Shutdown();
    return 0;
}
