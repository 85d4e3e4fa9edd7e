#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

// Keeps each run's counters so that a benchmark's main can set the runs side by side.
class CounterKeeper : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (!run.error_occurred) {
                std::map<std::string, double>& kept = counters[run.run_name.function_name][run.run_name.args];
                for (const auto& [name, counter] : run.counters) {
                    kept[name] = counter.value;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The counter's value, 0 when the run did not report it.
    static double valueOf(const std::map<std::string, double>& run, const char* name)
    {
        const auto found = run.find(name);
        return found == run.end() ? 0.0 : found->second;
    }

    // function name -> argument -> counter -> value
    std::map<std::string, std::map<std::string, std::map<std::string, double>>> counters;
};
