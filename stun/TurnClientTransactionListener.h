#pragma once

#include "stun/StunFailureReason.h"

// Receives the outcome of one TURN request: answered as hoped, or failed with the reason.
// Called on the reactor thread, from a timer or from the socket's input; the receiver may end
// the socket that owns the transaction inside either call.
class TurnClientTransactionListener {
public:
    virtual ~TurnClientTransactionListener() = default;
    virtual void onSuccess() = 0;
    virtual void onError(StunFailureReason reason) = 0;
};
