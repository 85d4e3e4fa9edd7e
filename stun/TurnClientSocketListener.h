#pragma once

#include "stun/StunFailureReason.h"

// The owner of a TURN relay socket: told once whether the relay came up, and later when an
// established relay is lost. Called on the reactor thread; the owner may kill() the socket
// inside either call. After kill() nothing more is reported.
class TurnClientSocketListener {
public:
    virtual ~TurnClientSocketListener() = default;
    virtual void onRelayEstablished() = 0;
    virtual void onRelayFailed(StunFailureReason reason) = 0;
};
