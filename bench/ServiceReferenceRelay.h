#pragma once

#include "OtherProcessMeasures.h"
#include "Relay.h"
#include "ServiceGateway.h"
#include "SystemMeasures.h"

#include "sip/peer/TwoEngineRoad.h"
#include "tunnel/base/peer/TunnelServerProcess.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace benchrelays {

// The reference of the tunnelled road: the same test service, its registrar and router set up as
// for the engines, reached without an engine through plain gateways (ServiceGateway.h) that only
// put the softphones' SIP into control frames and take it out again: what the service itself
// carries. The callers share one gateway, logged in as the first of them; the callee "bob" has
// its own.
class ServiceReferenceRelay : public Relay {
public:
    ServiceReferenceRelay(int calleePort, const std::vector<std::pair<std::string, int>>& callers)
        : service_(tunnelpeer::TunnelServerProcess::controlOptions(twoengine::REALM))
    {
        netpeer::ignoreSigpipe();
        if (!service_.error().empty() || !service_.command("sip service") ||
            !service_.setConfigField(1, twoengine::SERVICE_SIP_ADDRESS) ||
            !service_.command(std::string("sip router ") + twoengine::SERVICE_SIP_ADDRESS) || callers.empty()) {
            error_ = "the test service did not start: " + service_.error();
            return;
        }
        servicePid_ = benchmeasures::childRunning("tunnel_server.py");
        callee_ = std::make_unique<ServiceGateway>(service_.tcpPort(), "bob", "", calleePort);
        callers_ =
            std::make_unique<ServiceGateway>(service_.tcpPort(), callers[0].first, callers[0].first, callers[0].second);
        error_ = callee_->error() + callers_->error();
    }

    const std::string& error() const { return error_; }
    int port() const override { return callers_->port(); }
    // No engine on this road.
    double cpuSeconds() const override { return 0; }
    double serviceCpuSeconds() const
    {
        return servicePid_ > 0 ? benchmeasures::cpuSecondsOfProcessTree(servicePid_) : 0;
    }

private:
    tunnelpeer::TunnelServerProcess service_;
    pid_t servicePid_ = -1;
    std::unique_ptr<ServiceGateway> callee_;
    std::unique_ptr<ServiceGateway> callers_;
    std::string error_;
};

} // namespace benchrelays
