// N tunnelled calls held up at once, each with RTP both ways through one engine, and what that
// engine spends on them: its engine thread's CPU time (and its time waiting for a core, as the
// machine is shared), its descriptors and its memory.
//
// The road of a user whose network lets only the tunnel through: a sipp caller registered with
// the test tunnel service through engine daemon one (the engine measured) calls a sipp callee
// registered through engine daemon two; both engines run as a user runs them (default log
// level), signalling and media forced into the tunnel. The caller plays A-law RTP on every call,
// 50 packets a second; engine one puts each packet into the call's media tunnel, and what comes
// back it sends to the caller: 50 packets a second each way on the engine's softphone side and
// in its tunnel. The media tunnels do not end at the service's Python media engine, which would
// be the bottleneck, but at the C++ echo engine of MediaEchoEngine.h: the service hands out
// 127.0.0.3 as its media host, where the echo listens on the service's media port and sends
// every frame back.
//
// Per step, in order: the engine idle once logged in; 100 users registered through it (99, then
// the caller); the N calls up (the window measured: CPU, echoed frames, descriptors, memory);
// the calls over.
// "frames_per_call_s" is what the echo sent back per call and second (50 when all the RTP
// crossed); "fds_per_call" the engine's descriptors with the calls up over those before, per
// call. A summary table follows the benchmark's own output.
//
// --engine-fd-limit=N lowers the measured engine's soft descriptor limit to N once it runs (a
// desktop's usual 1024, where the machine's is higher), to show where the calls then stop.
//
//   HeldCallsBench [--steps=100,200,300] [--window=5] [--engine-fd-limit=N] [benchmark flags]

#include "MediaEchoEngine.h"
#include "OtherProcessMeasures.h"
#include "StepProgram.h"
#include "SystemMeasures.h"

#include "net/peer/PeerUtil.h"
#include "sip/peer/TwoEngineRoad.h"
#include "sipstack/peer/SippProcess.h"
#include "support/TempDir.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using sippeer::SippProcess;
using Clock = std::chrono::steady_clock;

// The media host the service hands out; the echo engine listens there.
const char* const ECHO_HOST = "127.0.0.3";
const uint32_t ECHO_ADDRESS = 0x7f000003u;
// With the caller, 100 users registered through the engine measured.
const int REGISTERED_USERS = 99;
const int CALLS_PER_SECOND = 50;
const int PACKETS_PER_SECOND = 50;
// Below this share of the packets a step does not count as carried.
const double CARRIED_SHARE = 0.99;
const double SETTLE_SECONDS = 2.0;

// What the engine holds at one moment.
struct EngineSnapshot {
    long rssKb = 0;
    long anonKb = 0;
    int descriptors = 0;
};

struct HeldFigures {
    int calls = 0;
    std::string error;
    EngineSnapshot idle;
    EngineSnapshot registered;
    EngineSnapshot held;
    EngineSnapshot after;
    long descriptorLimit = 0;
    long mediaConnections = 0;
    double engineCpuPercent = 0;
    double engineWaitPercent = 0;
    double stackCpuPercent = 0;
    double servicePercent = 0;
    double echoCpuPercent = 0;
    double framesPerCallSecond = 0;
    SippProcess::Outcome caller;
    SippProcess::Outcome callee;

    bool carried() const
    {
        return error.empty() && caller.successful == calls && caller.failed == 0 &&
               framesPerCallSecond >= CARRIED_SHARE * PACKETS_PER_SECOND;
    }
};

EngineSnapshot snapshotOf(pid_t engine)
{
    return {benchmeasures::statusKb(engine, "VmRSS"), benchmeasures::statusKb(engine, "RssAnon"),
            benchmeasures::openDescriptors(engine)};
}

double threadCpuSeconds(clockid_t clock)
{
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One second of A-law silence, played in a loop by every call.
std::string writeAudio(const testsupport::TempDir& dir)
{
    const std::string path = dir.file("silence.alaw");
    std::ofstream(path) << std::string(8000, static_cast<char>(0xd5));
    return path;
}

// The held-call scenario with the audio file and the hold time filled in.
std::string writeCallerScenario(const testsupport::TempDir& dir, int holdMs)
{
    std::ifstream in(VDC_SOURCE_DIR "/bench/uac-held-call.xml");
    std::stringstream text;
    text << in.rdbuf();
    std::string scenario = text.str();
    const std::pair<std::string, std::string> fills[] = {{"@AUDIO@", writeAudio(dir)},
                                                         {"@HOLD_MS@", std::to_string(holdMs)}};
    for (const auto& [mark, value] : fills)
        for (std::size_t at = scenario.find(mark); at != std::string::npos; at = scenario.find(mark))
            scenario.replace(at, mark.size(), value);
    const std::string path = dir.file("uac-held-call.xml");
    std::ofstream(path) << scenario;
    return path;
}

// Every call is up a while before the first one ends: setting them all up, settling, the window
// and a margin.
int holdMsFor(int calls, const StepTiming& timing)
{
    return static_cast<int>(
        1000 * (calls / static_cast<double>(CALLS_PER_SECOND) + 2 * SETTLE_SECONDS + timing.windowSeconds + 10));
}

SippProcess::Options callerOptions(const std::string& scenario, int calls, int holdMs, int enginePort)
{
    SippProcess::Options options;
    options.scenario = scenario;
    options.port = siptest::ProxyEngine::freePort();
    options.remotePort = enginePort;
    options.calls = calls;
    options.rate = CALLS_PER_SECOND;
    options.lingerMs = 0;
    options.traceMessages = false;
    options.timeLimit = std::chrono::milliseconds(holdMs + 1000 * (calls / CALLS_PER_SECOND) + 60000);
    options.extraArguments = {"-s", "bob", "-l", std::to_string(calls)};
    return options;
}

SippProcess::Options calleeOptions(int timeLimitMs)
{
    SippProcess::Options options;
    options.role = SippProcess::Role::Server;
    options.scenario = "uas-invite.xml";
    options.calls = 0;
    options.lingerMs = 0;
    options.traceMessages = false;
    options.timeLimit = std::chrono::milliseconds(timeLimitMs);
    return options;
}

// The extra users, registered through the engine measured; their contacts never hear from it.
std::string registerUsers(twoengine::TwoEngineRoad& road)
{
    for (int i = 1; i <= REGISTERED_USERS; ++i) {
        const std::string user = "user" + std::to_string(1000 + i);
        const int status = road.registrar.registerUser(user, "127.0.0.1", 40000 + i, road.one->sipPort());
        if (status != 200)
            return "the registration of " + user + " was answered " + std::to_string(status);
    }
    return {};
}

// The window with every call up: the engine's and the echo's load, and the frames carried.
void measureWindow(const twoengine::TwoEngineRoad& road, const MediaEchoEngine& echo, pid_t service,
                   const StepTiming& timing, HeldFigures& f)
{
    using namespace benchmeasures;
    const pid_t engine = road.one->pid();
    const pid_t stack = threadNamed(engine, "sipstack");
    const double cpuBefore = cpuSecondsOfThreadIn(engine, engine);
    const double waitBefore = waitSecondsOfThreadIn(engine, engine);
    const double stackBefore = cpuSecondsOfThreadIn(engine, stack);
    const double serviceBefore = cpuSecondsOfProcessTree(service);
    const double echoBefore = threadCpuSeconds(echo.cpuClock());
    const long framesBefore = echo.framesEchoed();
    const Clock::time_point began = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(timing.windowSeconds));
    const double wall = std::chrono::duration<double>(Clock::now() - began).count();
    f.engineCpuPercent = 100 * (cpuSecondsOfThreadIn(engine, engine) - cpuBefore) / wall;
    f.engineWaitPercent = 100 * (waitSecondsOfThreadIn(engine, engine) - waitBefore) / wall;
    f.stackCpuPercent = 100 * (cpuSecondsOfThreadIn(engine, stack) - stackBefore) / wall;
    f.servicePercent = 100 * (cpuSecondsOfProcessTree(service) - serviceBefore) / wall;
    f.echoCpuPercent = 100 * (threadCpuSeconds(echo.cpuClock()) - echoBefore) / wall;
    f.framesPerCallSecond = static_cast<double>(echo.framesEchoed() - framesBefore) / wall / f.calls;
    f.held = snapshotOf(engine);
}

// A step whose calls did not all come up, or whose RTP did not come back, failed: its CPU and
// memory figures would flatter the engine.
std::string notCarried(const HeldFigures& f)
{
    char why[160];
    std::snprintf(why, sizeof why, "%ld of %d calls succeeded, %.1f%% of the RTP came back (%.0f%% needed)",
                  f.caller.successful, f.calls, 100 * f.framesPerCallSecond / PACKETS_PER_SECOND, 100 * CARRIED_SHARE);
    return why;
}

// The calls from the first INVITE to the last BYE, the window measured once all are up: each
// call's media tunnel on both engines has said hello to the echo.
void holdCalls(twoengine::TwoEngineRoad& road, const MediaEchoEngine& echo, const StepTiming& timing, HeldFigures& f)
{
    testsupport::TempDir dir;
    const int holdMs = holdMsFor(f.calls, timing);
    auto caller = callerOptions(writeCallerScenario(dir, holdMs), f.calls, holdMs, road.one->sipPort());
    SippProcess callee(calleeOptions(static_cast<int>(caller.timeLimit.count()) + 10000));
    if (!callee.start()) {
        f.error = callee.report();
        return;
    }
    if (road.registrar.registerUser("sipp", "127.0.0.1", caller.port, road.one->sipPort()) != 200 ||
        road.registrar.registerUser("bob", "127.0.0.1", callee.port(), road.two->sipPort()) != 200) {
        f.error = "the softphones' registrations failed";
        return;
    }
    f.registered = snapshotOf(road.one->pid());
    SippProcess calling(caller);
    if (!calling.start()) {
        f.error = calling.report();
        return;
    }
    // Both engines' media tunnels of every call say hello to the echo; a shortfall is measured
    // all the same and shows in the connections and frames counted.
    const int setUpMs = 1000 * f.calls / CALLS_PER_SECOND + 20000;
    (void)netpeer::waitUntil([&] { return echo.hellos() >= 2L * f.calls; }, setUpMs);
    std::this_thread::sleep_for(std::chrono::duration<double>(SETTLE_SECONDS));
    f.mediaConnections = echo.hellos();
    measureWindow(road, echo, benchmeasures::childRunning("tunnel_server.py"), timing, f);
    f.caller = calling.wait();
    f.callee = callee.finish();
    if (f.caller.successful != f.calls || f.caller.failed != 0)
        f.error = std::to_string(f.caller.successful) + " calls succeeded, " + std::to_string(f.caller.failed) +
                  " failed:\n" + calling.report();
    // A process that ended (a zombie until reaped) has no resident set left.
    if (benchmeasures::statusKb(road.one->pid(), "VmRSS") < 0)
        f.error = "engine one ended during the calls; " + f.error;
}

bool worthReporting(const std::string& line)
{
    for (const char* mark : {"WARN", "SEVERE", "terminate called", "what()", "Sanitizer", "Assertion", "Segmentation"})
        if (line.find(mark) != std::string::npos)
            return true;
    return false;
}

// The engines' warnings and errors, for a failure report.
std::string warningsOf(const twoengine::TwoEngineRoad& road)
{
    std::string found;
    for (const auto* engine : {road.one.get(), road.two.get()}) {
        std::istringstream log(engine != nullptr ? engine->logTail(1 << 26) : "");
        found += engine == road.one.get() ? "--- engine one\n" : "--- engine two\n";
        for (std::string line; std::getline(log, line) && found.size() < 6000;)
            if (worthReporting(line))
                found += line + "\n";
    }
    return found;
}

double perCall(int before, int with, int calls)
{
    return calls > 0 ? static_cast<double>(with - before) / calls : 0;
}

void report(benchmark::State& state, const HeldFigures& f, const twoengine::TwoEngineRoad& road)
{
    if (!f.error.empty()) {
        const std::string why = f.error + "\n" + warningsOf(road);
        state.SkipWithError(why.c_str());
        return;
    }
    state.SetIterationTime(1);
    state.counters["calls_ok"] = static_cast<double>(f.caller.successful);
    state.counters["engine_cpu_pct"] = f.engineCpuPercent;
    state.counters["engine_wait_pct"] = f.engineWaitPercent;
    state.counters["stack_cpu_pct"] = f.stackCpuPercent;
    state.counters["service_cpu_pct"] = f.servicePercent;
    state.counters["echo_cpu_pct"] = f.echoCpuPercent;
    state.counters["frames_per_call_s"] = f.framesPerCallSecond;
    state.counters["fds_per_call"] = perCall(f.registered.descriptors, f.held.descriptors, f.calls);
    state.counters["rss_calls_kb"] = static_cast<double>(f.held.rssKb);
}

void printSummary(const std::vector<HeldFigures>& figures)
{
    std::printf("\nEngine one (the caller's), the daemon's engine thread: cpu / wait (for a core) in %% of one core;"
                " stack: its SIP stack thread; service: the Python test service; echo: the C++ media echo.\n"
                "frames: RTP frames the echo sent back per call and second (50 = every packet). Memory in kB "
                "(RSS, anonymous part in brackets): idle, %d users registered, calls up, calls over.\n",
                REGISTERED_USERS + 1);
    std::printf("%6s %6s %6s %6s %7s %6s %7s | %4s %6s %5s %6s | %15s %15s %15s %15s\n", "calls", "cpu", "wait",
                "stack", "service", "echo", "frames", "fds", "fd/cl", "conns", "limit", "idle", "registered",
                "calls up", "over");
    int largest = 0;
    for (const HeldFigures& f : figures) {
        if (f.held.descriptors == 0) {
            std::printf("%6d  %s\n", f.calls, f.error.substr(0, 300).c_str());
            continue;
        }
        auto memory = [](const EngineSnapshot& s) {
            return std::to_string(s.rssKb) + " (" + std::to_string(s.anonKb) + ")";
        };
        std::printf("%6d %6.1f %6.1f %6.1f %7.1f %6.1f %7.2f | %4d %6.2f %5ld %6ld | %15s %15s %15s %15s\n", f.calls,
                    f.engineCpuPercent, f.engineWaitPercent, f.stackCpuPercent, f.servicePercent, f.echoCpuPercent,
                    f.framesPerCallSecond, f.held.descriptors,
                    perCall(f.registered.descriptors, f.held.descriptors, f.calls), f.mediaConnections,
                    f.descriptorLimit, memory(f.idle).c_str(), memory(f.registered).c_str(), memory(f.held).c_str(),
                    memory(f.after).c_str());
        if (!f.error.empty())
            std::printf("%6s  %s\n", "", f.error.substr(0, 300).c_str());
        if (f.carried() && f.engineCpuPercent < 100)
            largest = std::max(largest, f.calls);
    }
    std::printf("Largest step with every call up, >= %.0f%% of the RTP carried and the engine thread below one "
                "core: %d calls\n",
                100 * CARRIED_SHARE, largest);
}

std::string limitDescriptors(pid_t engine, long softLimit)
{
    rlimit limit{};
    if (::prlimit(engine, RLIMIT_NOFILE, nullptr, &limit) != 0)
        return "the engine's descriptor limit is unreadable";
    limit.rlim_cur = static_cast<rlim_t>(softLimit);
    return ::prlimit(engine, RLIMIT_NOFILE, &limit, nullptr) == 0 ? "" : "the engine's descriptor limit was kept";
}

// Takes --engine-fd-limit=N out of argv; 0 without it (the engine keeps the limit it inherits).
long takeLimitFlag(int& argc, char** argv)
{
    long engineDescriptorLimit = 0;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--engine-fd-limit=", 0) == 0)
            engineDescriptorLimit = std::atol(arg.c_str() + 18);
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    return engineDescriptorLimit;
}

// The engines as a user runs them, with room for the users and, the two sharing one machine, a
// UDP port range of its own each, wide enough for every call's RTP and RTCP sockets: the default
// range (800 ports from 44100) holds 400 calls' pairs for one engine, not for two.
twoengine::DaemonTuning tuning()
{
    twoengine::DaemonTuning tuning;
    tuning.logLevel = "";
    tuning.maxUsers = 2 * (REGISTERED_USERS + 1);
    tuning.udpPortRangeStart = 10000;
    tuning.udpPortRangeSize = 10000;
    return tuning;
}

void runStep(benchmark::State& state, int calls, const StepTiming& timing, std::vector<HeldFigures>& figures,
             long engineDescriptorLimit)
{
    for (auto _ : state) {
        HeldFigures f;
        f.calls = calls;
        twoengine::TwoEngineRoad road({}, tuning());
        if (!road.serviceReady || !road.enginesStarted() || !road.service.setMediaHostName(ECHO_HOST))
            f.error = "the test service or an engine did not start";
        MediaEchoEngine echo(ECHO_ADDRESS, road.service.mediaPort());
        if (f.error.empty() && !echo.error().empty())
            f.error = echo.error();
        if (f.error.empty() && engineDescriptorLimit > 0)
            f.error = limitDescriptors(road.one->pid(), engineDescriptorLimit);
        if (f.error.empty() && !road.service.waitForEvents("LOGIN-OK", 2, 20000))
            f.error = "the engines did not log in";
        if (f.error.empty()) {
            std::this_thread::sleep_for(std::chrono::duration<double>(SETTLE_SECONDS));
            f.idle = snapshotOf(road.one->pid());
            f.descriptorLimit = benchmeasures::descriptorLimit(road.one->pid());
            f.error = registerUsers(road);
        }
        if (f.error.empty())
            holdCalls(road, echo, timing, f);
        if (f.error.empty()) {
            std::this_thread::sleep_for(std::chrono::duration<double>(SETTLE_SECONDS));
            f.after = snapshotOf(road.one->pid());
        }
        if (f.error.empty() && !f.carried())
            f.error = notCarried(f);
        report(state, f, road);
        figures.push_back(f);
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const long engineDescriptorLimit = takeLimitFlag(argc, argv);
    return runStepProgram<HeldFigures>(
        argc, argv, "heldCalls/calls:", {100, 200, 300, 400},
        [engineDescriptorLimit](benchmark::State& state, int calls, const StepTiming& timing,
                                std::vector<HeldFigures>& figures) {
            runStep(state, calls, timing, figures, engineDescriptorLimit);
        },
        printSummary);
}
