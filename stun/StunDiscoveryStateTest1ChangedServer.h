/*
 * Declares the state between Test II and Test III, entered when Test II gets no answer or cannot
 * send. The one way onward is an answer with the same mapped address; the other outcomes that end
 * the test report SymmetricNat.
 */
#pragma once

#include "stun/StunDiscoveryState.h"

// Test I towards the server's other address: another mapped address means a symmetric NAT.
class StunDiscoveryStateTest1ChangedServer : public StunDiscoveryState {
public:
    constexpr StunDiscoveryStateTest1ChangedServer()
        : StunDiscoveryState(TEST1_CHANGED_SERVER, "StunDiscovery-Test1ChangedServer")
    {
    }

    const StunDiscoveryState& timeout(StunDiscoveryStateOwner& owner, unsigned timeouts) const override;
    const StunDiscoveryState& response(StunDiscoveryStateOwner& owner, ourstun::StunMessage* msg,
                                       unsigned timeouts) const override;
    const StunDiscoveryState& socketError(StunDiscoveryStateOwner& owner, std::string& text) const override;
    const StunDiscoveryState& errorSending(StunDiscoveryStateOwner& owner, QoxIcmpError error,
                                           std::string& text) const override;
};
