#pragma once

#include "net/InetAddr.h"
#include "stun/TurnClientTransaction.h"

// Asks the server to relay to and from one peer without TURN framing. Repeated every second
// until the server answers it; tells no listener.
class TurnClientTransactionSAD : public TurnClientTransaction {
public:
    explicit TurnClientTransactionSAD(TurnClientSocket& socket);

    bool start(const InetAddr& destination);

protected:
    void handleServerReply(ourstun::StunMessage& msg) override;
};
