#pragma once

#include "util/TimeoutListener.h"
#include "util/Timer.h"

#include <functional>

class ControlTunnel;
class ControlTunnelListener;

// Tells one listener, a few milliseconds later and from the reactor, that the control tunnel
// it asked for is up already. Owned by the tunnel manager, which cancels it when the listener
// leaves or the tunnel goes; deleted by the manager, never inside its own call.
class ControlTunnelIsUp : private TimeoutListener {
public:
    // `fired` runs before the listener is called, so the owner can plan the notice's deletion.
    ControlTunnelIsUp(int milliseconds, ControlTunnelListener* listener, ControlTunnel* tunnel,
                      std::function<void()> fired);
    ~ControlTunnelIsUp() override = default;
    ControlTunnelIsUp(const ControlTunnelIsUp&) = delete;
    ControlTunnelIsUp& operator=(const ControlTunnelIsUp&) = delete;
    void cancel() { timer_.cancel(); }
    bool pending() const { return timer_.isActive(); }
    ControlTunnelListener* listener() const { return listener_; }

private:
    void onTimeout(const void* arg) override;
    ControlTunnelListener* listener_;
    ControlTunnel* tunnel_;
    std::function<void()> fired_;
    Timer timer_;
};
