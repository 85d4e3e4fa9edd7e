#pragma once

#include <memory>

namespace sipstack {

class SipMessage;

// Receives every message the transaction layer passes up, on the stack thread. The stack
// forwards them to its transaction user's queue.
class TransactionLayerUser {
public:
    virtual ~TransactionLayerUser() = default;

    // absorbedAck: the ACK of a failure answer, already taken by its server transaction; the
    // call state waits for it all the same.
    virtual void onMessage(std::unique_ptr<SipMessage> message, bool absorbedAck) = 0;
};

} // namespace sipstack
