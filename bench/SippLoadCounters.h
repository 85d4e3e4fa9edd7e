#pragma once

// The counters both SIP load benchmarks report for a sipp run: what was delivered, per second
// and per transaction, never what was offered.

#include <benchmark/benchmark.h>

struct SippLoad {
    long successful = 0;
    long failed = 0;
    long calls = 0;        // the transactions sipp started
    double seconds = 0;    // the measured window
    double cpuSeconds = 0; // of everything measured on the relaying side
    double stackCpuSeconds = 0;
};

inline void setSippLoadCounters(benchmark::State& state, const SippLoad& load)
{
    const double successful = static_cast<double>(load.successful);
    state.counters["successful"] = successful;
    state.counters["failed"] = static_cast<double>(load.failed);
    // Transactions sipp had not finished when its time limit ended it count against the side measured.
    state.counters["unfinished"] = static_cast<double>(load.calls - load.successful - load.failed);
    state.counters["tx_per_s"] = successful / load.seconds;
    state.counters["cpu_us_per_tx"] = successful > 0 ? load.cpuSeconds * 1e6 / successful : 0;
    state.counters["stack_cpu_us_per_tx"] = successful > 0 ? load.stackCpuSeconds * 1e6 / successful : 0;
}
