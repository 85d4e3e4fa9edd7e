// From vdcStart to the "Connected on TUNNEL" event against the local test tunnel server, on the
// direct road and through squid, against a plain blocking-socket client doing the same work on
// the same server in the same run: TCP connect (through squid a CONNECT first), the login, one
// GET_CLIENT_CONFIG and its answer. The engine runs as an application starts it: signalling
// forced into the tunnel, so the SIP proxy asks for the control tunnel as it starts, with no
// help from the benchmark. An engine starts once per process, so every engine run is a child
// process; its clock starts at vdcStart and stops when the application's callback gets state 30.
// Only completed runs count: "connected" are the engine runs that got there before the proxy's
// UDP verdict could have asked for the tunnel instead, and whose request reached the server over
// the road measured (the proxy named in it exactly on the squid road); "reference_done" the
// reference's completed exchanges. The headline figures are medians; the means and extremes
// show the spread a busy machine adds; "engine_start" is the part vdcStart itself takes.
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
// tunnel itself: a connection later than that may not have been the forced one.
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
    const double startedMs = msSince(start, Clock::now());
    enginepeer::StatusEvent connected;
    if (!netpeer::waitUntil([&] { return engine.events().first(CONNECTED_STATE, connected); }, RUN_LIMIT_MS))
        return run;
    const double connectedMs = msSince(start, connected.arrived);
    if (connectedMs < UDP_VERDICT_MS)
        run = {startedMs, connectedMs};
    return run;
}

EngineRun engineConnect(const TunnelEngineSettings& settings)
{
    EngineRun run;
    if (!runInChildProcess([&settings] { return engineRunInChild(settings); }, 3 * RUN_LIMIT_MS, run))
        return {};
    return run;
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

void reportCounters(benchmark::State& state, const SampleStats& engine, const SampleStats& started,
                    const SampleStats& reference)
{
    state.counters["engine_median_ms"] = engine.median();
    state.counters["reference_median_ms"] = reference.median();
    state.counters["ratio"] = reference.median() > 0 ? engine.median() / reference.median() : 0;
    state.counters["engine_start_median_ms"] = started.median();
    state.counters["engine_mean_ms"] = engine.mean();
    state.counters["engine_min_ms"] = engine.min();
    state.counters["engine_max_ms"] = engine.max();
    state.counters["reference_mean_ms"] = reference.mean();
    state.counters["connected"] = static_cast<double>(engine.count());
    state.counters["reference_done"] = static_cast<double>(reference.count());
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
    SampleStats engine;
    SampleStats started;
    SampleStats reference;
    for (auto _ : state) {
        const size_t requestsBefore = server.controlFrames(GET_CLIENT_CONFIG).size();
        const EngineRun run = engineConnect(settings);
        // Delivered means the server got the engine's request over the road measured.
        const double engineMs = cameOverTheRoad(server, requestsBefore, throughSquid) ? run.connectedMs : -1;
        const double referenceMs = plaintunnel::referenceConnectMs(road, random);
        if (engineMs >= 0) {
            engine.add(engineMs);
            started.add(run.startedMs);
        }
        if (referenceMs >= 0)
            reference.add(referenceMs);
        state.SetIterationTime(engineMs >= 0 ? engineMs / 1000 : 0);
    }
    reportCounters(state, engine, started, reference);
}

} // namespace

BENCHMARK_CAPTURE(connectToTunnelServer, direct, false)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(connectToTunnelServer, squid, true)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
