/*
 * Drives a call whose INVITE has been passed on and waits for the answer. Responses enter through
 * inviteResponse, which sends challenges and failures straight on but may hold an SDP answer until
 * the media are reserved. The owner keeps the held answer and its status code, and mediaReserved
 * picks both up later. Both paths end in passOn, so an answer has the same effect whether it was
 * held or not. Failures, a CANCEL and forceDown leave this state early.
 */
#include "sdk/core/CallEndReason.h"
#include "sip/SipUtils.h"
#include "sip/call/CallStates.h"
#include "sipstack/SdpContents.h"
#include "sipstack/SipMessage.h"
#include "util/TLevel.h"

#include <string>

// Here fromClient is the side the INVITE came from, not the response; the SDP calls therefore take
// !fromClient for the answer's direction.
CallState* ProceedingCallState::inviteResponse(CallStateOwner* owner, sipstack::SipMessage* response, bool fromClient)
{
    const int code = response->statusCode();
    // A challenge is tested before the general failure branch, since 401 and 407 are also at least
    // 300 and would otherwise end the call.
    if (code == 401 || code == 407) {
        owner->startAuthenticatingTimer();
        owner->passOnResponse();
        return Challenged;
    }
    // Stored before the answer may be held: mediaReserved has no response at hand and reads the
    // code back from the owner.
    owner->storeCurrentResponseCode(code);
    if (code >= 300) {
        owner->passOnResponse();
        owner->startAckTimer();
        return Ending;
    }
    if (code == 200) {
        owner->callAccepted(*response);
    }
    if (answersDirectly(owner, *response, code)) {
        return passOn(owner, code, this);
    }
    // A body that is not SDP goes on as it came, like an answer without one.
    sipstack::SdpContents* sdp = sdpOf(*response);
    if (sdp == nullptr) {
        return passOn(owner, code, this);
    }
    owner->storeSdp(sdp, !fromClient, false);
    owner->processSdp(*sdp, !owner->hasProcessedSdp());
    storeSideAddresses(owner, *sdp, !fromClient);
    // The answer waits in the owner. A 200 held here reaches the client from mediaReserved, and
    // only then does the state become Answered.
    if (!owner->isAllMediaReserved()) {
        return this;
    }
    rewriteForOtherSide(owner, sdp, !fromClient);
    return passOn(owner, code, this);
}

// Tells whether the answer passes on with its SDP untouched. It also settles direct media for an
// INVITE from the client, so calling it has side effects.
bool ProceedingCallState::answersDirectly(CallStateOwner* owner, const sipstack::SipMessage& response, int code) const
{
    if (!owner->isUsingDirectMedia()) {
        return false;
    }
    if (!owner->wasLastInviteFromClient()) {
        return true;
    }
    // A provisional answer does not settle the matter: a 183 takes the relayed path, and the 200
    // after it is examined for the header.
    if (code < 200) {
        return false;
    }
    std::string value;
    const std::string* header = directMediaOf(response, value);
    if (header != nullptr && *header == SipUtils::directMediaAccepted) {
        trace(owner, TLevel::INFO, "inviteResponse",
              "Peer accepted direct media on " + std::to_string(code) +
                  ", so I'll release all channels and go direct.");
        owner->closeMedia(CallEndReason::SAME_LAN);
        owner->useDirectMedia(true);
        return true;
    }
    if (header != nullptr) {
        trace(owner, TLevel::INFO, "inviteResponse", "DirectMedia rejected with " + *header + ", go relay/tunneled");
    }
    // Without an acceptance in the header the call falls back to relayed media, and inviteResponse
    // goes on to process and rewrite the SDP.
    owner->useDirectMedia(false);
    return false;
}

CallState* ProceedingCallState::passOn(CallStateOwner* owner, int code, CallState* stay)
{
    owner->passOnResponse();
    // A 180 or 183 leaves the call in the state given as stay; a 200 moves it to Answered.
    if (code != 200) {
        return stay;
    }
    // The ACK timer runs only once the client has seen the 200 it acknowledges.
    owner->startAckTimer();
    return Answered;
}

CallState* ProceedingCallState::mediaReserved(CallStateOwner* owner)
{
    sipstack::SdpContents* answer = heldAnswerOnceReserved(owner);
    if (answer == nullptr) {
        return this;
    }
    // The held answer goes the other way than the INVITE did.
    rewriteForOtherSide(owner, answer, !owner->wasLastInviteFromClient());
    return passOn(owner, owner->getCurrentResponseCode(), this);
}

CallState* ProceedingCallState::mediaChannelFailed(CallStateOwner* owner, bool fatal, CallEndReason* reason)
{
    if (!fatal) {
        trace(owner, TLevel::INFO, "mediaChannelFailed", "Non-fatal media failure; Awaiting peers response.");
        return this;
    }
    trace(owner, TLevel::SEVERE, "mediaChannelFailed", "Fatal media failure; Send Cancel, reject and all.");
    // The INVITE is already out, so the far side gets a CANCEL while the inviting side gets a
    // rejection.
    owner->sendCancel();
    owner->reject(mediaFailureCode(reason));
    owner->closeMedia(reason);
    owner->startAckTimer();
    return Cancelling;
}

CallState* ProceedingCallState::handleCancel(CallStateOwner* owner, sipstack::SipMessage*, bool)
{
    owner->prepareClose();
    owner->startAckTimer();
    return Cancelling;
}

CallState* ProceedingCallState::forceDown(CallStateOwner* owner, CallEndReason* reason, bool immediate)
{
    owner->closeMedia(reason);
    owner->reject(500);
    owner->sendCancel();
    // An immediate end waits for no ACK, so the handler is dropped at once and no timer is
    // started.
    if (immediate) {
        owner->deleteInviteHandler();
        return Idle;
    }
    owner->startAckTimer();
    return Cancelling;
}

CallState* ProceedingCallState::mediaChanged(CallStateOwner* owner)
{
    // The need for a re-INVITE is only noted here, because the first INVITE is still unanswered.
    if (owner->isControllingIce() && owner->areAllConnectivityChecksCompleted()) {
        owner->setNeedToReInvite();
    }
    return this;
}
