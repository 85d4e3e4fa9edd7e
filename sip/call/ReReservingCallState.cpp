/*
 * Holds a re-INVITE back until the media it asks for are reserved, then rewrites its SDP and
 * passes it on to ReProceeding. Since the far side has not seen it yet, a failure here needs a
 * rejection to the sender but no CANCEL. The call it belongs to goes on meanwhile.
 */
#include "sip/call/CallStates.h"
#include "sip/call/NotWhileReInvitingException.h"
#include "sipstack/SdpContents.h"

CallState* ReReservingCallState::handleInvite(CallStateOwner* owner, sipstack::SipMessage* reinvite, bool fromClient,
                                              InviteHandler* handler)
{
    return refuseSecondReInvite(owner, *reinvite, fromClient, handler,
                                "Crossing Re-Invites: sending 491 in " + getName());
}

CallState* ReReservingCallState::mediaReserved(CallStateOwner* owner)
{
    // Runs again on later events, so it checks both conditions itself; mediaChanged relies on that
    // when it calls in.
    if (!owner->isConnected() || !owner->isAllMediaReserved()) {
        return this;
    }
    const bool fromClient = owner->wasLastInviteFromClient();
    // A re-INVITE without SDP has nothing to rewrite and passes on as it came.
    if (sipstack::SdpContents* sdp = owner->getLastSdp()) {
        storeSideAddresses(owner, *sdp, fromClient);
        rewriteForOtherSide(owner, sdp, fromClient);
    }
    owner->passOnInvite();
    return ReProceeding;
}

CallState* ReReservingCallState::mediaChanged(CallStateOwner* owner)
{
    // An ICE re-INVITE of the controlling far side goes on once our checks have completed.
    if (!owner->isControllingIce() && owner->areAllConnectivityChecksCompleted()) {
        return mediaReserved(owner);
    }
    return this;
}

CallState* ReReservingCallState::mediaChannelFailed(CallStateOwner* owner, bool, CallEndReason* reason)
{
    // Even a fatal failure ends just the re-INVITE, and the call returns to Active.
    owner->reject(mediaFailureCode(reason));
    owner->deleteInviteHandler();
    return Active;
}

CallState* ReReservingCallState::handleInfo(CallStateOwner*, sipstack::SipMessage*, bool)
{
    // An INFO is refused by exception while the re-INVITE is held back.
    throw NotWhileReInvitingException();
}

CallState* ReReservingCallState::handleCancel(CallStateOwner*, sipstack::SipMessage*, bool)
{
    return this;
}

CallState* ReReservingCallState::forceDown(CallStateOwner* owner, CallEndReason* reason, bool immediate)
{
    // The held re-INVITE is answered before the BYEs end the dialog it belongs to.
    owner->reject(491);
    owner->sendBye(true);
    owner->sendBye(false);
    owner->deleteInviteHandler();
    owner->closeMedia(reason);
    endUnlessImmediate(owner, reason, immediate);
    return Idle;
}
