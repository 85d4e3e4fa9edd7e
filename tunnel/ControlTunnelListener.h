#pragma once

class ConnectError;
class ControlTunnel;

// Wants the control tunnel (TunnelMgr::getControlTunnel) and hears when it comes up or goes
// down, on the engine thread. A listener may leave (ControlTunnel::removeListener) from inside
// either call; the tunnel stays valid until the call returns.
class ControlTunnelListener {
public:
    virtual ~ControlTunnelListener() = default;
    virtual void tunnelIsUp(ControlTunnel* tunnel) = 0;
    virtual void tunnelIsDown(ControlTunnel* tunnel, ConnectError* error) = 0;
};
