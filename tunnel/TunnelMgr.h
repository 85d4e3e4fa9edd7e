#pragma once

#include "stun/StunResultListener.h"

#include <memory>
#include <string>
#include <vector>

class ControlTunnel;
class ControlTunnelImpl;
class ControlTunnelInfo;
class ControlTunnelListener;
class TunnelConfigListener;

// The engine's keeper of everything tunnelled: opens the one control tunnel on demand for its
// listeners, closes it when the last one leaves or when UDP turns out to work, and reconnects it
// when a tunnel setting changes. Made, started, stopped and deleted by the engine's top object;
// reached through Subsystems::getTunnelMgr(). Engine thread only.
class TunnelMgr : public StunResultListener {
public:
    TunnelMgr();
    ~TunnelMgr() override;
    TunnelMgr(const TunnelMgr&) = delete;
    TunnelMgr& operator=(const TunnelMgr&) = delete;

    void start();
    void stop();

    // Adds the listener (again, when it is there already) and opens the tunnel for the first
    // one. A listener that arrives while the tunnel is up hears tunnelIsUp 5 ms later, from the
    // reactor. Null for a null listener.
    ControlTunnel* getControlTunnel(ControlTunnelListener* listener);
    // Removes one entry of the listener; the last one to leave closes the tunnel.
    void removeTunnelListener(ControlTunnelListener* listener);
    std::vector<ControlTunnelListener*> getTunnelListeners() const;
    // Null without a control tunnel.
    ControlTunnelInfo* getTunnelInfo();
    void reconnectControlTunnel();
    // Closes the tunnel when nobody listens.
    void disableControlTunnel();

    void stunResultObtained(UdpNatType type) override;

    static const char* const CLASSNAME;
};
