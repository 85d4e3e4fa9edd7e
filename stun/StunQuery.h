#pragma once

#include "stun/DiscoveryQuery.h"
#include "stun/UdpNatType.h"

class StunResultListener;

// One registration for NAT-type results, owned by the client's list. Its time-out reports
// Unknown when no result came in time.
class StunQuery : public DiscoveryQuery<StunResultListener> {
public:
    StunQuery(StunClient& client, StunResultListener* listener, bool keep, unsigned long serial);

    // The listener may remove this query inside the call: nothing of it is touched after.
    void onResult(UdpNatType type);
    void onTimeout(const void* arg) override;
};
