#pragma once

#include "stun/StunDiscoveryState.h"

// Test III: an answer from the other port tells an address-restricted NAT from a
// port-restricted one.
class StunDiscoveryStateTest3 : public StunDiscoveryState {
public:
    constexpr StunDiscoveryStateTest3() : StunDiscoveryState(TEST3, "StunDiscovery-Test3") {}

    const StunDiscoveryState& timeout(StunDiscoveryStateOwner& owner, unsigned timeouts) const override;
    const StunDiscoveryState& response(StunDiscoveryStateOwner& owner, ourstun::StunMessage* msg,
                                       unsigned timeouts) const override;
    const StunDiscoveryState& socketError(StunDiscoveryStateOwner& owner, std::string& text) const override;
    const StunDiscoveryState& errorSending(StunDiscoveryStateOwner& owner, QoxIcmpError error,
                                           std::string& text) const override;
};
