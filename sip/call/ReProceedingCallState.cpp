/*
 * Handles a re-INVITE that has been passed on inside an established call and awaits its answer.
 * inviteResponse sorts the responses; one with SDP goes to takeAnswerSdp, which may leave it with
 * the owner until mediaReserved sends it on. Failure of the re-INVITE undoes its changes and
 * returns to Active, so the call itself survives. Only forceDown ends the call from here.
 */
#include "sdk/core/CallEndReason.h"
#include "sip/SipUtils.h"
#include "sip/call/CallStates.h"
#include "sipstack/SdpContents.h"
#include "sipstack/SipMessage.h"
#include "util/TLevel.h"

#include <string>

CallState* ReProceedingCallState::handleInvite(CallStateOwner* owner, sipstack::SipMessage* reinvite, bool fromClient,
                                               InviteHandler* handler)
{
    // One re-INVITE at a time: a second one is turned down while the first is pending.
    return refuseSecondReInvite(owner, *reinvite, fromClient, handler, "Crossing Re-Invites: sending 491.");
}

CallState* ReProceedingCallState::inviteResponse(CallStateOwner* owner, sipstack::SipMessage* response, bool fromClient)
{
    const unsigned expected = owner->getLastInviteCSeq(owner->isLocalUserCaller() == fromClient);
    // A late response to an earlier INVITE must not settle this one. With 5 expected, a response
    // with CSeq 4 is dropped and one with 5 is taken.
    if (response->cseqSequence() < expected) {
        trace(owner, TLevel::WARNING, "inviteResponse",
              "Ignoring old response (expected cseq " + std::to_string(expected) + "): \r\n" +
                  SipUtils::toString(*response));
        return this;
    }
    const int code = response->statusCode();
    if (code == 401 || code == 407) {
        owner->startAuthenticatingTimer();
        owner->passOnResponse();
        // The handler is cleared after the response has gone on; ReChallenged sets a new one when
        // the re-INVITE is repeated.
        owner->setInviteHandler(nullptr);
        return ReChallenged;
    }
    if (code >= 300) {
        // The call falls back to what it had before the re-INVITE, as a refused change must not
        // end it.
        owner->cancelModifications();
        owner->passOnResponse();
        owner->setInviteHandler(nullptr);
        return Active;
    }
    // A body that is not SDP goes on as it came, like an answer without one.
    sipstack::SdpContents* sdp = sdpOf(*response);
    if (owner->isUsingDirectMedia() || sdp == nullptr) {
        owner->passOnResponse();
        // A 180 without SDP keeps the re-INVITE pending, while a 200 completes it.
        return code == 200 ? Active : this;
    }
    return takeAnswerSdp(owner, sdp, code, fromClient);
}

CallState* ReProceedingCallState::takeAnswerSdp(CallStateOwner* owner, sipstack::SdpContents* sdp, int code,
                                                bool fromClient)
{
    // mediaReserved reads this code to choose the next state if the answer has to wait here.
    owner->storeCurrentResponseCode(code);
    owner->storeSdp(sdp, !fromClient, false);
    owner->processSdp(*sdp, !owner->hasProcessedSdp());
    storeSideAddresses(owner, *sdp, !fromClient);
    if (!owner->isAllMediaReserved()) {
        return this;
    }
    rewriteForOtherSide(owner, sdp, !fromClient);
    owner->passOnResponse();
    // After a provisional answer the re-INVITE may still fail, which must undo it.
    return code < 200 ? this : ReAnswered;
}

// The held answer goes on once its media are reserved. A provisional one leaves the re-INVITE
// pending, any 2xx ends it, a failure undoes it; a late answer never tears a working call down.
CallState* ReProceedingCallState::mediaReserved(CallStateOwner* owner)
{
    sipstack::SdpContents* answer = heldAnswerOnceReserved(owner);
    if (answer == nullptr) {
        return this;
    }
    const int code = owner->getCurrentResponseCode();
    if (code >= 300) {
        owner->cancelModifications();
        owner->passOnResponse();
        owner->setInviteHandler(nullptr);
        return Active;
    }
    rewriteForOtherSide(owner, answer, !owner->wasLastInviteFromClient());
    owner->passOnResponse();
    return code < 200 ? this : Active;
}

CallState* ReProceedingCallState::mediaChannelFailed(CallStateOwner* owner, bool, CallEndReason* reason)
{
    // Fatal or not, a media failure costs just the re-INVITE: the far side gets a CANCEL, its
    // sender a rejection, and the earlier session stays.
    owner->sendCancel();
    owner->reject(mediaFailureCode(reason));
    owner->setInviteHandler(nullptr);
    owner->cancelModifications();
    return Active;
}

CallState* ReProceedingCallState::handleCancel(CallStateOwner*, sipstack::SipMessage*, bool)
{
    return this;
}

CallState* ReProceedingCallState::forceDown(CallStateOwner* owner, CallEndReason* reason, bool immediate)
{
    // The pending re-INVITE is closed towards both sides first, then the dialog itself with a BYE
    // each way.
    owner->sendCancel();
    owner->reject(491);
    owner->deleteInviteHandler();
    owner->sendBye(false);
    owner->sendBye(true);
    owner->closeMedia(reason);
    endUnlessImmediate(owner, reason, immediate);
    return Idle;
}
