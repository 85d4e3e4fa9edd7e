// On the road where UDP to the service is lost (the tests' UDP-blocked network: a network
// namespace of its own in which datagrams to 127.0.0.2 vanish while TCP passes), how long after
// the engine concludes that there is no UDP it reports "Connected on TUNNEL". The engine starts
// as an application starts it, signalling in automatic mode, its STUN server on the blocked host
// (the scripted responder, which never hears a request), the test tunnel server on loopback.
//
// Each run is a child process (an engine starts once per process). Its moments, in milliseconds
// after vdcStart, come from the application's event callback (steady clock) and from the engine's
// log lines (wall clock, millisecond stamps, so the spans built from them are good to ±1 ms):
//   verdict_ms    the SIP proxy's "no UDP" verdict, on which it asks for the control tunnel
//                 ("Starting control tunnel, Network don't support UDP");
//   connected_ms  the "Connected on TUNNEL" event;
//   test1_ms      the end of STUN Test I's retransmission schedule (its give-up switches to the old
//                 STUN mode: "Changed stun mode to old. Redo tests.");
//   blocked_ms    discovery's final verdict after the old-mode round ("Got new NAT type UdpBlocked").
// The figure is verdict_to_connected_ms (median of the runs); the engine logs at INFO so that the
// Test I line is written. Runs whose STUN requests reached the responder, or that never connected,
// do not count. The reference, in the same network after each engine run: the plain client of
// PlainTunnelClient.h doing the connect, login and configuration request (reference_ms).
//
//   UdpBlockedConnectBench [benchmark flags]

#include "EngineChildRun.h"
#include "PlainTunnelClient.h"
#include "SampleStats.h"

#include "net/peer/PeerUtil.h"
#include "sdkbase/peer/TunnelEngine.h"
#include "stun/peer/StunResponder.h"
#include "support/UdpBlockedNetwork.h"
#include "tunnel/base/peer/ServerAccount.h"
#include "tunnel/base/peer/TunnelServerProcess.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;
using testsupport::UdpBlockedNetwork;

const char* const REALM = "tunnel-test.example";
const int CONNECTED_STATE = 30;
// Long enough for discovery's two rounds of Test I (3.1 s each) and the old-mode switch.
const int RUN_LIMIT_MS = 12000;
const double MISSING = -1;

const char* const VERDICT_LINE = "Starting control tunnel, Network don't support UDP";
const char* const TEST1_GAVE_UP_LINE = "Changed stun mode to old. Redo tests.";
const char* const BLOCKED_LINE = "Got new NAT type UdpBlocked";

// What one engine run hands back to the benchmark.
struct BlockedRun {
    double verdictMs = MISSING;
    double connectedMs = MISSING;
    double test1Ms = MISSING;
    double blockedMs = MISSING;
};

double msBetween(Steady::time_point from, Steady::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Milliseconds after `start` of the first log line holding `text`; MISSING when there is none.
// A line ends with its local time stamp, "YYYY-MM-DD HH:MM:SS.mmm".
double lineMs(const std::string& log, const std::string& text, Wall::time_point start)
{
    const size_t at = log.find(text);
    const size_t end = at == std::string::npos ? at : log.find('\n', at);
    if (end == std::string::npos || end < 23)
        return MISSING;
    std::tm local{};
    int millis = 0;
    if (std::sscanf(log.c_str() + end - 23, "%4d-%2d-%2d %2d:%2d:%2d.%3d", &local.tm_year, &local.tm_mon,
                    &local.tm_mday, &local.tm_hour, &local.tm_min, &local.tm_sec, &millis) != 7)
        return MISSING;
    local.tm_year -= 1900;
    local.tm_mon -= 1;
    local.tm_isdst = -1;
    const Wall::time_point stamp = Wall::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(millis);
    return std::chrono::duration<double, std::milli>(stamp - start).count();
}

BlockedRun engineRunInChild(const enginepeer::TunnelEngineSettings& settings, const std::string& stunServer)
{
    BlockedRun run;
    enginepeer::TunnelEngine engine(settings);
    // Inside the network the host has no other address than loopback.
    if (!engine.error().empty() || engine.config()->vdcSetStunServerAddresses(stunServer.c_str()) != 1 ||
        engine.config()->vdcSetLocalIPAddress("127.0.0.1") != 1 || engine.config()->vdcSetLogLevel(VDC_LOG_INFO) != 1)
        return run;
    const Steady::time_point start = Steady::now();
    const Wall::time_point wallStart = Wall::now();
    if (!engine.start())
        return run;
    enginepeer::StatusEvent connected;
    if (netpeer::waitUntil([&] { return engine.events().first(CONNECTED_STATE, connected); }, RUN_LIMIT_MS))
        run.connectedMs = msBetween(start, connected.arrived);
    // Discovery goes on after the tunnel is up; its last verdict comes a few seconds later.
    (void)netpeer::waitUntil([&] { return engine.logTail(200000).find(BLOCKED_LINE) != std::string::npos; },
                             RUN_LIMIT_MS);
    const std::string log = engine.logTail(1000000);
    run.verdictMs = lineMs(log, VERDICT_LINE, wallStart);
    run.test1Ms = lineMs(log, TEST1_GAVE_UP_LINE, wallStart);
    run.blockedMs = lineMs(log, BLOCKED_LINE, wallStart);
    return run;
}

struct Figures {
    SampleStats verdict;
    SampleStats connected;
    SampleStats verdictToConnected;
    SampleStats test1;
    SampleStats test1ToConnected;
    SampleStats blocked;
    SampleStats reference;
};

void keep(const BlockedRun& run, Figures& figures)
{
    figures.verdict.add(run.verdictMs);
    figures.connected.add(run.connectedMs);
    figures.verdictToConnected.add(run.connectedMs - run.verdictMs);
    if (run.test1Ms != MISSING) {
        figures.test1.add(run.test1Ms);
        figures.test1ToConnected.add(run.connectedMs - run.test1Ms);
    }
    if (run.blockedMs != MISSING)
        figures.blocked.add(run.blockedMs);
}

void reportCounters(benchmark::State& state, const Figures& f)
{
    state.counters["runs"] = static_cast<double>(f.connected.count());
    state.counters["verdict_ms"] = f.verdict.median();
    state.counters["connected_ms"] = f.connected.median();
    state.counters["verdict_to_connected_ms"] = f.verdictToConnected.median();
    state.counters["verdict_to_connected_max_ms"] = f.verdictToConnected.max();
    state.counters["test1_ms"] = f.test1.median();
    state.counters["test1_to_connected_ms"] = f.test1ToConnected.median();
    state.counters["blocked_ms"] = f.blocked.median();
    state.counters["reference_ms"] = f.reference.median();
    state.counters["ratio"] = f.reference.median() > 0 ? f.verdictToConnected.median() / f.reference.median() : 0;
}

void connectWithoutUdp(benchmark::State& state)
{
    netpeer::ignoreSigpipe();
    UdpBlockedNetwork network;
    if (!network.entered()) {
        state.SkipWithError(("UDP-blocked network: " + network.error()).c_str());
        return;
    }
    // Started from this thread, so inside the network: the engines' requests never reach it.
    stunpeer::StunResponder responder({"--primary", UdpBlockedNetwork::BLOCKED_HOST, "--alternate", "127.0.0.3"});
    tunnelpeer::TunnelServerProcess server(tunnelpeer::TunnelServerProcess::controlOptions(REALM));
    if (!responder.error().empty() || !server.error().empty()) {
        state.SkipWithError(("peers: " + responder.error() + " " + server.error()).c_str());
        return;
    }
    enginepeer::TunnelEngineSettings settings;
    settings.serverPort = server.tcpPort();
    settings.realm = REALM;
    settings.user = tunnelpeer::USER;
    settings.password = tunnelpeer::PASSWORD;
    plaintunnel::ReferenceRoad road;
    road.serverPort = server.tcpPort();
    std::mt19937 random(std::random_device{}());
    Figures figures;
    for (auto _ : state) {
        BlockedRun run;
        const bool answered =
            runInChildProcess([&] { return engineRunInChild(settings, responder.primary()); }, 3 * RUN_LIMIT_MS, run);
        const bool counts = answered && run.connectedMs != MISSING && run.verdictMs != MISSING;
        if (counts)
            keep(run, figures);
        if (const double referenceMs = plaintunnel::referenceConnectMs(road, random); referenceMs >= 0)
            figures.reference.add(referenceMs);
        state.SetIterationTime(counts ? (run.connectedMs - run.verdictMs) / 1000 : 0);
    }
    if (!responder.requests().empty())
        state.SkipWithError("a STUN request reached the blocked host: the road was not UDP-blocked");
    reportCounters(state, figures);
}

} // namespace

BENCHMARK(connectWithoutUdp)->UseManualTime()->Iterations(7)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
