/*
 * Holds the first INVITE until the users are connected and the media reserved, two events that may
 * come in either order. Each of them checks for the other, and the later one passes the INVITE on
 * and moves to Proceeding. In between, a same-LAN probe may replace the relayed media with direct
 * ones. Nothing has gone to the far side yet, so each early end is a rejection without a CANCEL.
 */
#include "sdk/core/CallEndReason.h"
#include "sip/call/CallStates.h"
#include "sipstack/SdpContents.h"
#include "util/TLevel.h"

CallState* ReservingCallState::usersConnected(CallStateOwner* owner, std::string privateAddress, int privatePort)
{
    const bool fromClient = owner->wasLastInviteFromClient();
    // An INVITE from the client starts a probe by itself; one from the service side does so only
    // if the peer prefers direct media.
    const bool probe = fromClient || owner->getPeerSameLanStatus() == CallStateOwner::SL_PEER_PREFERS_DIRECT;
    if (probe && !privateAddress.empty() && privatePort > 0 && !owner->settings().alwaysTunnelMedia) {
        owner->probeSameLan(privateAddress, privatePort);
    }
    // The users are connected but media are missing, so the INVITE waits for mediaReserved.
    if (!owner->isAllMediaReserved()) {
        return this;
    }
    if (sipstack::SdpContents* sdp = owner->getLastSdp()) {
        // With direct media the client gets the peer's own media description back instead of a
        // rewritten one.
        if (!fromClient && owner->isUsingDirectMedia()) {
            owner->revertNativeMedia(sdp);
        } else {
            storeSideAddresses(owner, *sdp, fromClient);
            rewriteForOtherSide(owner, sdp, fromClient);
        }
    }
    owner->passOnInvite();
    return Proceeding;
}

CallState* ReservingCallState::mediaReserved(CallStateOwner* owner)
{
    const bool fromClient = owner->wasLastInviteFromClient();
    // For an INVITE from the client the channels stay open, because the peer has yet to accept
    // direct media in its answer.
    if (owner->isUsingDirectMedia() && !fromClient) {
        trace(owner, TLevel::INFO, "mediaReserved", "We're on same LAN, closing existing channels.");
        owner->closeMedia(CallEndReason::SAME_LAN);
    }
    return passOnWhenReady(owner);
}

CallState* ReservingCallState::passOnWhenReady(CallStateOwner* owner)
{
    // Reached after media events and probe answers alike, so either condition may still be open.
    if (!owner->isConnected() || !owner->isAllMediaReserved()) {
        return this;
    }
    const bool fromClient = owner->wasLastInviteFromClient();
    if (sipstack::SdpContents* sdp = owner->getLastSdp()) {
        if (!fromClient && owner->isUsingDirectMedia()) {
            owner->revertNativeMedia(sdp);
        }
        storeSideAddresses(owner, *sdp, fromClient);
        rewriteForOtherSide(owner, sdp, fromClient);
    }
    owner->passOnInvite();
    return Proceeding;
}

CallState* ReservingCallState::isOnSameLan(CallStateOwner* owner, bool usingDirectMedia)
{
    if (usingDirectMedia && !owner->wasLastInviteFromClient()) {
        trace(owner, TLevel::WARNING, "isOnSameLan", "Got same LAN, closing media channels.");
        owner->closeMedia(CallEndReason::SAME_LAN);
    }
    // A negative probe answer comes here too, and the INVITE goes on with relayed media if all
    // else is ready.
    return mediaReserved(owner);
}

// A fatal failure ends the call even before the users are connected: waiting for that answer
// would pass the INVITE on without its audio, or leave the softphone unanswered for good.
CallState* ReservingCallState::mediaChannelFailed(CallStateOwner* owner, bool fatal, CallEndReason* reason)
{
    if (fatal) {
        return rejectAndEnd(owner, mediaFailureCode(reason));
    }
    if (!owner->isConnected()) {
        return this;
    }
    // The call can do without the failed medium, and it may have been the last one waited for, so
    // readiness is checked again.
    return mediaReserved(owner);
}

CallState* ReservingCallState::userConnectFailed(CallStateOwner* owner, std::string& error)
{
    trace(owner, TLevel::WARNING, "userConnectFailed", "Failed connecting user! " + error);
    return rejectAndEnd(owner, 480);
}

CallState* ReservingCallState::handleCancel(CallStateOwner* owner, sipstack::SipMessage*, bool)
{
    return rejectAndEnd(owner, 487);
}

CallState* ReservingCallState::rejectAndEnd(CallStateOwner* owner, int code)
{
    owner->reject(code);
    owner->deleteInviteHandler();
    // The timer bounds the wait for the ACK to the rejection.
    owner->startAckTimer();
    return Ending;
}

CallState* ReservingCallState::forceDown(CallStateOwner* owner, CallEndReason* reason, bool immediate)
{
    owner->reject(500);
    owner->closeMedia(reason);
    owner->deleteInviteHandler();
    if (immediate) {
        return Idle;
    }
    owner->startAckTimer();
    return Ending;
}

CallState* ReservingCallState::mediaChanged(CallStateOwner*)
{
    // A media change alone does not release the INVITE.
    return this;
}
