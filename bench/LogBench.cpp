// Asynchronous logging against a plain fprintf of the same lines, both timed in the same run.
// Each round the reference writes the lines with fprintf into a file of its own, then the log
// handler takes the same lines from the same number of producer threads; the handler's round
// ends when it has written everything queued (its destructor), so its rate includes the file
// work. Lines are counted in the files afterwards, never as offered: "written_per_s" and
// "ratio" (to the reference) count written lines, "dropped_share" is the share the handler
// refused with a full queue and reported, "lost" the lines (the handler's own three included)
// neither written nor reported (must be 0).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "util/LogHandler.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A trace line as the tracer hands it over: the same columns, a number in the text.
#define TRACE_LINE "%-11s%-25.25s %-20s%-20s a typical trace line number %-46d, tid=%lu, %s\n"
constexpr const char* kStamp = "2024-05-14 09:03:07.045";
constexpr int kLinesPerProducer = 100000;
constexpr int kDefaultQueueBytes = 64000; // the engine's

struct Tally {
    long written = 0; // our lines
    long own = 0;     // the handler's own lines (start, loop, stop)
    long dropped = 0; // as reported by the handler
};
constexpr long kOwnLines = 3;

Tally tallyLines(const fs::path& dir)
{
    static const std::regex notice(R"(.*WARNING: (\d+) log lines dropped.*)");
    Tally tally;
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (line.find("BenchSource") != std::string::npos) {
                tally.written++;
            } else if (std::regex_match(line, m, notice)) {
                tally.dropped += std::stol(m[1]);
            } else if (line.find("LogHandler") != std::string::npos) {
                tally.own++;
            }
        }
    }
    return tally;
}

fs::path freshDirectory()
{
    std::string pattern = (fs::temp_directory_path() / "logbench-XXXXXX").string();
    return fs::path(mkdtemp(pattern.data()));
}

// Seconds from starting the producers until finish() returns.
double timeProducers(int producers, const std::function<void(unsigned long)>& produce,
                     const std::function<void()>& finish)
{
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back(produce, static_cast<unsigned long>(p));
    for (std::thread& t : threads)
        t.join();
    finish();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double referenceRound(const fs::path& dir, int producers, long& written)
{
    FILE* file = std::fopen((dir / "reference.log").c_str(), "w");
    double seconds = timeProducers(
        producers,
        [file](unsigned long tid) {
            for (int i = 0; i < kLinesPerProducer; ++i) {
                std::fprintf(file, "%5d " TRACE_LINE, i + 1, "SIP", "BenchSource", "produce", "127.0.0.1:5060", i, tid,
                             kStamp);
            }
        },
        [file] { std::fclose(file); });
    std::ifstream in(dir / "reference.log");
    for (std::string line; std::getline(in, line);)
        written++;
    fs::remove(dir / "reference.log");
    return seconds;
}

double handlerRound(const fs::path& dir, int producers, int queueBytes, Tally& total)
{
    auto* handler = new LogHandler("vdclient", true, false);
    handler->setSyncLogging(false);
    handler->setFilesToKeep(1000); // rotate at the usual 4 MiB, but keep every line to count
    handler->open(dir.string(), "vdclient", queueBytes, 4194304);
    double seconds = timeProducers(
        producers,
        [handler](unsigned long tid) {
            for (int i = 0; i < kLinesPerProducer; ++i)
                handler->logf(TRACE_LINE, "SIP", "BenchSource", "produce", "127.0.0.1:5060", i, tid, kStamp);
        },
        [handler] { delete handler; });
    Tally tally = tallyLines(dir);
    total.written += tally.written;
    total.own += tally.own;
    total.dropped += tally.dropped;
    return seconds;
}

// Arguments: producer threads, queue bound in bytes.
void BM_AsyncLogging(benchmark::State& state)
{
    const int producers = static_cast<int>(state.range(0));
    const int queueBytes = static_cast<int>(state.range(1));
    long offered = 0;
    long referenceWritten = 0;
    double referenceSeconds = 0;
    double handlerSeconds = 0;
    Tally total;
    for (auto _ : state) {
        fs::path dir = freshDirectory();
        referenceSeconds += referenceRound(dir, producers, referenceWritten);
        double seconds = handlerRound(dir, producers, queueBytes, total);
        handlerSeconds += seconds;
        state.SetIterationTime(seconds);
        offered += static_cast<long>(producers) * kLinesPerProducer;
        fs::remove_all(dir);
    }
    const double handlerRate = static_cast<double>(total.written) / handlerSeconds;
    const double referenceRate = static_cast<double>(referenceWritten) / referenceSeconds;
    state.counters["written_per_s"] = handlerRate;
    state.counters["fprintf_per_s"] = referenceRate;
    state.counters["ratio"] = handlerRate / referenceRate;
    state.counters["dropped_share"] = static_cast<double>(total.dropped) / static_cast<double>(offered);
    const long ownOffered = kOwnLines * static_cast<long>(state.iterations());
    state.counters["lost"] = static_cast<double>(offered + ownOffered - total.written - total.own - total.dropped);
}
BENCHMARK(BM_AsyncLogging)
    ->ArgNames({"producers", "queue"})
    ->Args({1, kDefaultQueueBytes})
    ->Args({4, kDefaultQueueBytes})
    ->Args({1, 64 << 20})
    ->Args({4, 64 << 20})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

// The logger thread alone: lines queued before the thread starts are drained and written; the
// process CPU time of the drain is the logger's own cost, whatever else runs on the machine
// (the logger thread runs at the lowest priority, so a busy machine stretches the wall time).
void BM_LoggerDrain(benchmark::State& state)
{
    constexpr int kLines = 200000;
    double cpuSeconds = 0;
    long written = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::path dir = freshDirectory();
        auto* handler = new LogHandler("vdclient", true, false);
        handler->setSyncLogging(false);
        handler->setFilesToKeep(1000);
        handler->setLogQueueSize(1 << 30);
        for (int i = 0; i < kLines; ++i)
            handler->logf(TRACE_LINE, "SIP", "BenchSource", "produce", "127.0.0.1:5060", i, 1ul, kStamp);
        timespec before{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
        state.ResumeTiming();

        handler->open(dir.string(), "vdclient", 1 << 30, 4194304);
        delete handler;

        state.PauseTiming();
        timespec after{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
        cpuSeconds += static_cast<double>(after.tv_sec - before.tv_sec) + (after.tv_nsec - before.tv_nsec) / 1e9;
        written += tallyLines(dir).written;
        fs::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(written);
    state.counters["lines_per_cpu_s"] = static_cast<double>(written) / cpuSeconds;
    state.counters["written"] = static_cast<double>(written);
}
BENCHMARK(BM_LoggerDrain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
