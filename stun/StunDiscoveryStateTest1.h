#pragma once

#include "stun/StunDiscoveryState.h"

// Test I: a plain Binding Request to the primary server; its mapped address tells whether a
// NAT is in between. A silent server hands over to the next one.
class StunDiscoveryStateTest1 : public StunDiscoveryState {
public:
    constexpr StunDiscoveryStateTest1() : StunDiscoveryState(TEST1, "StunDiscovery-Test1") {}

    const StunDiscoveryState& timeout(StunDiscoveryStateOwner& owner, unsigned timeouts) const override;
    const StunDiscoveryState& response(StunDiscoveryStateOwner& owner, ourstun::StunMessage* msg,
                                       unsigned timeouts) const override;
    const StunDiscoveryState& socketError(StunDiscoveryStateOwner& owner, std::string& text) const override;
    const StunDiscoveryState& errorSending(StunDiscoveryStateOwner& owner, QoxIcmpError error,
                                           std::string& text) const override;

private:
    // Starts Test I again towards the next usable server; false when there is none.
    bool tryNextServer(StunDiscoveryStateOwner& owner) const;
};
