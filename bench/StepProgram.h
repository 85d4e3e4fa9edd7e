#pragma once

// What the step benchmark programs share around StreamStep.h: their own flags, taken out of argv
// before the benchmark library reads it, and the thread a side measures.

#include "StreamStep.h"

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

// "50,100,200": the steps' stream counts; items that are no positive number are left out.
inline std::vector<int> parseSteps(const std::string& text)
{
    std::vector<int> steps;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (const int n = std::atoi(item.c_str()); n > 0)
            steps.push_back(n);
    return steps;
}

// Takes --steps=LIST and --window=SECONDS out of argv, leaving the benchmark library's flags.
inline void takeStepFlags(int& argc, char** argv, std::vector<int>& steps, StepTiming& timing)
{
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--steps=", 0) == 0)
            steps = parseSteps(arg.substr(8));
        else if (arg.rfind("--window=", 0) == 0)
            timing.windowSeconds = std::atof(arg.c_str() + 9);
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
}

// The calling thread, to be measured from another one.
inline MeasuredThread thisThread()
{
    MeasuredThread self;
    ::pthread_getcpuclockid(::pthread_self(), &self.cpuClock);
    self.tid = ::gettid();
    return self;
}

// The main of a step program: one manually timed run a step (named `prefix` and the step's
// stream count), then the summary of every step's figures. Answers the exit code.
template <class Figures, class RunStep, class Summary>
int runStepProgram(int argc, char** argv, const std::string& prefix, std::vector<int> steps, RunStep runStep,
                   Summary summary)
{
    StepTiming timing;
    takeStepFlags(argc, argv, steps, timing);
    std::vector<Figures> figures;
    for (int streams : steps)
        benchmark::RegisterBenchmark((prefix + std::to_string(streams)).c_str(),
                                     [streams, &timing, &figures, runStep](benchmark::State& state) {
                                         runStep(state, streams, timing, figures);
                                     })
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    summary(figures);
    return 0;
}
