#pragma once

#include "stun/TurnClientTransaction.h"

class TurnClientTransactionInitialAllocate;

// Gives the relay back: the Allocate once more, with LIFETIME 0.
class TurnClientTransactionClose : public TurnClientTransaction {
public:
    TurnClientTransactionClose(TurnClientTransactionListener* listener, TurnClientSocket& socket);

    bool start(const TurnClientTransactionInitialAllocate& allocate);

protected:
    void handleServerReply(ourstun::StunMessage& msg) override;
};
