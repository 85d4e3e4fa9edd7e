/*
 * Handles a call in progress: re-INVITEs from either side, changes of the media path and forced
 * ends. Each handler returns the state to go on with, which is this object when nothing changes. A
 * re-INVITE is recorded on the owner first and then either passed on, leading to ReProceeding, or
 * held in ReReserving until the media is ready.
 */
#include "sip/SipUtils.h"
#include "sip/call/CallStates.h"
#include "sipstack/SdpContents.h"
#include "sipstack/SipMessage.h"
#include "util/TLevel.h"

CallState* ActiveCallState::handleInvite(CallStateOwner* owner, sipstack::SipMessage* reinvite, bool fromClient,
                                         InviteHandler* handler)
{
    owner->setInviteHandler(handler);
    // The first argument tells whether the caller sent this re-INVITE. It is true for a local
    // caller with fromClient true, and also for a remote caller with fromClient false.
    owner->setLastInviteCSeq(owner->isLocalUserCaller() == fromClient, static_cast<unsigned>(reinvite->cseqSequence()));
    owner->setLastInviteFromClient(fromClient);
    if (!acceptsDirectMediaReInvite(owner, *reinvite, fromClient, handler)) {
        return this;
    }
    if (owner->isUsingDirectMedia()) {
        owner->passOnInvite();
        return ReProceeding;
    }
    sipstack::SdpContents* sdp = sdpOf(*reinvite);
    if (sdp == nullptr) {
        if (!reinvite->hasContentLength() || reinvite->contentLength() == 0) {
            trace(owner, TLevel::WARNING, "handleInvite", "Re-INVITE without SDP passing through, resetting processed flag.");
        }
        owner->clearProcessedSdpFlag();
        owner->passOnInvite();
        return ReProceeding;
    }
    return takeReInviteSdp(owner, sdp, fromClient);
}

// Returning ReReserving means the INVITE has been neither rewritten nor passed on yet. The
// rewriting must come before passOnInvite, or the other side would get the SDP as it was sent.
CallState* ActiveCallState::takeReInviteSdp(CallStateOwner* owner, sipstack::SdpContents* sdp, bool fromClient)
{
    takeOffer(owner, sdp, fromClient);
    if (!owner->isAllMediaReserved()) {
        return ReReserving;
    }
    // An ICE offer of the far side waits until our checks have settled.
    if (!fromClient && SipUtils::isIceReInvite(sdp) && !owner->areAllConnectivityChecksCompleted()) {
        return ReReserving;
    }
    rewriteForOtherSide(owner, sdp, fromClient);
    owner->passOnInvite();
    return ReProceeding;
}

CallState* ActiveCallState::mediaChanged(CallStateOwner* owner)
{
    const bool controlling = owner->isControllingIce();
    // In ICE the controlling side sends the updated offer, so the other one stays quiet. Even then
    // the checks must be complete and an address must have changed.
    if (controlling && owner->settings().iceReInviteEnabled && owner->areAllConnectivityChecksCompleted() &&
        owner->hasAnyMediaStreamChangedAddresses()) {
        owner->sendReInvite();
        return OwnReinviting;
    }
    trace(owner, TLevel::DEBUG, "mediaChanged",
          std::string(controlling ? "All sessions not ready or no change" : "Not controlling") +
              ", not sending reInvite (yet)");
    return this;
}

CallState* ActiveCallState::mediaChannelFailed(CallStateOwner* owner, bool fatal, CallEndReason* reason)
{
    return fatal ? forceDown(owner, reason, false) : this;
}

CallState* ActiveCallState::forceDown(CallStateOwner* owner, CallEndReason* reason, bool immediate)
{
    // A BYE goes out for each side of the call before the media is closed.
    owner->sendBye(true);
    owner->sendBye(false);
    owner->closeMedia(reason);
    endUnlessImmediate(owner, reason, immediate);
    return Idle;
}
