#pragma once

#include "sipstack/TransactionDestination.h"
#include "sipstack/TransportOutgoing.h"

namespace sipstack {

class SipMessage;

// Puts the bytes of a message on a transport; the transaction layer calls it on the stack thread.
class TransactionSender {
public:
    virtual ~TransactionSender() = default;

    // False when the message cannot be sent now; the transaction then ends with a 503 reaching
    // the transaction user. A failure found later goes to TransactionLayer::transportFailed.
    virtual bool send(const SipMessage& message, const TransactionDestination& destination) = 0;
    // The same for a message encoded before, so that an answer kept for retransmissions is kept
    // as its bytes alone.
    virtual bool sendEncoded(const TransportOutgoing& outgoing, const TransactionDestination& destination) = 0;
};

} // namespace sipstack
