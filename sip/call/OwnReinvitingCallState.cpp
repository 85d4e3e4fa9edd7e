/*
 * Handles a call while the proxy's own re-INVITE awaits its final answer. Requests that cannot be
 * handled meanwhile are held back by an exception, and each path that goes to Active first has the
 * owner process its cached messages. The returned pointer is the next state: returning this keeps
 * waiting, Active or Idle leaves.
 */
#include "sip/SipUtils.h"
#include "sip/call/CallStates.h"
#include "sip/call/InviteHandler.h"
#include "sip/call/NotWhileReInvitingException.h"
#include "sipstack/SdpContents.h"
#include "sipstack/SipMessage.h"
#include "util/TLevel.h"

CallState* OwnReinvitingCallState::handleInvite(CallStateOwner* owner, sipstack::SipMessage*, bool fromClient,
                                                InviteHandler* handler)
{
    // Throwing returns no next state, so the call stays here and the re-INVITE goes on
    // undisturbed.
    if (fromClient) {
        trace(owner, TLevel::WARNING, "handleInvite", "Caching reinvite while reinviting myself!!!");
        throw NotWhileReInvitingException();
    }
    trace(owner, TLevel::WARNING, "handleInvite", "Crossing Re-Invites: sending 491 in " + getName());
    // SIP uses 491 for crossing re-INVITEs. The proxy's own attempt is marked for a repeat and
    // timed before cached messages run.
    handler->reject(491, "Already sent reInvite");
    owner->setNeedToReInvite();
    owner->startReInviteTimer();
    owner->processCachedMessages();
    return Active;
}

CallState* OwnReinvitingCallState::handleInfo(CallStateOwner*, sipstack::SipMessage*, bool)
{
    throw NotWhileReInvitingException();
}

CallState* OwnReinvitingCallState::ownRequestResponse(CallStateOwner* owner, sipstack::SipMessage* response,
                                                      CallTransaction* transaction)
{
    trace(owner, TLevel::INFO, "ownRequestResponse", "Got response to my own re-invite! " + response->encode());
    const int code = response->statusCode();
    // Redirects count as failures too, so a 302 ends up here. Only 491 schedules another try; a
    // 488 is just acknowledged.
    if (code >= 300) {
        traceSevere(owner, "ownRequestResponse", "Got error response to my own re-invite! " + SipUtils::toString(*response));
        if (code == 491) {
            owner->setNeedToReInvite();
            owner->startReInviteTimer();
        }
        owner->sendAck(transaction, *response);
        owner->processCachedMessages();
        return Active;
    }
    // Provisional answers pass here as well: a 183 with SDP updates the remote addresses, then the
    // state stays.
    if (sipstack::SdpContents* sdp = response->getSdp()) {
        owner->storeRemoteAddresses(*sdp);
    }
    if (code < 200) {
        return this;
    }
    owner->sendAck(transaction, *response);
    owner->processCachedMessages();
    return Active;
}

CallState* OwnReinvitingCallState::mediaChanged(CallStateOwner* owner)
{
    trace(owner, TLevel::INFO, "mediaChanged", "Ignoring mediaChanged while sending my own reinvite");
    return this;
}

CallState* OwnReinvitingCallState::forceDown(CallStateOwner* owner, CallEndReason* reason, bool immediate)
{
    owner->sendBye(true);
    owner->sendBye(false);
    owner->closeMedia(reason);
    endUnlessImmediate(owner, reason, immediate);
    return Idle;
}
