/*
 * Gives a relay back by repeating its Allocate with a lifetime of zero, and reports when the
 * server has answered or the long schedule is spent.
 */
#include "stun/TurnClientTransactionClose.h"

#include "stun/TurnClientTransactionInitialAllocate.h"

TurnClientTransactionClose::TurnClientTransactionClose(TurnClientTransactionListener* listener,
                                                       TurnClientSocket& socket)
    : TurnClientTransaction(listener, socket, LONG_SCHEDULE)
{
}

bool TurnClientTransactionClose::start(const TurnClientTransactionInitialAllocate& allocate)
{
    // Copies the header too, so the close goes out under the Allocate's transaction id instead of
    // its own.
    request_ = allocate.request();
    request_.hasLifeTime = true;
    request_.lifeTime = 0;
    return TurnClientTransaction::start();
}

void TurnClientTransactionClose::handleServerReply(ourstun::StunMessage& msg)
{
    // Stopped before reporting, because either report lets the closing socket release itself.
    stop();
    if (msg.header.type == ourstun::AllocateResponseMsg)
        reportSuccess();
    else
        reportError(STUN_UNEXPECTED_REPLY);
}
