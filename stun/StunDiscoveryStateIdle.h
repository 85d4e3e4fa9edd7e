#pragma once

#include "stun/StunDiscoveryState.h"

// No test runs; discover starts Test I towards the primary server.
class StunDiscoveryStateIdle : public StunDiscoveryState {
public:
    constexpr StunDiscoveryStateIdle() : StunDiscoveryState(IDLE, "StunDiscovery-Idle") {}

    const StunDiscoveryState& discover(StunDiscoveryStateOwner& owner) const override;
    const StunDiscoveryState& socketError(StunDiscoveryStateOwner& owner, std::string& text) const override;
};
