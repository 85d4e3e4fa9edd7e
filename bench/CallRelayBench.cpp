// INVITE-200-ACK-BYE calls without media, carried by the engine's SIP proxy with direct media: a
// sipp caller, registered with the proxy, calls a sipp callee (the proxy's SIP server) over UDP on
// loopback at a fixed rate for a few seconds. In the same run and with the same traffic: (a) the
// sipp caller calling the callee directly, and (b) a stateful proxy from Debian's packages as the
// reference (kamailio, one worker, record-routing every call and relaying it with t_relay).
//
// The engine's proxy runs twice: in this process with no logger (`in-proc`, the users registered
// in its table directly), and as a user runs it, the `vdclient` daemon at its default log level
// with its log file, the caller and the probe registered through it with the callee (which
// grants REGISTERs too); its CPU time is the whole process's.
//
// Per road: "successful", "failed" and "unfinished" are sipp's calls (none failed or unfinished
// is the pass mark); "tx_per_s" the successful calls over sipp's sending span; "cpu_us_per_tx"
// the CPU time of the engine and SIP stack threads (the reference: all its processes) per
// successful call, "stack_cpu_us_per_tx" the stack thread's share; "in_errors" the datagrams the
// system dropped on receipt during the run (Udp InErrors of /proc/net/snmp, every socket of the
// machine), "rcvbuf_drops" those of them for lack of receive buffer; "load_avg" the machine's
// load average at the run's end; "median_ms" and "p99_ms" the
// set-up times (INVITE sent to 200 received at the caller) of a probe that makes one call at a
// time beside the load on the same road (its calls' share of the relay's CPU time is not counted). main prints each road per rate with the set-up time it
// adds over the direct road (goal: 2,000 calls per second with none failed, CPU per call no more
// than the reference's, 1 ms added set-up median at most).
//
// Then, at the rates the Python test service carries, the same calls tunnelled: through two
// engine daemons and the test service, the caller's engine measured ("engine_cpu_us_per_tx" its
// engine thread's share), and the service reached through plain gateways without engines as that
// road's reference; "service_cpu_pct" is the test service's CPU in % of a core over the run.

#include "sip/CProxyImpl.h"
#include "sip/ProxyEngine.h"
#include "sipstack/NameAddr.h"
#include "sipstack/peer/SippProcess.h"

#include "CallProbe.h"
#include "EngineRelay.h"
#include "KamailioRelay.h"
#include "Relay.h"
#include "ServiceReferenceRelay.h"
#include "SippRoads.h"
#include "SystemMeasures.h"
#include "TunnelledRelay.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace {

using benchmeasures::loadAverage;
using benchmeasures::systemReceiveBufferErrors;
using benchmeasures::systemUdpInErrors;
using benchrelays::EngineRelay;
using benchrelays::KamailioRelay;
using benchrelays::Relay;
using benchrelays::ServiceReferenceRelay;
using benchrelays::TunnelledRelay;
using benchroads::Outcome;
using benchroads::Road;
using Clock = std::chrono::steady_clock;
using sippeer::SippProcess;

constexpr int secondsPerRate = 3;
constexpr int sippOwnSlackS = 17;

SippProcess::Options calleeOptions()
{
    return benchroads::sippServerOptions(VDC_SOURCE_DIR "/bench/uas-register-or-call.xml",
                                         std::chrono::seconds(secondsPerRate + sippOwnSlackS + 20));
}
SippProcess::Options callerOptions(int rate)
{
    SippProcess::Options options;
    options.scenario = VDC_SOURCE_DIR "/bench/uac-call-setup.xml";
    // Known before the proxy starts: the caller is registered there under this address.
    options.port = siptest::ProxyEngine::freePort();
    options.rate = rate;
    options.calls = rate * secondsPerRate;
    options.lingerMs = 0;
    options.traceMessages = false;
    options.extraArguments = {"-s",  "bob", "-timeout", std::to_string(secondsPerRate + sippOwnSlackS) + "s",
                              "-fd", "1"};
    options.timeLimit = std::chrono::seconds(secondsPerRate + sippOwnSlackS + 10);
    return options;
}

// Calls exist only for users registered with the proxy: the caller and the probe, each under the
// address it calls from, with direct media.
EngineRelay::Setup registeredCallers(int callerPort, int probePort)
{
    EngineRelay::Setup setup;
    setup.configure = [](siptest::ProxyEngine& engine) {
        (void)engine.config.enableStunMedia(false);
        (void)engine.config.enableTurnMedia(false);
        (void)engine.config.setIceEnabled(false);
    };
    setup.started = [callerPort, probePort](CProxyImpl& proxy) {
        const std::pair<std::string, int> users[] = {{"sipp", callerPort}, {CallProbe::user(), probePort}};
        for (const auto& [user, port] : users) {
            const std::string contact = "<sip:" + user + "@127.0.0.1:" + std::to_string(port) + ">";
            (void)proxy.getRegistrations().create(user + "@127.0.0.1", sipstack::NameAddr(contact), 3600, false, false);
        }
    };
    return setup;
}

// Dialog requests follow the route the INVITE recorded; a new call is recorded and relayed.
KamailioRelay::Script recordRouting()
{
    return {{"rr.so"},
            "  if (loose_route()) { t_relay(); exit; }\n"
            "  record_route();\n"
            "  t_relay_to_udp(\"127.0.0.1\", \"$server\");\n"};
}

double loadShareOf(long loadCalls, long probeCalls)
{
    return loadCalls > 0 ? static_cast<double>(loadCalls) / static_cast<double>(loadCalls + probeCalls) : 1.0;
}

void runLoad(SippProcess::Options options, int port, CallProbe& probe, const Relay* relay, Outcome& outcome)
{
    options.remotePort = port;
    outcome.calls = options.calls;
    const int rate = options.rate;
    SippProcess caller(options);
    const long errorsBefore = systemReceiveBufferErrors();
    const long inErrorsBefore = systemUdpInErrors();
    const double cpuBefore = relay != nullptr ? relay->cpuSeconds() : 0;
    const double stackCpuBefore = relay != nullptr ? relay->stackCpuSeconds() : 0;
    probe.start(port);
    const Clock::time_point began = Clock::now();
    outcome.sipp = caller.run();
    // sipp's sending span: the calls at the rate, or less when it ended sooner.
    outcome.seconds = std::min(std::chrono::duration<double>(Clock::now() - began).count(),
                               static_cast<double>(outcome.calls) / rate);
    probe.stop();
    // The relay carried the probe's calls too: the load's share of its CPU time is counted.
    const double loadShare = loadShareOf(outcome.sipp.successful, probe.completedCalls());
    outcome.cpuSeconds = relay != nullptr ? (relay->cpuSeconds() - cpuBefore) * loadShare : 0;
    outcome.stackCpuSeconds = relay != nullptr ? (relay->stackCpuSeconds() - stackCpuBefore) * loadShare : 0;
    outcome.receiveBufferErrors = systemReceiveBufferErrors() - errorsBefore;
    outcome.inErrors = systemUdpInErrors() - inErrorsBefore;
    outcome.loadAverage = loadAverage();
    outcome.medianMs = probe.percentileMs(0.5);
    outcome.p99Ms = probe.percentileMs(0.99);
    if (outcome.sipp.successful < 0) {
        outcome.error = caller.error().empty() ? caller.report() : caller.error();
    }
}

Outcome runRoad(Road road, int rate)
{
    const SippProcess::Options caller = callerOptions(rate);
    CallProbe probe;
    return benchroads::runOnRoad(road, calleeOptions(),
                                 {registeredCallers(caller.port, probe.ownPort()),
                                  recordRouting(),
                                  {{"sipp", caller.port}, {CallProbe::user(), probe.ownPort()}}},
                                 [&caller, &probe](int port, const Relay* relay, Outcome& outcome) {
                                     runLoad(caller, port, probe, relay, outcome);
                                 });
}

// The engine thread's CPU time where an engine carries the calls; none on the reference road.
std::optional<double> engineThreadCpuSeconds(const TunnelledRelay& relay)
{
    return relay.engineCpuSeconds();
}
std::optional<double> engineThreadCpuSeconds(const ServiceReferenceRelay& /*relay*/)
{
    return std::nullopt;
}

// The load through the test service: through two engines, the caller's engine measured
// (TunnelledRelay), or through plain gateways as the reference (ServiceReferenceRelay). The probe
// calls the same way; the service's CPU is taken over the whole run, draining included.
template <class ServiceRelay>
Outcome runServiceRoad(int rate)
{
    const SippProcess::Options caller = callerOptions(rate);
    CallProbe probe;
    return benchroads::withSippServer(calleeOptions(), [&caller, &probe](int calleePort, Outcome& outcome) {
        ServiceRelay relay(calleePort, {{"sipp", caller.port}, {CallProbe::user(), probe.ownPort()}});
        if (!relay.error().empty()) {
            outcome.error = relay.error();
            return;
        }
        const double serviceBefore = relay.serviceCpuSeconds();
        const std::optional<double> engineBefore = engineThreadCpuSeconds(relay);
        const Clock::time_point began = Clock::now();
        runLoad(caller, relay.port(), probe, &relay, outcome);
        const double wall = std::chrono::duration<double>(Clock::now() - began).count();
        outcome.servicePercent = wall > 0 ? 100 * (relay.serviceCpuSeconds() - serviceBefore) / wall : 0;
        if (engineBefore) {
            outcome.engineCpuSeconds = (*engineThreadCpuSeconds(relay) - *engineBefore) *
                                       loadShareOf(outcome.sipp.successful, probe.completedCalls());
        }
    });
}

// The tunnelled roads, named as the engine's and the reference's: sipp calling sipp directly,
// through two engines and the test service, through the test service alone.
Outcome runTunnelledRoad(Road road, int rate)
{
    if (road == Road::Direct) {
        return runRoad(road, rate);
    }
    return road == Road::Engine ? runServiceRoad<TunnelledRelay>(rate) : runServiceRoad<ServiceReferenceRelay>(rate);
}

} // namespace

int main(int argc, char** argv)
{
    const benchroads::Roads relayed{.direct = "BM_SippCallsSipp",
                                    .engine = "BM_EngineCalls",
                                    .reference = "BM_ReferenceCalls",
                                    .transaction = "call",
                                    .perSecond = "calls/s",
                                    .latencyProbe = "set-up",
                                    .engineLabel = "in-proc",
                                    .daemon = "BM_DaemonCalls"};
    benchroads::Roads tunnelled = relayed;
    // Its direct road is the same sipp to sipp, named apart so that its runs do not replace the
    // first set's in the report.
    tunnelled.direct = "BM_SippCallsSippBesideTunnels";
    tunnelled.engine = "BM_TunnelledCalls";
    tunnelled.daemon = nullptr;
    tunnelled.reference = "BM_ServiceReferenceCalls";
    tunnelled.engineLabel = "tunnelled";
    tunnelled.referenceLabel = "service";
    tunnelled.heading = "tunnelled, ";
    // The Python test service carries a few hundred calls a second at most.
    return benchroads::runRoadSets(
        argc, argv,
        {{relayed, runRoad, {500, 1000, 2000, 3000}}, {tunnelled, runTunnelledRoad, {50, 100, 200, 300, 400, 600}}});
}
