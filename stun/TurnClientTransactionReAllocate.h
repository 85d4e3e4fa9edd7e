#pragma once

#include "stun/TurnClientTransaction.h"

#include <cstdint>

class TurnClientTransactionInitialAllocate;

// Keeps the allocation alive: three quarters into its lifetime it sends the Allocate's bytes
// again, unchanged, and waits for the next round once the server has answered.
class TurnClientTransactionReAllocate : public TurnClientTransaction {
public:
    TurnClientTransactionReAllocate(TurnClientTransactionListener* listener, TurnClientSocket& socket);

    // Takes over the successful Allocate and waits for the first refresh; false when the
    // lifetime leaves no time to wait (under 2 s) or a wait already runs.
    bool arm(const TurnClientTransactionInitialAllocate& allocate);
    std::uint64_t refreshInterval() const { return refreshSeconds_; }

protected:
    void handleServerReply(ourstun::StunMessage& msg) override;

private:
    bool waitForNextRefresh();

    std::uint64_t refreshSeconds_ = 0;
};
