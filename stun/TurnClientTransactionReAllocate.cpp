/*
 * Runs a self-repeating refresh: arm() derives the wait from the granted lifetime, and an Allocate
 * response in handleServerReply() starts the next wait of the same length.
 */
#include "stun/TurnClientTransactionReAllocate.h"

#include "stun/TurnClientTransactionInitialAllocate.h"

TurnClientTransactionReAllocate::TurnClientTransactionReAllocate(TurnClientTransactionListener* listener,
                                                                 TurnClientSocket& socket)
    : TurnClientTransaction(listener, socket, LONG_SCHEDULE)
{
}

bool TurnClientTransactionReAllocate::arm(const TurnClientTransactionInitialAllocate& allocate)
{
    sendSameBytesAs(allocate);
    // Widening to 64 bits first keeps the product from overflowing; 600 s gives 450, and 1 s gives
    // 0.
    refreshSeconds_ = std::uint64_t{allocate.lifetime()} * 3 / 4;
    return waitForNextRefresh();
}

bool TurnClientTransactionReAllocate::waitForNextRefresh()
{
    if (refreshSeconds_ == 0 || isRunning())
        return false;
    armTimer(refreshSeconds_ * 1000);
    restartSchedule();
    return true;
}

void TurnClientTransactionReAllocate::handleServerReply(ourstun::StunMessage& msg)
{
    // Must come first, since waitForNextRefresh() refuses while the transaction is running.
    stop();
    if (msg.header.type == ourstun::AllocateResponseMsg) {
        waitForNextRefresh();
        return;
    }
    reportError(STUN_UNEXPECTED_REPLY);
}
