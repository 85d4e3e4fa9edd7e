/*
 * Covers the time between the answer to an INVITE and its ACK. The ACK leads to Active, or to
 * OwnReinviting if the media path has moved meanwhile; a missing ACK or a fatal media failure
 * forces the call down to Idle, and a CANCEL leads to Cancelling.
 */
#include "sdk/core/CallEndReason.h"
#include "sip/call/CallStates.h"
#include "sipstack/SdpContents.h"
#include "sipstack/SipMessage.h"
#include "util/TLevel.h"

CallState* AnsweredCallState::ack(CallStateOwner* owner, sipstack::SipMessage* ack, bool fromClient)
{
    owner->stopAckTimer();
    owner->setInviteHandler(nullptr);
    // An ACK carries SDP when the INVITE had none and the offer came in the response. The side's
    // addresses are stored before the SDP is rewritten, so that they are the ones it was sent
    // with.
    if (sipstack::SdpContents* sdp = sdpOf(*ack)) {
        owner->processSdp(*sdp, false);
        storeSideAddresses(owner, *sdp, fromClient);
        rewriteForOtherSide(owner, sdp, fromClient);
    }
    owner->processCachedMessages();
    // Acts on what mediaChanged noted before the ACK. The note alone is not enough: the settings,
    // the changed addresses and the controlling role are checked at this point.
    if (owner->needToReInvite() && owner->settings().iceReInviteEnabled && owner->hasAnyMediaStreamChangedAddresses() &&
        owner->isControllingIce()) {
        owner->sendReInvite();
        return OwnReinviting;
    }
    return Active;
}

CallState* AnsweredCallState::ackTimerExpired(CallStateOwner* owner)
{
    trace(owner, TLevel::WARNING, "ackTimerExpired", "Timer expired, no ACK received. Forcing down call.");
    owner->deleteInviteHandler();
    return forceDown(owner, CallEndReason::NO_RESPONSE_TO_OK, false);
}

// A response arriving before the ACK is passed on without leaving this state or restarting the ACK
// timer. With direct media its SDP stays untouched.
CallState* AnsweredCallState::inviteResponse(CallStateOwner* owner, sipstack::SipMessage* response, bool fromClient)
{
    if (!owner->isUsingDirectMedia()) {
        if (sipstack::SdpContents* sdp = sdpOf(*response)) {
            rewriteForOtherSide(owner, sdp, !fromClient);
        }
    }
    owner->passOnResponse();
    return this;
}

CallState* AnsweredCallState::handleCancel(CallStateOwner* owner, sipstack::SipMessage*, bool)
{
    owner->prepareClose();
    // Bounds the stay in Cancelling with the ACK timer.
    owner->startAckTimer();
    return Cancelling;
}

CallState* AnsweredCallState::mediaChannelFailed(CallStateOwner* owner, bool fatal, CallEndReason* reason)
{
    return fatal ? forceDown(owner, reason, false) : this;
}

CallState* AnsweredCallState::forceDown(CallStateOwner* owner, CallEndReason* reason, bool immediate)
{
    owner->closeMedia(reason);
    owner->sendBye(true);
    owner->sendBye(false);
    endUnlessImmediate(owner, reason, immediate);
    return Idle;
}

CallState* AnsweredCallState::mediaChanged(CallStateOwner* owner)
{
    // No re-INVITE is sent while the first INVITE still lacks its ACK; the need is noted here and
    // ack() takes it up.
    if (owner->isControllingIce() && owner->areAllConnectivityChecksCompleted()) {
        owner->setNeedToReInvite();
    }
    return this;
}
