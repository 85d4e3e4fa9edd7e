/*
 * Keeps an established call going after a re-INVITE was challenged, until the sender repeats it
 * with a higher CSeq or the authentication timer expires. A repeated re-INVITE replaces the old
 * handler and then runs as a fresh offer: it passes on at once, or waits in ReReserving for its
 * media. If none comes, the changes of the challenged one are undone and the call returns to
 * Active.
 */
#include "sdk/core/CallEndReason.h"
#include "sip/call/CallStates.h"
#include "sipstack/SdpContents.h"
#include "sipstack/SipMessage.h"
#include "util/TLevel.h"

CallState* ReChallengedCallState::handleInvite(CallStateOwner* owner, sipstack::SipMessage* reinvite, bool fromClient,
                                               InviteHandler* handler)
{
    const auto cseq = static_cast<unsigned>(reinvite->cseqSequence());
    // True when the INVITE comes from the caller's side: the local user called and the client
    // sends, or the local user was called and the service side sends.
    const bool fromCaller = owner->isLocalUserCaller() == fromClient;
    // Each side numbers its own requests, so the comparison uses the sender's last CSeq. With 2 as
    // the last one, a repeated 2 is ignored and 3 is taken.
    if (cseq <= (fromCaller ? owner->getLastCallerCseq() : owner->getLastCalledCseq())) {
        trace(owner, TLevel::INFO, "handleInvite",
              "Got Re-Invite in " + getName() + ", but cseq's not bigger than last. Ignoring");
        return this;
    }
    owner->stopAuthenticatingTimer();
    owner->clearCallEndReason();
    // The challenged INVITE's handler goes before the new one takes its place.
    owner->deleteInviteHandler();
    owner->setInviteHandler(handler);
    owner->setLastInviteCSeq(fromCaller, cseq);
    owner->setLastInviteFromClient(fromClient);
    if (!acceptsDirectMediaReInvite(owner, *reinvite, fromClient, handler)) {
        // The challenged re-INVITE's timer is gone with it: its changes are undone now.
        owner->cancelModifications();
        return Active;
    }
    sipstack::SdpContents* sdp = sdpOf(*reinvite);
    if (owner->isUsingDirectMedia() || sdp == nullptr) {
        owner->passOnInvite();
        return ReProceeding;
    }
    takeOffer(owner, sdp, fromClient);
    if (!owner->isAllMediaReserved()) {
        return ReReserving;
    }
    rewriteForOtherSide(owner, sdp, fromClient);
    owner->passOnInvite();
    return ReProceeding;
}

CallState* ReChallengedCallState::inviteResponse(CallStateOwner* owner, sipstack::SipMessage* response, bool fromClient)
{
    const int code = response->statusCode();
    const unsigned current = owner->getLastInviteCSeq(owner->isLocalUserCaller() == fromClient);
    // Only a challenge to the current or a later re-INVITE goes on to its sender; other responses
    // are dropped here. The state and its timer stay as they are.
    if (response->cseqSequence() >= current && (code == 401 || code == 407)) {
        owner->passOnResponse();
    }
    return this;
}

CallState* ReChallengedCallState::authenticationTimerExpired(CallStateOwner* owner)
{
    trace(owner, TLevel::WARNING, "authenticationTimerExpired",
          "Whops, got no new invite after challenge. Cancelling modifications!");
    owner->deleteInviteHandler();
    owner->cancelModifications();
    return Active;
}

CallState* ReChallengedCallState::mediaChannelFailed(CallStateOwner* owner, bool fatal, CallEndReason* reason)
{
    trace(owner, TLevel::WARNING, "mediaChannelFailed", "Whops, media failed in " + getName());
    return fatal ? forceDown(owner, reason, false) : this;
}

CallState* ReChallengedCallState::forceDown(CallStateOwner* owner, CallEndReason* reason, bool immediate)
{
    // The challenge was already a final answer to the re-INVITE, so there is nothing to cancel or
    // reject; both sides just get a BYE.
    owner->sendBye(false);
    owner->sendBye(true);
    owner->closeMedia(reason);
    owner->deleteInviteHandler();
    endUnlessImmediate(owner, reason, immediate);
    return Idle;
}
