#pragma once

// The three roads both SIP relay benchmarks send the same sipp load over (sipp to sipp directly,
// through the engine's proxy, through the reference proxy), each run once per rate, and main's
// report that sets them side by side with what each adds over the direct road.

#include "sipstack/peer/SippProcess.h"

#include "CounterKeeper.h"
#include "EngineRelay.h"
#include "KamailioRelay.h"
#include "Relay.h"
#include "SippLoadCounters.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace benchroads {

enum class Road { Direct, Engine, Reference };

// What one road did in one run.
struct Outcome {
    long calls = 0;
    sippeer::SippProcess::Outcome sipp;
    double seconds = 0;
    double cpuSeconds = 0;
    double stackCpuSeconds = 0;
    long receiveBufferErrors = 0;
    // Of the relay's own socket, where the benchmark reads them.
    std::optional<long> socketDrops;
    double medianMs = 0;
    double p99Ms = 0;
    std::string error;
};

// The benchmarks' names per road, and the words main prints a road's figures with.
struct Roads {
    const char* direct;
    const char* engine;
    const char* reference;
    const char* transaction;  // "call", "tx"
    const char* perSecond;    // "calls/s", "tx/s"
    const char* latencyProbe; // what the median and p99 time
};

using RoadRun = Outcome (*)(Road road, int rate);

// The sipp server at the end of every road: answers what comes, for as long as the run may take.
inline sippeer::SippProcess::Options sippServerOptions(const char* scenario, std::chrono::seconds timeLimit)
{
    sippeer::SippProcess::Options options;
    options.role = sippeer::SippProcess::Role::Server;
    options.scenario = scenario;
    options.calls = 0;
    options.lingerMs = 0;
    options.traceMessages = false;
    options.timeLimit = timeLimit;
    return options;
}

// The relays a road other than the direct one puts between the load and the sipp server.
struct RelaySetups {
    benchrelays::EngineRelay::Setup engine;
    benchrelays::KamailioRelay::Script reference;
};

// Starts the sipp server, then the road's relay, and runs the load, load(port, relay, outcome),
// against the road's first hop (the server itself on the direct road, with no relay).
template <class Load>
Outcome runOnRoad(Road road, const sippeer::SippProcess::Options& serverOptions, const RelaySetups& relays, Load load)
{
    Outcome outcome;
    sippeer::SippProcess server(serverOptions);
    if (!server.start()) {
        outcome.error = server.error();
        return outcome;
    }
    if (road == Road::Direct) {
        load(server.port(), nullptr, outcome);
    } else if (road == Road::Engine) {
        benchrelays::EngineRelay relay(server.port(), relays.engine);
        load(relay.port(), &relay, outcome);
    } else {
        benchrelays::KamailioRelay relay(server.port(), relays.reference);
        if (!relay.error().empty()) {
            outcome.error = relay.error();
            return outcome;
        }
        load(relay.port(), &relay, outcome);
    }
    (void)server.finish();
    return outcome;
}

inline void report(benchmark::State& state, const Outcome& outcome)
{
    if (!outcome.error.empty() || outcome.seconds <= 0) {
        state.SkipWithError(outcome.error.empty() ? "no time measured" : outcome.error.c_str());
        return;
    }
    setSippLoadCounters(state, {outcome.sipp.successful, outcome.sipp.failed, outcome.calls, outcome.seconds,
                                outcome.cpuSeconds, outcome.stackCpuSeconds});
    state.counters["rcvbuf_drops"] = static_cast<double>(outcome.receiveBufferErrors);
    if (outcome.socketDrops) {
        state.counters["socket_drops"] = static_cast<double>(*outcome.socketDrops);
    }
    state.counters["median_ms"] = outcome.medianMs;
    state.counters["p99_ms"] = outcome.p99Ms;
    state.SetIterationTime(outcome.seconds);
}

// Each road once per rate, on the time sipp's sending took.
inline void registerRoads(const Roads& roads, RoadRun run, std::initializer_list<int> rates)
{
    const std::pair<const char*, Road> named[] = {
        {roads.direct, Road::Direct}, {roads.engine, Road::Engine}, {roads.reference, Road::Reference}};
    for (const auto& [name, road] : named) {
        benchmark::internal::Benchmark* bench =
            benchmark::RegisterBenchmark(name, [run, road = road](benchmark::State& state) {
                for (auto _ : state) {
                    report(state, run(road, static_cast<int>(state.range(0))));
                }
            });
        for (int rate : rates) {
            bench->Arg(rate);
        }
        bench->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
}

using RoadCounters = std::map<std::string, double>;

inline void printRoad(const Roads& roads, const char* name, const RoadCounters& road, const RoadCounters* direct)
{
    const auto value = CounterKeeper::valueOf;
    std::printf("  %-9s %6.0f %s (%.0f ok, %.0f failed, %.0f unfinished), %.0f rcvbuf drops", name,
                value(road, "tx_per_s"), roads.perSecond, value(road, "successful"), value(road, "failed"),
                value(road, "unfinished"), value(road, "rcvbuf_drops"));
    if (road.count("socket_drops") != 0) {
        std::printf(" (%.0f on its socket)", value(road, "socket_drops"));
    }
    std::printf(", %.1f us CPU per %s (%.1f the stack thread's), %s median %.3f ms p99 %.3f ms",
                value(road, "cpu_us_per_tx"), roads.transaction, value(road, "stack_cpu_us_per_tx"), roads.latencyProbe,
                value(road, "median_ms"), value(road, "p99_ms"));
    if (direct != nullptr) {
        std::printf(", adds %.3f ms median %.3f ms p99", value(road, "median_ms") - value(*direct, "median_ms"),
                    value(road, "p99_ms") - value(*direct, "p99_ms"));
    }
    std::printf("\n");
}

// The found run of that benchmark at that rate, or null.
inline const RoadCounters* runAt(CounterKeeper& reporter, const char* name, const std::string& rate)
{
    const auto& runs = reporter.counters[name];
    const auto found = runs.find(rate);
    return found != runs.end() ? &found->second : nullptr;
}

// main: registers and runs the roads, then prints them per rate.
inline int runRoads(int argc, char** argv, const Roads& roads, RoadRun run, std::initializer_list<int> rates)
{
    registerRoads(roads, run, rates);
    benchmark::Initialize(&argc, argv);
    CounterKeeper reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [rate, engine] : reporter.counters[roads.engine]) {
        std::printf("rate %s/s:\n", rate.c_str());
        const RoadCounters* direct = runAt(reporter, roads.direct, rate);
        if (direct != nullptr) {
            printRoad(roads, "direct", *direct, nullptr);
        }
        printRoad(roads, "engine", engine, direct);
        if (const RoadCounters* reference = runAt(reporter, roads.reference, rate)) {
            printRoad(roads, "reference", *reference, direct);
        }
    }
    benchmark::Shutdown();
    return 0;
}

} // namespace benchroads
