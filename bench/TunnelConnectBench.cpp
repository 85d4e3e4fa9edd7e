// From vdcStart to the "Connected on TUNNEL" event against the local test tunnel server, on the
// direct road and through squid, against a plain blocking-socket client doing the same work on
// the same server in the same run: TCP connect (through squid a CONNECT first), the login, one
// GET_CLIENT_CONFIG and its answer. The engine runs as an application starts it: signalling
// forced into the tunnel, so the SIP proxy asks for the control tunnel as it starts, with no
// help from the benchmark. An engine starts once per process, so every engine run is a child
// process; its clock starts at vdcStart and stops when the application's callback gets state 30.
// Engine and plain client take turns, one run each, so that a load that drifts weighs on both.
// Every run counts and is printed with the load average: a run that never connected ranks above
// every other in the median (the median is then infinite when more than half did not), one that
// connected after the SIP proxy's UDP verdict (2 s) or whose request did not reach the server
// over the road measured is counted with its time and flagged. "engine_start" is the part
// vdcStart itself takes; "paired_ratio" the median of each run's engine time over the plain
// client's beside it.
#include "EngineChildRun.h"
#include "PlainTunnelClient.h"
#include "SampleStats.h"

#include <benchmark/benchmark.h>

#include "net/peer/PeerUtil.h"
#include "sdkbase/peer/TunnelEngine.h"
#include "tunnel/base/peer/ServerAccount.h"
#include "tunnel/base/peer/SquidProcess.h"
#include "tunnel/base/peer/TunnelServerProcess.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using enginepeer::TunnelEngineSettings;
using plaintunnel::GET_CLIENT_CONFIG;

const char* const REALM = "tunnel-test.example";
const char* const PROXY_USER = "bench";
const char* const PROXY_PASSWORD = "proxy-secret";
const int CONNECTED_STATE = 30;
const int RUN_LIMIT_MS = 10000;

double msSince(Clock::time_point start, Clock::time_point end)
{
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// ---- the engine, one child process a run ---------------------------------------------------

// The SIP proxy's connectivity query gives up on STUN after this long and then asks for the
// tunnel itself: a connection later than that may not have been the forced one (it is flagged).
const double UDP_VERDICT_MS = 2000;

// One engine run in milliseconds from vdcStart: to its return (the engine thread has started
// every manager; the SIP proxy has asked for the tunnel) and to the connected event; -1 when it
// did not get there.
struct EngineRun {
    double startedMs = -1;
    double connectedMs = -1;
};

EngineRun engineRunInChild(const TunnelEngineSettings& settings)
{
    EngineRun run;
    enginepeer::TunnelEngine engine(settings);
    if (!engine.error().empty() || engine.config()->vdcSetSignalingMode(VDC_SIGNALING_TUNNELED) != 1)
        return run;
    const Clock::time_point start = Clock::now();
    if (!engine.start())
        return run;
    run.startedMs = msSince(start, Clock::now());
    enginepeer::StatusEvent connected;
    if (netpeer::waitUntil([&] { return engine.events().first(CONNECTED_STATE, connected); }, RUN_LIMIT_MS))
        run.connectedMs = msSince(start, connected.arrived);
    return run;
}

EngineRun engineConnect(const TunnelEngineSettings& settings)
{
    EngineRun run;
    if (!runInChildProcess([&settings] { return engineRunInChild(settings); }, 3 * RUN_LIMIT_MS, run))
        return {};
    return run;
}

double loadAverage()
{
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
}

// A run that did not complete ranks above every completed one.
const double MISSED = std::numeric_limits<double>::infinity();

double orMissed(double ms)
{
    return ms >= 0 ? ms : MISSED;
}

// ---- the benchmark -------------------------------------------------------------------------

// Whether the first request the server got after `before` ones names the proxy (field 1)
// exactly when the road runs through squid.
bool cameOverTheRoad(const tunnelpeer::TunnelServerProcess& server, size_t before, bool throughSquid)
{
    if (!server.waitForControlFrame(GET_CLIENT_CONFIG, before + 1, 2000))
        return false;
    const std::string payload = server.controlFrames(GET_CLIENT_CONFIG)[before].payload;
    const size_t proxyField = payload.find(";;");
    const bool proxied = proxyField != std::string::npos && payload.compare(proxyField + 2, 9, "127.0.0.1") == 0;
    return proxied == throughSquid;
}

struct Runs {
    SampleStats engine;    // every run, MISSED when it did not connect
    SampleStats started;   // vdcStart's own part, of the runs that started
    SampleStats reference; // every run, MISSED when it did not complete
    SampleStats pairedRatio;
    int late = 0;
    int offRoad = 0;
};

std::string milliseconds(double ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f ms", ms);
    return text;
}

void printRun(const char* road, int number, const EngineRun& run, bool overTheRoad, double referenceMs)
{
    std::string engine = run.connectedMs < 0 ? "no connect" : milliseconds(run.connectedMs);
    if (run.connectedMs >= UDP_VERDICT_MS)
        engine += " (after the UDP verdict)";
    if (run.connectedMs >= 0 && !overTheRoad)
        engine += " (not over the road measured)";
    const std::string reference = referenceMs < 0 ? "failed" : milliseconds(referenceMs);
    std::fprintf(stderr, "%s run %2d: engine %s, vdcStart %.2f ms; plain client %s; load %.2f\n", road, number,
                 engine.c_str(), run.startedMs, reference.c_str(), loadAverage());
}

void reportCounters(benchmark::State& state, const Runs& runs, double loadBefore)
{
    state.counters["engine_median_ms"] = runs.engine.median();
    state.counters["reference_median_ms"] = runs.reference.median();
    state.counters["ratio"] = runs.engine.median() / runs.reference.median();
    state.counters["paired_ratio"] = runs.pairedRatio.median();
    state.counters["engine_start_median_ms"] = runs.started.median();
    state.counters["engine_min_ms"] = runs.engine.min();
    state.counters["engine_max_ms"] = runs.engine.max();
    state.counters["reference_max_ms"] = runs.reference.max();
    state.counters["runs"] = static_cast<double>(runs.engine.count());
    state.counters["late"] = runs.late;
    state.counters["off_road"] = runs.offRoad;
    state.counters["load_before"] = loadBefore;
    state.counters["load_after"] = loadAverage();
}

void connectToTunnelServer(benchmark::State& state, bool throughSquid)
{
    netpeer::ignoreSigpipe();
    tunnelpeer::TunnelServerProcess server(tunnelpeer::TunnelServerProcess::controlOptions(REALM));
    if (!server.error().empty()) {
        state.SkipWithError(("tunnel server: " + server.error()).c_str());
        return;
    }
    std::unique_ptr<tunnelpeer::SquidProcess> squid;
    TunnelEngineSettings settings;
    settings.serverPort = server.tcpPort();
    settings.realm = REALM;
    settings.user = tunnelpeer::USER;
    settings.password = tunnelpeer::PASSWORD;
    plaintunnel::ReferenceRoad road{server.tcpPort(), 0, PROXY_USER, PROXY_PASSWORD};
    if (throughSquid) {
        squid = std::make_unique<tunnelpeer::SquidProcess>(tunnelpeer::SquidProcess::Options{
            {server.tcpPort()}, {tunnelpeer::SquidProcess::Scheme::Basic}, PROXY_USER, PROXY_PASSWORD});
        if (!squid->error().empty()) {
            state.SkipWithError(("squid: " + squid->error()).c_str());
            return;
        }
        road.proxyPort = squid->port();
        settings.httpProxy = "127.0.0.1:" + std::to_string(road.proxyPort);
        settings.proxyUser = PROXY_USER;
        settings.proxyPassword = PROXY_PASSWORD;
    }

    std::mt19937 random(std::random_device{}());
    Runs runs;
    const double loadBefore = loadAverage();
    int number = 0;
    for (auto _ : state) {
        const size_t requestsBefore = server.controlFrames(GET_CLIENT_CONFIG).size();
        const EngineRun run = engineConnect(settings);
        const bool overTheRoad = run.connectedMs >= 0 && cameOverTheRoad(server, requestsBefore, throughSquid);
        const double referenceMs = plaintunnel::referenceConnectMs(road, random);
        printRun(throughSquid ? "squid" : "direct", ++number, run, overTheRoad, referenceMs);
        runs.engine.add(orMissed(run.connectedMs));
        runs.reference.add(orMissed(referenceMs));
        runs.pairedRatio.add(orMissed(run.connectedMs) / orMissed(referenceMs));
        if (run.startedMs >= 0)
            runs.started.add(run.startedMs);
        runs.late += run.connectedMs >= UDP_VERDICT_MS ? 1 : 0;
        runs.offRoad += run.connectedMs >= 0 && !overTheRoad ? 1 : 0;
        state.SetIterationTime(run.connectedMs >= 0 ? run.connectedMs / 1000 : RUN_LIMIT_MS / 1000.0);
    }
    reportCounters(state, runs, loadBefore);
}

} // namespace

BENCHMARK_CAPTURE(connectToTunnelServer, direct, false)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(connectToTunnelServer, squid, true)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
