#pragma once

// How the SIP relay benchmarks print their roads: every run of every rate, the roads side by side
// with what each adds over the direct road, then what the engine's road did against the
// reference's run by run (CPU ratio, added median, the highest rate each carried cleanly).

#include "CounterKeeper.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace benchroads {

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

using RoadCounters = std::map<std::string, double>;

// How many runs of each rate, and the rates when the command line replaces them.
struct RunChoice {
    int runs = 3;
    std::vector<int> rates;
};

// Takes "--runs=N" and "--rates=A,B,..." out of the arguments, leaving the rest for the benchmark
// library.
inline RunChoice takeRunChoice(int& argc, char** argv)
{
    RunChoice choice;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--runs=", 7) == 0) {
            choice.runs = std::max(1, std::atoi(argv[i] + 7));
        } else if (std::strncmp(argv[i], "--rates=", 8) == 0) {
            for (const char* at = argv[i] + 8; *at != '\0';) {
                char* end = nullptr;
                const long rate = std::strtol(at, &end, 10);
                if (end == at) {
                    break;
                }
                if (rate > 0) {
                    choice.rates.push_back(static_cast<int>(rate));
                }
                at = *end == ',' ? end + 1 : end;
            }
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return choice;
}

inline std::string runArgs(int rate, int run)
{
    return std::to_string(rate) + "/" + std::to_string(run);
}

// The found run of that benchmark at that rate, or null.
inline const RoadCounters* runAt(CounterKeeper& reporter, const char* name, const std::string& args)
{
    if (name == nullptr) {
        return nullptr;
    }
    const auto runs = reporter.counters.find(name);
    if (runs == reporter.counters.end()) {
        return nullptr;
    }
    const auto found = runs->second.find(args);
    return found != runs->second.end() ? &found->second : nullptr;
}

// Delivered everything it was offered, with no datagram dropped by the kernel.
inline bool clean(const RoadCounters& road)
{
    const auto value = CounterKeeper::valueOf;
    return value(road, "failed") == 0 && value(road, "unfinished") == 0 && value(road, "in_errors") == 0 &&
           value(road, "rcvbuf_drops") == 0;
}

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
    std::printf("  %-9s %6.0f %s (%.0f ok, %.0f failed, %.0f unfinished), %.0f kernel drops (%.0f rcvbuf)", name,
                value(road, "tx_per_s"), roads.perSecond, value(road, "successful"), value(road, "failed"),
                value(road, "unfinished"), value(road, "in_errors"), value(road, "rcvbuf_drops"));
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
    std::printf(", load %.2f\n", value(road, "load_avg"));
    printServiceShares(roads, road);
}

// The engine's road to hold against the reference: the daemon where the benchmark runs it.
inline const char* measuredRoad(const Roads& roads)
{
    return roads.daemon != nullptr ? roads.daemon : roads.engine;
}
inline const char* measuredLabel(const Roads& roads)
{
    return roads.daemon != nullptr ? roads.daemonLabel : roads.engineLabel;
}

// Per run, the highest rate each road carried cleanly ("none": not even the lowest).
inline void printHighestCleanRates(const Roads& roads, CounterKeeper& reporter, const std::vector<int>& rates,
                                   int runs)
{
    const std::pair<const char*, const char*> named[] = {{roads.engine, roads.engineLabel},
                                                         {roads.daemon, roads.daemonLabel},
                                                         {roads.reference, roads.referenceLabel}};
    for (const auto& [name, label] : named) {
        if (name == nullptr || reporter.counters.count(name) == 0 || reporter.counters[name].empty()) {
            continue;
        }
        std::printf("  highest rate with none failed or unfinished and no kernel drop, %-9s", label);
        for (int run = 0; run < runs; ++run) {
            int highest = 0;
            for (int rate : rates) {
                const RoadCounters* road = runAt(reporter, name, runArgs(rate, run));
                if (road != nullptr && clean(*road)) {
                    highest = std::max(highest, rate);
                }
            }
            std::printf(highest > 0 ? " %d" : " none", highest);
        }
        std::printf(" (run by run)\n");
    }
}

// Per rate, the measured road's CPU per transaction and added median against the reference's,
// run by run.
inline void printAgainstReference(const Roads& roads, CounterKeeper& reporter, const std::vector<int>& rates, int runs)
{
    const auto value = CounterKeeper::valueOf;
    for (int rate : rates) {
        std::printf("  %d/s, %s against %s, run by run: CPU ratio", rate, measuredLabel(roads), roads.referenceLabel);
        for (int run = 0; run < runs; ++run) {
            const RoadCounters* engine = runAt(reporter, measuredRoad(roads), runArgs(rate, run));
            const RoadCounters* reference = runAt(reporter, roads.reference, runArgs(rate, run));
            if (engine == nullptr || reference == nullptr || value(*reference, "cpu_us_per_tx") <= 0) {
                std::printf(" -");
                continue;
            }
            std::printf(" %.2f", value(*engine, "cpu_us_per_tx") / value(*reference, "cpu_us_per_tx"));
        }
        std::printf("; added median ms");
        for (int run = 0; run < runs; ++run) {
            const std::string args = runArgs(rate, run);
            const RoadCounters* direct = runAt(reporter, roads.direct, args);
            const RoadCounters* engine = runAt(reporter, measuredRoad(roads), args);
            const RoadCounters* reference = runAt(reporter, roads.reference, args);
            if (direct == nullptr || engine == nullptr || reference == nullptr) {
                std::printf(" -");
                continue;
            }
            std::printf(" %.3f/%.3f", value(*engine, "median_ms") - value(*direct, "median_ms"),
                        value(*reference, "median_ms") - value(*direct, "median_ms"));
        }
        std::printf("\n");
    }
}

// Each rate and run the engine's road ran at, the roads side by side, then the comparison.
inline void printRoadsPerRate(const Roads& roads, CounterKeeper& reporter, const std::vector<int>& rates, int runs)
{
    bool printed = false;
    for (int run = 0; run < runs; ++run) {
        for (int rate : rates) {
            const std::string args = runArgs(rate, run);
            const RoadCounters* direct = runAt(reporter, roads.direct, args);
            const RoadCounters* engineInProcess = runAt(reporter, roads.engine, args);
            const RoadCounters* daemon = runAt(reporter, roads.daemon, args);
            const RoadCounters* reference = runAt(reporter, roads.reference, args);
            if (engineInProcess == nullptr && daemon == nullptr && reference == nullptr) {
                continue;
            }
            printed = true;
            std::printf("%srate %d/s, run %d:\n", roads.heading, rate, run + 1);
            if (direct != nullptr) {
                printRoad(roads, "direct", *direct, nullptr);
            }
            if (engineInProcess != nullptr) {
                printRoad(roads, roads.engineLabel, *engineInProcess, direct);
            }
            if (daemon != nullptr) {
                printRoad(roads, roads.daemonLabel, *daemon, direct);
            }
            if (reference != nullptr) {
                printRoad(roads, roads.referenceLabel, *reference, direct);
            }
        }
    }
    if (!printed) {
        return;
    }
    std::printf("%ssummary:\n", roads.heading);
    printHighestCleanRates(roads, reporter, rates, runs);
    printAgainstReference(roads, reporter, rates, runs);
}

} // namespace benchroads
