// Throughput of asynchronous logging: trace lines formatted on the producing threads, written
// by the logger thread into the rotating files. A run ends when the handler has written every
// queued line, so the rate includes the file work. "lost" counts lines neither written nor
// reported as dropped (must be 0); "dropped" counts lines refused by a full queue.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "util/LogHandler.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/Tracer.h"

namespace {

namespace fs = std::filesystem;

struct Tally {
    long written = 0; // our lines
    long own = 0;     // the handler's own lines (start, loop, stop)
    long dropped = 0; // as reported by the handler
};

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
            } else if (line.find("logger thread") != std::string::npos ||
                       line.find("Entering log queue loop") != std::string::npos) {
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

// Arguments: producer threads, queue bound in bytes.
void BM_AsyncLogging(benchmark::State& state)
{
    const int producers = static_cast<int>(state.range(0));
    const int queueBytes = static_cast<int>(state.range(1));
    constexpr int kLinesPerProducer = 50000;
    long sent = 0;
    Tally total;
    for (auto _ : state) {
        state.PauseTiming();
        fs::path dir = freshDirectory();
        auto* handler = new LogHandler("vdclient", true, false);
        handler->setSyncLogging(false);
        handler->setFilesToKeep(100); // rotate at the usual 4 MiB, but keep every line to count
        handler->open(dir.string(), "vdclient", queueBytes, 4194304);
        Tracer tracer(handler);
        tracer.setLogLevel("MAIN");
        tracer.setLogGroupsInclude("ALL");
        state.ResumeTiming();

        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&tracer] {
                for (int i = 0; i < kLinesPerProducer; ++i) {
                    tracer.log(TGroup::SIP, TLevel::MAIN, "BenchSource", "produce", "127.0.0.1:5060",
                               "a typical trace line with a number " + std::to_string(i));
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        delete handler; // returns once the logger thread has written everything queued

        state.PauseTiming();
        Tally tally = tallyLines(dir);
        total.written += tally.written;
        total.own += tally.own;
        total.dropped += tally.dropped;
        sent += static_cast<long>(producers) * kLinesPerProducer;
        fs::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(sent);
    state.counters["written"] = static_cast<double>(total.written);
    state.counters["dropped"] = static_cast<double>(total.dropped);
    const long ownLines = 3L * static_cast<long>(state.iterations());
    state.counters["lost"] = static_cast<double>(sent + ownLines - total.written - total.own - total.dropped);
    state.counters["written_per_s"] =
        benchmark::Counter(static_cast<double>(total.written), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AsyncLogging)
    ->ArgNames({"producers", "queue"})
    ->Args({1, 64000})
    ->Args({4, 64000})
    ->Args({1, 64 << 20})
    ->Args({4, 64 << 20})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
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
        handler->setFilesToKeep(100);
        handler->setLogQueueSize(1 << 30);
        Tracer tracer(handler);
        tracer.setLogLevel("MAIN");
        tracer.setLogGroupsInclude("ALL");
        for (int i = 0; i < kLines; ++i) {
            tracer.log(TGroup::SIP, TLevel::MAIN, "BenchSource", "produce", "127.0.0.1:5060",
                       "a typical trace line with a number " + std::to_string(i));
        }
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
