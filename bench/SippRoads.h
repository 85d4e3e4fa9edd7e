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
#include "RoadReport.h"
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
    // Every datagram the kernel dropped on receipt (Udp InErrors, receive buffer errors included).
    long inErrors = 0;
    // The machine's load average of the last minute when the run ended.
    double loadAverage = 0;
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
    // The daemon registers these through itself before the load.
    benchrelays::DaemonRelay::Users daemonUsers = {};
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
            benchrelays::DaemonRelay relay(serverPort, relays.daemonUsers);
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
    state.counters["in_errors"] = static_cast<double>(outcome.inErrors);
    state.counters["load_avg"] = outcome.loadAverage;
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

// Each road once per rate and run, on the time sipp's sending took. The roads take turns at each
// rate (direct, engine, reference, then the next rate), and each run goes through every rate
// before the next run, so that a machine whose load drifts during the run weighs on the engine
// and its reference alike, and the runs of one rate are minutes apart.
inline void registerRoads(const Roads& roads, RoadRun run, const std::vector<int>& rates, int runs)
{
    const std::pair<const char*, Road> named[] = {{roads.direct, Road::Direct},
                                                  {roads.engine, Road::Engine},
                                                  {roads.daemon, Road::Daemon},
                                                  {roads.reference, Road::Reference}};
    for (int number = 0; number < runs; ++number) {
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
                    ->Args({rate, number})
                    ->Iterations(1)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
}

using RoadCounters = std::map<std::string, double>;

// main: registers and runs each set of roads, then prints them per rate and run.
// "--runs=N" (before the benchmark library's own flags) runs every rate N times, 3 by default;
// "--rates=A,B,..." replaces the rates of every set.
inline int runRoadSets(int argc, char** argv, std::vector<RoadSet> sets)
{
    const RunChoice choice = takeRunChoice(argc, argv);
    for (RoadSet& set : sets) {
        if (!choice.rates.empty()) {
            set.rates = choice.rates;
        }
        registerRoads(set.roads, set.run, set.rates, choice.runs);
    }
    benchmark::Initialize(&argc, argv);
    CounterKeeper reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const RoadSet& set : sets) {
        printRoadsPerRate(set.roads, reporter, set.rates, choice.runs);
    }
    benchmark::Shutdown();
    return 0;
}

inline int runRoads(int argc, char** argv, const Roads& roads, RoadRun run, const std::vector<int>& rates)
{
    return runRoadSets(argc, argv, {{roads, run, rates}});
}

} // namespace benchroads
