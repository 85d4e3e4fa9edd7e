/*
 * Supplies the default reactions of the call state machine and the helpers its states share. An
 * event reaches the current state as a virtual call; the state works on the call through the owner
 * and returns the state to go on with. Most defaults just return this, so a state overrides only
 * the events it cares about. All calls share the same state objects, so anything that belongs to
 * one call has to be kept in its owner. The helpers cover SDP handling, direct media negotiation,
 * refusing re-INVITEs and ending a call.
 */
#include "sip/call/CallState.h"

#include "sdk/core/CallEndReason.h"
#include "sip/SipUtils.h"
#include "sip/call/CallStates.h"
#include "sip/call/InviteHandler.h"
#include "sipstack/SdpContents.h"
#include "sipstack/SipMessage.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

namespace {
// These objects have static storage and last until the program exits, so a returned state is not
// the caller's to delete.
IdleCallState idleState;
ReservingCallState reservingState;
ProceedingCallState proceedingState;
AnsweredCallState answeredState;
ActiveCallState activeState;
ChallengedState challengedState;
EndingCallState endingState;
ReReservingCallState reReservingState;
ReProceedingCallState reProceedingState;
ReChallengedCallState reChallengedState;
ReAnsweredCallState reAnsweredState;
CancellingCallState cancellingState;
OwnReinvitingCallState ownReinvitingState;
} // namespace

// Transitions go through these pointers rather than the objects above, so replacing a pointer
// redirects every transition that names it.
CallState* CallState::Idle = &idleState;
CallState* CallState::Reserving = &reservingState;
CallState* CallState::Proceeding = &proceedingState;
CallState* CallState::Answered = &answeredState;
CallState* CallState::Active = &activeState;
CallState* CallState::Challenged = &challengedState;
CallState* CallState::Ending = &endingState;
CallState* CallState::ReReserving = &reReservingState;
CallState* CallState::ReProceeding = &reProceedingState;
CallState* CallState::ReChallenged = &reChallengedState;
CallState* CallState::ReAnswered = &reAnsweredState;
CallState* CallState::Cancelling = &cancellingState;
CallState* CallState::OwnReinviting = &ownReinvitingState;

void CallState::trace(const CallStateOwner* owner, int level, const char* method, const std::string& text) const
{
    // The level test saves the log call only; callers have already built the text by then, even
    // when the level is off.
    if (TraceFunctor<TraceWrapper>::isOn(TGroup::SIP, level)) {
        TraceFunctor<TraceWrapper>::log(TGroup::SIP, level, name, method, owner->getCallId(), text);
    }
}

CallState* CallState::handleInvite(CallStateOwner*, sipstack::SipMessage*, bool, InviteHandler*)
{
    // The default sends nothing through the handler, so a state that has to answer an INVITE must
    // override this.
    return this;
}

CallState* CallState::mediaReserved(CallStateOwner*)
{
    return this;
}

CallState* CallState::mediaChannelFailed(CallStateOwner*, bool, CallEndReason*)
{
    return this;
}

CallState* CallState::usersConnected(CallStateOwner*, std::string, int)
{
    return this;
}

CallState* CallState::userConnectFailed(CallStateOwner*, std::string&)
{
    return this;
}

CallState* CallState::inviteResponse(CallStateOwner* owner, sipstack::SipMessage*, bool)
{
    // An override that still wants the response forwarded has to make this call itself.
    owner->passOnResponse();
    return this;
}

CallState* CallState::handleBye(CallStateOwner* owner, sipstack::SipMessage*)
{
    owner->prepareClose();
    return Ending;
}

CallState* CallState::handleCancel(CallStateOwner*, sipstack::SipMessage*, bool)
{
    return this;
}

CallState* CallState::byeResponse(CallStateOwner*, CallEndReason*, sipstack::SipMessage*)
{
    return this;
}

CallState* CallState::authenticationTimerExpired(CallStateOwner*)
{
    return this;
}

CallState* CallState::ackTimerExpired(CallStateOwner*)
{
    return this;
}

CallState* CallState::ack(CallStateOwner* owner, sipstack::SipMessage*, bool)
{
    owner->stopAckTimer();
    return this;
}

CallState* CallState::handleInfo(CallStateOwner* owner, sipstack::SipMessage* info, bool fromClient)
{
    const auto cseq = static_cast<unsigned>(info->cseqSequence());
    // The equality is true for a request from the caller's side, whichever side that is: from the
    // client when the local user called, from the far side when the local user was called. Caller
    // and called number their requests independently, hence two counters, and only a higher number
    // moves one.
    if (owner->isLocalUserCaller() == fromClient && cseq > owner->getLastCallerCseq()) {
        owner->setLastCallerCseq(cseq);
    } else if (cseq > owner->getLastCalledCseq()) {
        owner->setLastCalledCseq(cseq);
    }
    return this;
}

CallState* CallState::isOnSameLan(CallStateOwner*, bool)
{
    return this;
}

CallState* CallState::mediaChanged(CallStateOwner* owner)
{
    // Both conditions are needed before the call is marked. The state stays the same either way;
    // the mark is left on the owner to be acted on later.
    if (owner->isControllingIce() && owner->areAllConnectivityChecksCompleted()) {
        trace(owner, TLevel::DEBUG, "mediaChanged", "Can't update called in " + name + ", setting need2ReInvite");
        owner->setNeedToReInvite();
    } else {
        trace(owner, TLevel::DEBUG, "mediaChanged",
              std::string(owner->isControllingIce() ? "Not all completed" : "Not controlling") +
                  "; Ignoring mediaChanged in " + name);
    }
    return this;
}

CallState* CallState::ownRequestResponse(CallStateOwner*, sipstack::SipMessage*, CallTransaction*)
{
    return this;
}

void CallState::traceSevere(const CallStateOwner* owner, const char* method, const std::string& text) const
{
    if (TraceFunctor<TraceWrapper>::isOn(TGroup::SIP, TLevel::WARNING)) {
        TraceFunctor<TraceWrapper>::log(TGroup::NONE, TLevel::SEVERE, name, method, owner->getCallId(), text);
    }
}

sipstack::SdpContents* CallState::sdpOf(sipstack::SipMessage& message)
{
    // The length is tested first, so a message without a body returns null before its SDP is asked
    // for.
    if (!message.hasContentLength() || message.contentLength() == 0) {
        return nullptr;
    }
    return message.getSdp();
}

// The result points at the caller's own string, so it is valid only as long as that string is.
// Without the header, value is left untouched.
const std::string* CallState::directMediaOf(const sipstack::SipMessage& message, std::string& value)
{
    if (!message.hasHeader(SipUtils::DirectMediaHeader)) {
        return nullptr;
    }
    value = message.headerValue(SipUtils::DirectMediaHeader);
    // Cuts at the first comma: "a,b" becomes "a", and a value without a comma stays whole.
    const std::string::size_type comma = value.find(',');
    if (comma != std::string::npos) {
        value.erase(comma);
    }
    return &value;
}

void CallState::storeSideAddresses(CallStateOwner* owner, const sipstack::SdpContents& sdp, bool fromClient)
{
    if (fromClient) {
        owner->storePeerAddresses(sdp);
    } else {
        owner->storeRemoteAddresses(sdp);
    }
}

void CallState::rewriteForOtherSide(CallStateOwner* owner, sipstack::SdpContents* sdp, bool fromClient)
{
    // The direction is the reverse of storeSideAddresses: an SDP from the client is stored as the
    // peer's but rewritten for the remote side.
    if (fromClient) {
        owner->replaceAddressesToRemote(*sdp);
    } else {
        owner->replaceAddressesToPeer(sdp);
    }
}

sipstack::SdpContents* CallState::heldAnswerOnceReserved(CallStateOwner* owner)
{
    // Null tells the caller to keep waiting; it can ask again after the next reservation.
    return owner->isAllMediaReserved() ? owner->getLastSdp() : nullptr;
}

void CallState::takeOffer(CallStateOwner* owner, sipstack::SdpContents* sdp, bool fromClient)
{
    // The order matters: processSdp makes the sessions that the side's addresses are then put
    // into.
    owner->storeSdp(sdp, fromClient, true);
    owner->processSdp(*sdp, true);
    storeSideAddresses(owner, *sdp, fromClient);
}

int CallState::mediaFailureCode(const CallEndReason* reason)
{
    // Compares pointers, not contents, so only the shared SOCKET_FAILURE object gives 503. Any
    // other reason, null included, gives 500.
    return reason == CallEndReason::SOCKET_FAILURE ? 503 : 500;
}

void CallState::endUnlessImmediate(CallStateOwner* owner, CallEndReason* reason, bool immediate)
{
    // Unlike endCall, this leaves the media open, so closing them is up to the caller.
    if (!immediate) {
        owner->disconnectUsers(reason);
        owner->callEnded(reason);
    }
}

// Has no immediate flag: users are disconnected and the end is reported on every call.
void CallState::endCall(CallStateOwner* owner, CallEndReason* reason)
{
    owner->closeMedia(reason);
    owner->disconnectUsers(reason);
    owner->callEnded(reason);
}

bool CallState::acceptsDirectMediaReInvite(CallStateOwner* owner, const sipstack::SipMessage& reinvite, bool fromClient,
                                           InviteHandler* handler) const
{
    // Only a re-INVITE from the far side on a call already using direct media is checked; all
    // others pass.
    if (!owner->isUsingDirectMedia() || fromClient) {
        return true;
    }
    std::string value;
    const std::string* header = directMediaOf(reinvite, value);
    // Only the first header value counts and it must match exactly, so an accepted value listed
    // second does not help.
    if (header != nullptr && (*header == SipUtils::directMediaRequired || *header == SipUtils::directMediaPreferred)) {
        return true;
    }
    trace(owner, TLevel::WARNING, "handleInvite",
          header != nullptr ? "Reinvite without direct media (" + *header + "), I'll reject the Re-Invite!!"
                            : std::string("Reinvite without direct media, I'll reject the Re-Invite!!"));
    // The refusal has been sent by the time false is returned, so the caller must stop there and
    // not answer again.
    handler->reject(488, "Requiring direct media on a re-invite!");
    return false;
}

CallState* CallState::refuseSecondReInvite(CallStateOwner* owner, const sipstack::SipMessage& reinvite, bool fromClient,
                                           InviteHandler* handler, const std::string& crossingText)
{
    // The new re-INVITE comes from the opposite side to the pending one, so the two crossed. Their
    // CSeq numbers belong to different sequences and cannot be compared, which is why this is
    // settled first.
    if (fromClient != owner->wasLastInviteFromClient()) {
        trace(owner, TLevel::WARNING, "handleInvite", crossingText);
        handler->reject(491, "Already sent reInvite");
        return this;
    }
    const auto cseq = static_cast<unsigned>(reinvite.cseqSequence());
    // Both re-INVITEs are from the same side here. The equality picks that side's counter: true
    // selects the caller's, as when the local user was called and the last INVITE came from the
    // far side.
    const unsigned last = owner->getLastInviteCSeq(owner->isLocalUserCaller() == owner->wasLastInviteFromClient());
    // With 7 as the last number, 6 is refused with 400 and 8 with 491, while 7 is a retransmission
    // and gets no reply here. The pending re-INVITE goes on in each case.
    if (cseq < last) {
        handler->reject(400, "Stale CSEQ value");
    } else if (cseq > last) {
        handler->reject(491, "Already ReInviting");
    }
    return this;
}

bool CallState::preferDirectMedia(CallStateOwner* owner) const
{
    // Either branch writes the owner's direct media flag, so an earlier choice is overwritten.
    // False means the call goes on with tunnelled media, not that it is refused.
    if (!owner->settings().alwaysTunnelMedia) {
        owner->useDirectMedia(true);
        return true;
    }
    trace(owner, TLevel::INFO, "handleInvite",
          "Peer proposes direct media, but I don't wanna (alwaysTunnelMedia); Rejecting but reserving stuff");
    owner->useDirectMedia(false);
    return false;
}
