/*
 * Winds a call down while it waits for the answer to a BYE or for the ACK of a final INVITE
 * answer. Whichever of these comes, or the timer standing in for it, closes the call and returns
 * Idle. A challenged BYE and a provisional answer keep the state, and a new INVITE starts the call
 * again through Idle.
 */
#include "sdk/core/CallEndReason.h"
#include "sip/SipUtils.h"
#include "sip/call/CallStates.h"
#include "sipstack/SipMessage.h"
#include "util/TLevel.h"

CallState* EndingCallState::byeResponse(CallStateOwner* owner, CallEndReason* reason, sipstack::SipMessage* response)
{
    const int code = response->statusCode();
    // The BYE was challenged, so the call stays open for one with credentials; the timer ends it
    // if none comes.
    if (code == 401 || code == 407) {
        owner->startAuthenticatingTimer();
        return this;
    }
    // A provisional answer such as 100 ends nothing; a 200 or a 481 falls through and closes the
    // call.
    if (code < 200) {
        return this;
    }
    owner->closeMedia(reason);
    owner->disconnectUsers(CallEndReason::NORMAL);
    owner->callEnded(CallEndReason::NORMAL);
    return Idle;
}

CallState* EndingCallState::handleBye(CallStateOwner* owner, sipstack::SipMessage*)
{
    owner->stopAuthenticatingTimer();
    return this;
}

CallState* EndingCallState::authenticationTimerExpired(CallStateOwner* owner)
{
    owner->stopAuthenticatingTimer();
    trace(owner, TLevel::WARNING, "authenticationTimerExpired", "Got no new BYE after challenge, I close anyway");
    endCall(owner, CallEndReason::AUTHENTICATION_FAILURE);
    return Idle;
}

CallState* EndingCallState::ack(CallStateOwner* owner, sipstack::SipMessage*, bool)
{
    owner->stopAckTimer();
    // Let go, not deleted: BasicInviteTransaction::ack calls in here and goes on using itself
    // afterwards. On timer expiry the handler is deleted instead.
    owner->setInviteHandler(nullptr);
    endCall(owner, SipUtils::getCallEndReason(owner->getCurrentResponseCode()));
    return Idle;
}

CallState* EndingCallState::ackTimerExpired(CallStateOwner* owner)
{
    owner->deleteInviteHandler();
    endCall(owner, SipUtils::getCallEndReason(owner->getCurrentResponseCode()));
    return Idle;
}

CallState* EndingCallState::handleInvite(CallStateOwner* owner, sipstack::SipMessage* invite, bool fromClient,
                                         InviteHandler* handler)
{
    // Stopped first, so that a timer left from the old INVITE cannot end the call that starts
    // here.
    owner->stopAckTimer();
    owner->deleteInviteHandler();
    return Idle->handleInvite(owner, invite, fromClient, handler);
}

CallState* EndingCallState::forceDown(CallStateOwner* owner, CallEndReason* reason, bool immediate)
{
    owner->stopAckTimer();
    owner->deleteInviteHandler();
    owner->closeMedia(reason);
    endUnlessImmediate(owner, reason, immediate);
    return Idle;
}
