/*
 * Sends one peer address to the TURN server in a request that repeats until a reply comes; the
 * listener is null, so the outcome reaches nobody but the trace.
 */
#include "stun/TurnClientTransactionSAD.h"

#include "stun/StunUtils.h"
#include "stun/TurnClientSocket.h"
#include "util/TraceFunctor.h"

namespace {
const char* const CLASSNAME = "TurnClientTransactionSAD";

const TurnClientTransaction::Schedule SAD_SCHEDULE{{1000}, true};
} // namespace

TurnClientTransactionSAD::TurnClientTransactionSAD(TurnClientSocket& socket)
    : TurnClientTransaction(nullptr, socket, SAD_SCHEDULE)
{
    request_.header.type = ourstun::SetActiveDestinationRequestMsg;
}

bool TurnClientTransactionSAD::start(const InetAddr& destination)
{
    request_.hasRemoteAddress = true;
    request_.remoteAddress.address = StunUtils::mapToStunAddress(destination);
    return TurnClientTransaction::start();
}

void TurnClientTransactionSAD::handleServerReply(ourstun::StunMessage& msg)
{
    if (msg.header.type != ourstun::SetActiveDestinationResponseMsg)
        VDC_TRACE(TGroup::STUN, TLevel::DEBUG, "handleServerReply", socket().logId(), "SAD failed");
    // Runs for a refusal as well as for a success, so a server that says no is not asked again
    // every second.
    stop();
}
