#include "sdk/core/CallEndReason.h"
#include "sip/call/CallStates.h"
#include "sipstack/SipMessage.h"

CallState* CancellingCallState::inviteResponse(CallStateOwner* owner, sipstack::SipMessage* response, bool)
{
    owner->stopAckTimer();
    const int code = response->statusCode();
    if (code <= 198) {
        return this;
    }
    if (code < 400) {
        // The callee answered before our CANCEL reached it: hang it up, tell the caller it was cancelled.
        traceSevere(owner, "inviteResponse", "Got 200 OK even I sent Cancel!");
        owner->callAccepted(*response);
        owner->sendBye(false);
        // The 487 ended the caller's transaction: the acceptance must not follow it, or a caller
        // whose road keeps no transaction of its own would set up a dialog already hung up here.
        owner->reject(487);
    } else {
        owner->passOnResponse();
    }
    owner->startAckTimer();
    return Ending;
}

CallState* CancellingCallState::ackTimerExpired(CallStateOwner* owner)
{
    traceSevere(owner, "ackTimerExpired", "CANCEL timer expired; closing call!");
    endCall(owner, CallEndReason::CALLER_CANCELLED);
    return Idle;
}

CallState* CancellingCallState::forceDown(CallStateOwner*, CallEndReason*, bool)
{
    return this;
}
