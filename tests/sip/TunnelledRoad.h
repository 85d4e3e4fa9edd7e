#pragma once

#include "sip/ProxyRoad.h"
#include "support/ReactorLoop.h"

#include <memory>
#include <string>

namespace siptest {

// A started road whose proxy holds a fake control tunnel to the server peer. The proxy stops
// before the tunnel goes.
class TunnelledRoad {
public:
    TunnelledRoad()
    {
        road.start();
        road.proxy->tunnelIsUp(&tunnel);
    }
    ~TunnelledRoad() { road.proxy->stop(); }

    // The count-th message the proxy sent through the tunnel, once it is there.
    std::unique_ptr<sipstack::SipMessage> sentThroughTunnel(std::size_t count)
    {
        if (!testsupport::runUntil(road.engine.reactor, [&] { return tunnel.sent.size() >= count; })) {
            return nullptr;
        }
        return sipstack::SipMessage::make(tunnel.sent[count - 1].text);
    }
    std::unique_ptr<sipstack::SipMessage> finalAtPhone()
    {
        int tryings = 0;
        return road.phone.receiveSkippingTrying(road.engine.reactor, tryings);
    }

    ProxyRoad road;
    FakeControlTunnel tunnel{"127.0.0.1:" + std::to_string(road.server.port())};
};

} // namespace siptest
