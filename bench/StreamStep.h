#pragma once

// One step of the benchmark, run by both sides (tunnel and plain UDP) at once on their own
// threads, taking turns: the time is cut into rounds, the tunnel sends in the even ones and UDP
// in the odd ones, so that whatever else the machine does meanwhile falls on both alike. The
// first rounds warm up; in the others each side times the probes it sent and takes its thread's
// CPU time. A grace period after the last round lets the last probes come back.

#include "RoundTripStats.h"
#include "RtpStreamPacer.h"

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>

struct StepTiming {
    double warmUpSeconds = 1.0;
    // Measured time per side.
    double windowSeconds = 5.0;
    double roundSeconds = 0.5;
    double graceSeconds = 0.5;
};

// The turns both sides share.
struct StepRounds {
    enum Side { TUNNEL = 0, UDP = 1 };

    StepRounds(RtpProbe::Clock::time_point from, const StepTiming& timing)
        : start(from),
          length(std::chrono::duration_cast<RtpProbe::Clock::duration>(
              std::chrono::duration<double>(timing.roundSeconds))),
          warmUp(2 * static_cast<int>(std::ceil(timing.warmUpSeconds / timing.roundSeconds))),
          count(warmUp + 2 * static_cast<int>(std::lround(timing.windowSeconds / timing.roundSeconds)))
    {
    }

    RtpProbe::Clock::time_point begin(int round) const { return start + length * round; }

    RtpProbe::Clock::time_point start;
    RtpProbe::Clock::duration length;
    int warmUp;
    int count;
};

struct StepOutcome {
    std::string error;
    // CPU time of the thread that carried the streams in its measured rounds, in percent of one
    // core.
    double cpuPercent = 0;
    // The time that thread was ready to run but waited for a core (other work on the machine).
    double waitPercent = 0;
    // The CPU time of the echo engine's thread in the same rounds.
    double echoCpuPercent = 0;
    // Probes offered in the measured rounds that the sender would not take.
    long refused = 0;
    RoundTripStats stats;
};

// The thread whose load a side reports: the calling one, or another by its CPU clock and
// kernel thread id.
struct MeasuredThread {
    clockid_t cpuClock = CLOCK_THREAD_CPUTIME_ID;
    pid_t tid = 0; // 0: the calling thread
};

inline double cpuSeconds(clockid_t clock = CLOCK_THREAD_CPUTIME_ID)
{
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Seconds the thread has waited on a run queue; 0 where the kernel does not say.
inline double runQueueWaitSeconds(pid_t tid = 0)
{
    std::ifstream in(tid == 0 ? std::string("/proc/thread-self/schedstat")
                              : "/proc/self/task/" + std::to_string(tid) + "/schedstat");
    unsigned long long running = 0;
    unsigned long long waiting = 0;
    in >> running >> waiting;
    return static_cast<double>(waiting) / 1e9;
}

// How long a side's turn runs past its round: more than the pacer's tick.
constexpr std::chrono::milliseconds TICK_MARGIN{5};

// Runs one side's part of the step on the calling thread; pump(until) does the side's work
// (sending through the pacer while it is running, receiving into the outcome's statistics)
// until then. `echoClock` is the echo's CPU clock; `carrier` the thread whose load is reported.
template <typename Pump>
void measureStep(const StepRounds& rounds, StepRounds::Side side, const StepTiming& timing, int streams,
                 clockid_t echoClock, RtpStreamPacer& pacer, StepOutcome& outcome, Pump pump,
                 const MeasuredThread& carrier = {})
{
    using Clock = RtpProbe::Clock;
    outcome.stats.reserve(static_cast<size_t>(streams * RtpProbe::PACKETS_PER_SECOND * timing.windowSeconds));
    double cpu = 0;
    double wait = 0;
    double echoCpu = 0;
    double wall = 0;
    for (int round = side; round < rounds.count; round += 2) {
        const Clock::time_point from = rounds.begin(round);
        const Clock::time_point until = from + rounds.length;
        pump(from);
        const bool measured = round >= rounds.warmUp;
        const long refusedBefore = pacer.refused();
        const double cpuBefore = cpuSeconds(carrier.cpuClock);
        const double waitBefore = runQueueWaitSeconds(carrier.tid);
        const double echoBefore = cpuSeconds(echoClock);
        const Clock::time_point wallBefore = Clock::now();
        pacer.resume(from, until, measured);
        // A tick late, so that what falls due in the round's last millisecond still goes.
        pump(until + TICK_MARGIN);
        pacer.pause();
        if (!measured)
            continue;
        cpu += cpuSeconds(carrier.cpuClock) - cpuBefore;
        wait += runQueueWaitSeconds(carrier.tid) - waitBefore;
        echoCpu += cpuSeconds(echoClock) - echoBefore;
        wall += std::chrono::duration<double>(Clock::now() - wallBefore).count();
        outcome.refused += pacer.refused() - refusedBefore;
    }
    pump(rounds.begin(rounds.count) +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timing.graceSeconds)));
    outcome.stats.offered(pacer.measuredOffered());
    if (wall > 0) {
        outcome.cpuPercent = 100 * cpu / wall;
        outcome.waitPercent = 100 * wait / wall;
        outcome.echoCpuPercent = 100 * echoCpu / wall;
    }
}
