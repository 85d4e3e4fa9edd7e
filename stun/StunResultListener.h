#pragma once

#include "stun/UdpNatType.h"

// Receives the NAT types that discovery reports, on the engine thread. The listener may remove
// its own registration from inside the call.
class StunResultListener {
public:
    virtual ~StunResultListener() = default;
    virtual void stunResultObtained(UdpNatType type) = 0;
};
