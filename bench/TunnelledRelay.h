#pragma once

#include "OtherProcessMeasures.h"
#include "Relay.h"
#include "SystemMeasures.h"

#include "sip/peer/TwoEngineRoad.h"

#include <string>
#include <utility>
#include <vector>

namespace benchrelays {

// Calls carried through the tunnel: the caller's engine daemon ("one", the engine measured) takes
// the softphones' SIP over UDP and carries it through its control tunnel to the test service,
// whose registrar and router hand it to the callee's engine daemon ("two") through that one's
// control tunnel. Both engines run as a user runs them (default log level), signalling and media
// forced into the tunnel; the service pairs the calls' media legs.
class TunnelledRelay : public Relay {
public:
    // The users register with the service through the engines before the load: each (user,
    // port) of `callers` through engine one, the callee as "bob" through engine two.
    TunnelledRelay(int calleePort, const std::vector<std::pair<std::string, int>>& callers)
        : road_({}, tuning())
    {
        if (!road_.serviceReady || !road_.enginesStarted()) {
            error_ = "the test service or an engine did not start:\n" + road_.report();
            return;
        }
        servicePid_ = benchmeasures::childRunning("tunnel_server.py");
        for (const auto& [user, port] : callers)
            registerAt(user, port, road_.one->sipPort());
        registerAt("bob", calleePort, road_.two->sipPort());
    }

    const std::string& error() const { return error_; }
    int port() const override { return road_.one->sipPort(); }
    double cpuSeconds() const override { return engineCpuSeconds() + stackCpuSeconds(); }
    double stackCpuSeconds() const override
    {
        const pid_t engine = road_.one->pid();
        const pid_t stack = benchmeasures::threadNamed(engine, "sipstack");
        return stack > 0 ? benchmeasures::cpuSecondsOfThreadIn(engine, stack) : 0;
    }
    // The daemon's main thread is its engine thread.
    double engineCpuSeconds() const { return benchmeasures::cpuSecondsOfThreadIn(road_.one->pid(), road_.one->pid()); }
    // The Python test service: when it runs near one core, it is what limits the road.
    double serviceCpuSeconds() const
    {
        return servicePid_ > 0 ? benchmeasures::cpuSecondsOfProcessTree(servicePid_) : 0;
    }
    twoengine::TwoEngineRoad& road() { return road_; }

private:
    // As a user runs them, the measured engine on the default UDP port range (800 ports from
    // 44100: 400 calls' RTP and RTCP pairs) and the callee's engine on the 800 after it. The
    // peer tests' blocks of 64 ports would hold 32 calls, which a few hundred calls a second
    // outgrow while the ended ones' media tunnels close.
    static twoengine::DaemonTuning tuning()
    {
        twoengine::DaemonTuning tuning;
        tuning.logLevel = "";
        tuning.udpPortRangeStart = 44100;
        tuning.udpPortRangeSize = 800;
        return tuning;
    }

    void registerAt(const std::string& user, int contactPort, int enginePort)
    {
        const int status = road_.registrar.registerUser(user, "127.0.0.1", contactPort, enginePort);
        if (status != 200 && error_.empty())
            error_ = "the registration of " + user + " was answered " + std::to_string(status) + "\n" + road_.report();
    }

    twoengine::TwoEngineRoad road_;
    pid_t servicePid_ = -1;
    std::string error_;
};

} // namespace benchrelays
