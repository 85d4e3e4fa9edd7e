#include "tunnel/ControlTunnelIsUp.h"

#include "tunnel/ControlTunnelListener.h"

namespace {
constexpr int MS_PER_SECOND = 1000;
constexpr int US_PER_MS = 1000;
} // namespace

ControlTunnelIsUp::ControlTunnelIsUp(int milliseconds, ControlTunnelListener* listener, ControlTunnel* tunnel,
                                     std::function<void()> fired)
    : listener_(listener),
      tunnel_(tunnel),
      fired_(std::move(fired)),
      timer_(this, milliseconds / MS_PER_SECOND, (milliseconds % MS_PER_SECOND) * US_PER_MS, Timer::ONCE)
{
}

void ControlTunnelIsUp::onTimeout(const void*)
{
    fired_();
    listener_->tunnelIsUp(tunnel_);
}
