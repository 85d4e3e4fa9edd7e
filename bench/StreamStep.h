#pragma once

// One step of the benchmark on one side (tunnel or plain UDP): a warm-up, the measurement window
// in which probes are sent and the sending thread's CPU time is taken, and a grace period in
// which the window's last probes may still come back.

#include "RoundTripStats.h"
#include "RtpStreamPacer.h"

#include <time.h>

#include <chrono>
#include <fstream>
#include <string>

struct StepTiming {
    double warmUpSeconds = 1.0;
    double windowSeconds = 5.0;
    double graceSeconds = 0.5;
};

struct StepOutcome {
    std::string error;
    // CPU time of the thread that carried the streams over the window, in percent of one core.
    double cpuPercent = 0;
    // The time that thread was ready to run but waited for a core (other work on the machine).
    double waitPercent = 0;
    // The CPU time of the echo engine's thread.
    double echoCpuPercent = 0;
    // Probes offered in the window that the sender would not take.
    long refused = 0;
    RoundTripStats stats;
};

inline double cpuSeconds(clockid_t clock = CLOCK_THREAD_CPUTIME_ID)
{
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Seconds the calling thread has waited on a run queue; 0 where the kernel does not say.
inline double runQueueWaitSeconds()
{
    std::ifstream in("/proc/thread-self/schedstat");
    unsigned long long running = 0;
    unsigned long long waiting = 0;
    in >> running >> waiting;
    return static_cast<double>(waiting) / 1e9;
}

// Runs the phases on the calling thread; pump(until) does the side's work (sending through the
// pacer, receiving into the outcome's statistics) until then. `echoClock` is the echo's CPU clock.
template <typename Pump>
void measureStep(const StepTiming& timing, int streams, clockid_t echoClock, RtpStreamPacer& pacer,
                 StepOutcome& outcome, Pump pump)
{
    using Clock = RtpProbe::Clock;
    auto after = [](Clock::time_point from, double seconds) {
        return from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    };
    const Clock::time_point windowStart = after(Clock::now(), timing.warmUpSeconds);
    const Clock::time_point windowEnd = after(windowStart, timing.windowSeconds);
    const auto expected = static_cast<size_t>(streams * RtpProbe::PACKETS_PER_SECOND * timing.windowSeconds);
    outcome.stats.openWindow(windowStart, windowEnd, expected);
    pacer.stopAt(windowEnd);

    pump(windowStart);
    const long refusedBefore = pacer.refused();
    const double cpuBefore = cpuSeconds();
    const double waitBefore = runQueueWaitSeconds();
    const double echoBefore = cpuSeconds(echoClock);
    const Clock::time_point wallBefore = Clock::now();
    pump(windowEnd);
    const double cpu = cpuSeconds() - cpuBefore;
    const double wait = runQueueWaitSeconds() - waitBefore;
    const double echoCpu = cpuSeconds(echoClock) - echoBefore;
    const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
    outcome.refused = pacer.refused() - refusedBefore;
    pump(after(windowEnd, timing.graceSeconds));
    outcome.cpuPercent = wall > 0 ? 100 * cpu / wall : 0;
    outcome.echoCpuPercent = wall > 0 ? 100 * echoCpu / wall : 0;
    outcome.waitPercent = wall > 0 ? 100 * wait / wall : 0;
}
