#include "tunnel/ControlTunnelIsUp.h"

#include "tunnel/ControlTunnel.h"
#include "tunnel/ControlTunnelListener.h"

ControlTunnelIsUp::ControlTunnelIsUp(int milliseconds, ControlTunnelListener* listener, ControlTunnel* tunnel,
                                     std::function<void()> fired)
    : listener_(listener),
      tunnel_(tunnel),
      fired_(std::move(fired)),
      timer_(this, TimeValue::fromMsec(milliseconds), Timer::ONCE)
{
}

void ControlTunnelIsUp::onTimeout(const void*)
{
    fired_();
    // A tunnel that went down within the delay has told the listener so; the listener hears
    // "up" again with everybody when the tunnel is back.
    if (tunnel_->isConnected())
        listener_->tunnelIsUp(tunnel_);
}
