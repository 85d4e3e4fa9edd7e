#pragma once

#include "stun/StunDiscoveryState.h"

// Test II without a NAT: whether an answer from the other address and port gets through.
class StunDiscoveryStateTest2Open : public StunDiscoveryState {
public:
    constexpr StunDiscoveryStateTest2Open() : StunDiscoveryState(TEST2_OPEN, "StunDiscovery-Test2-Open") {}

    const StunDiscoveryState& timeout(StunDiscoveryStateOwner& owner, unsigned timeouts) const override;
    const StunDiscoveryState& response(StunDiscoveryStateOwner& owner, ourstun::StunMessage* msg,
                                       unsigned timeouts) const override;
    const StunDiscoveryState& socketError(StunDiscoveryStateOwner& owner, std::string& text) const override;
    const StunDiscoveryState& errorSending(StunDiscoveryStateOwner& owner, QoxIcmpError error,
                                           std::string& text) const override;
};
