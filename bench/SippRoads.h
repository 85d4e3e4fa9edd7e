#pragma once

// The three roads both SIP relay benchmarks send the same sipp load over (sipp to sipp directly,
// through the engine's proxy, through the reference proxy), each run once per rate, in turns, and main's
// report that sets them side by side with what each adds over the direct road. A benchmark may
// run further sets of three the same way (the calls benchmark: through the test service).

#include "sipstack/peer/SippProcess.h"

#include "CounterKeeper.h"
#include "DaemonRelay.h"
#include "EngineRelay.h"
#include "KamailioRelay.h"
#include "Relay.h"
#include "SippLoadCounters.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace benchroads {

enum class Road { Direct, Engine, Daemon, Reference };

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
    // Roads through the test service: the engine thread's share of cpuSeconds where an engine
    // carries the calls, and the service's CPU in % of a core.
    std::optional<double> engineCpuSeconds;
    std::optional<double> servicePercent;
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
    // How main names the engine's and the reference's roads, and what it puts before each rate.
    const char* engineLabel = "engine";
    const char* referenceLabel = "reference";
    const char* heading = "";
    // The engine as a user runs it, the daemon with its log file, where the benchmark runs that
    // road too (null: it does not).
    const char* daemon = nullptr;
    const char* daemonLabel = "daemon";
};

using RoadRun = Outcome (*)(Road road, int rate);

// Roads run and printed together, each once per rate.
struct RoadSet {
    Roads roads;
    RoadRun run;
    std::vector<int> rates;
};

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

// Starts the sipp server and runs body(serverPort, outcome) against it.
template <class Body>
Outcome withSippServer(const sippeer::SippProcess::Options& serverOptions, Body body)
{
    Outcome outcome;
    sippeer::SippProcess server(serverOptions);
    if (!server.start()) {
        outcome.error = server.error();
        return outcome;
    }
    body(server.port(), outcome);
    (void)server.finish();
    return outcome;
}

// Starts the sipp server, then the road's relay, and runs the load, load(port, relay, outcome),
// against the road's first hop (the server itself on the direct road, with no relay).
template <class Load>
Outcome runOnRoad(Road road, const sippeer::SippProcess::Options& serverOptions, const RelaySetups& relays, Load load)
{
    return withSippServer(serverOptions, [road, &relays, &load](int serverPort, Outcome& outcome) {
        if (road == Road::Direct) {
            load(serverPort, nullptr, outcome);
        } else if (road == Road::Engine) {
            benchrelays::EngineRelay relay(serverPort, relays.engine);
            load(relay.port(), &relay, outcome);
        } else if (road == Road::Daemon) {
            benchrelays::DaemonRelay relay(serverPort);
            if (!relay.error().empty()) {
                outcome.error = relay.error();
                return;
            }
            load(relay.port(), &relay, outcome);
        } else {
            benchrelays::KamailioRelay relay(serverPort, relays.reference);
            if (!relay.error().empty()) {
                outcome.error = relay.error();
                return;
            }
            load(relay.port(), &relay, outcome);
        }
    });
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
    if (outcome.engineCpuSeconds && outcome.sipp.successful > 0) {
        state.counters["engine_cpu_us_per_tx"] =
            *outcome.engineCpuSeconds * 1e6 / static_cast<double>(outcome.sipp.successful);
    }
    if (outcome.servicePercent) {
        state.counters["service_cpu_pct"] = *outcome.servicePercent;
    }
    state.SetIterationTime(outcome.seconds);
}

// Each road once per rate, on the time sipp's sending took. The roads take turns at each rate
// (direct, engine, reference, then the next rate), so that a machine whose load drifts during the
// run weighs on the engine and its reference alike.
inline void registerRoads(const Roads& roads, RoadRun run, const std::vector<int>& rates)
{
    const std::pair<const char*, Road> named[] = {{roads.direct, Road::Direct},
                                                  {roads.engine, Road::Engine},
                                                  {roads.daemon, Road::Daemon},
                                                  {roads.reference, Road::Reference}};
    for (int rate : rates) {
        for (const auto& [name, road] : named) {
            if (name == nullptr) {
                continue;
            }
            benchmark::RegisterBenchmark(name,
                                         [run, road = road](benchmark::State& state) {
                                             for (auto _ : state) {
                                                 report(state, run(road, static_cast<int>(state.range(0))));
                                             }
                                         })
                ->Arg(rate)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
}

using RoadCounters = std::map<std::string, double>;

// The second line of a road through the test service.
inline void printServiceShares(const Roads& roads, const RoadCounters& road)
{
    if (road.count("service_cpu_pct") == 0) {
        return;
    }
    std::printf("  %-9s ", "");
    if (road.count("engine_cpu_us_per_tx") != 0) {
        std::printf("%.1f us CPU per %s on the engine thread; ", CounterKeeper::valueOf(road, "engine_cpu_us_per_tx"),
                    roads.transaction);
    }
    std::printf("test service %.0f%% of a core\n", CounterKeeper::valueOf(road, "service_cpu_pct"));
}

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
    printServiceShares(roads, road);
}

// The found run of that benchmark at that rate, or null.
inline const RoadCounters* runAt(CounterKeeper& reporter, const char* name, const std::string& rate)
{
    const auto& runs = reporter.counters[name];
    const auto found = runs.find(rate);
    return found != runs.end() ? &found->second : nullptr;
}

// Each rate the engine's road ran at, the three roads side by side.
inline void printRoadsPerRate(const Roads& roads, CounterKeeper& reporter)
{
    for (const auto& [rate, engine] : reporter.counters[roads.engine]) {
        std::printf("%srate %s/s:\n", roads.heading, rate.c_str());
        const RoadCounters* direct = runAt(reporter, roads.direct, rate);
        if (direct != nullptr) {
            printRoad(roads, "direct", *direct, nullptr);
        }
        printRoad(roads, roads.engineLabel, engine, direct);
        if (const RoadCounters* daemon = roads.daemon != nullptr ? runAt(reporter, roads.daemon, rate) : nullptr) {
            printRoad(roads, roads.daemonLabel, *daemon, direct);
        }
        if (const RoadCounters* reference = runAt(reporter, roads.reference, rate)) {
            printRoad(roads, roads.referenceLabel, *reference, direct);
        }
    }
}

// main: registers and runs each set of roads, then prints them per rate.
inline int runRoadSets(int argc, char** argv, const std::vector<RoadSet>& sets)
{
    for (const RoadSet& set : sets) {
        registerRoads(set.roads, set.run, set.rates);
    }
    benchmark::Initialize(&argc, argv);
    CounterKeeper reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const RoadSet& set : sets) {
        printRoadsPerRate(set.roads, reporter);
    }
    benchmark::Shutdown();
    return 0;
}

inline int runRoads(int argc, char** argv, const Roads& roads, RoadRun run, const std::vector<int>& rates)
{
    return runRoadSets(argc, argv, {{roads, run, rates}});
}

} // namespace benchroads
