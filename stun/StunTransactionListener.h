#pragma once

#include "stun/StunFailureReason.h"

#include <string>

class InetAddr;

// Receives the one outcome of a probe, on the reactor thread. The call is the transaction's
// last use of itself: the listener forgets its pointer there. It may delete the agent that
// sent the probe inside either call, except when the agent itself is closing (reason 0).
class StunTransactionListener {
public:
    virtual ~StunTransactionListener() = default;
    // reason: 700 no answer, 400 the request could not be encoded, 500 an answer without a
    // mapped address, 0 the agent closed, else the error code the far end answered.
    virtual void probeFailed(StunFailureReason reason, const std::string& text) = 0;
    virtual void probeSucceeded(const std::string& user, const InetAddr& mappedAddress) = 0;
};
