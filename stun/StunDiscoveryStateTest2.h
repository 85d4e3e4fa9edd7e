#pragma once

#include "stun/StunDiscoveryState.h"

// Test II behind a NAT: an answer from the other address and port means a full-cone NAT;
// without one, Test I towards the changed address tells the kinds of NAT apart.
class StunDiscoveryStateTest2 : public StunDiscoveryState {
public:
    constexpr StunDiscoveryStateTest2() : StunDiscoveryState(TEST2, "StunDiscovery-Test2") {}

    const StunDiscoveryState& timeout(StunDiscoveryStateOwner& owner, unsigned timeouts) const override;
    const StunDiscoveryState& response(StunDiscoveryStateOwner& owner, ourstun::StunMessage* msg,
                                       unsigned timeouts) const override;
    const StunDiscoveryState& socketError(StunDiscoveryStateOwner& owner, std::string& text) const override;
    const StunDiscoveryState& errorSending(StunDiscoveryStateOwner& owner, QoxIcmpError error,
                                           std::string& text) const override;

private:
    static const StunDiscoveryState& testChangedServer(StunDiscoveryStateOwner& owner);
};
