/*
 * Handles a call whose INVITE was answered with an authentication challenge and that now waits for
 * the caller to send it again. A fresh INVITE stops the authenticating timer, replaces the held
 * handler and goes down one of three roads: straight on without SDP, on with rewritten SDP, or
 * into Reserving until the media is there. Each method returns the state the call is in next, and
 * returning `this` keeps it waiting. Timer expiry, fatal media failure and a forced end all let
 * the handler go and lead to Idle.
 */
#include "sdk/core/CallEndReason.h"
#include "sip/SipUtils.h"
#include "sip/call/CallStates.h"
#include "sipstack/SdpContents.h"
#include "sipstack/SipMessage.h"
#include "util/TLevel.h"

CallState* ChallengedState::handleInvite(CallStateOwner* owner, sipstack::SipMessage* invite, bool fromClient,
                                         InviteHandler* handler)
{
    const auto cseq = static_cast<unsigned>(invite->cseqSequence());
    // With a last caller CSeq of 5, an INVITE numbered 5 is ignored and one numbered 6 goes on.
    // The return comes before the timer is stopped, so a repeated INVITE does not prolong the
    // wait.
    if (cseq <= owner->getLastCallerCseq()) {
        trace(owner, TLevel::WARNING, "handleInvite",
              "Got Invite in " + getName() + ", but cseq's not bigger than last. Ignoring");
        return this;
    }
    owner->stopAuthenticatingTimer();
    owner->clearCallEndReason();
    // The challenged INVITE's handler goes before the new one is set; in the other order the
    // delete would hit the new one.
    owner->deleteInviteHandler();
    owner->setInviteHandler(handler);
    owner->setLastInviteCSeq(true, cseq);
    owner->setLastInviteFromClient(fromClient);
    std::string value;
    const std::string* header = directMediaOf(*invite, value);
    if (!fromClient && header != nullptr && *header == SipUtils::directMediaPreferred) {
        (void)preferDirectMedia(owner);
    }
    sipstack::SdpContents* sdp = sdpOf(*invite);
    if (sdp == nullptr) {
        owner->passOnInvite();
        return Proceeding;
    }
    takeOffer(owner, sdp, fromClient);
    // The INVITE is not passed on yet: its handler holds it while the call is in Reserving.
    if (!owner->isAllMediaReserved()) {
        return Reserving;
    }
    rewriteForOtherSide(owner, sdp, fromClient);
    owner->passOnInvite();
    return Proceeding;
}

CallState* ChallengedState::inviteResponse(CallStateOwner* owner, sipstack::SipMessage* response, bool)
{
    const int code = response->statusCode();
    // An answer to an older INVITE is dropped: with a last CSeq of 7, a 401 numbered 6 stops here
    // and a 407 numbered 7 goes to the caller.
    if (response->cseqSequence() >= owner->getLastInviteCSeq(true) && (code == 401 || code == 407)) {
        owner->passOnResponse();
    }
    return this;
}

CallState* ChallengedState::authenticationTimerExpired(CallStateOwner* owner)
{
    trace(owner, TLevel::WARNING, "authenticationTimerExpired", "Whops, got no new invite after challenge. Close call");
    owner->deleteInviteHandler();
    endCall(owner, CallEndReason::AUTHENTICATION_FAILURE);
    return Idle;
}

CallState* ChallengedState::mediaChannelFailed(CallStateOwner* owner, bool fatal, CallEndReason* reason)
{
    trace(owner, TLevel::WARNING, "mediaChannelFailed", "Whops, media failed in " + getName());
    return fatal ? forceDown(owner, reason, false) : this;
}

CallState* ChallengedState::forceDown(CallStateOwner* owner, CallEndReason* reason, bool immediate)
{
    owner->deleteInviteHandler();
    owner->closeMedia(reason);
    endUnlessImmediate(owner, reason, immediate);
    return Idle;
}

CallState* ChallengedState::mediaChanged(CallStateOwner*)
{
    return this;
}
