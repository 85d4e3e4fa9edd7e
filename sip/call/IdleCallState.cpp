#include "sip/call/IdleCallState.h"

#include "sipstack/SipMessage.h"

void IdleCallState::takeInvite(CallStateOwner* owner, const sipstack::SipMessage& invite, bool fromClient,
                               InviteHandler* handler)
{
    owner->setInviteHandler(handler);
    const auto cseq = static_cast<unsigned>(invite.cseqSequence());
    if (owner->getLastInviteCSeq(true) == 0) {
        owner->initSession(invite, fromClient);
        owner->setLastInviteCSeq(true, cseq);
    } else {
        owner->setLastInviteCSeq(owner->isLocalUserCaller() == fromClient, cseq);
    }
    owner->setLastInviteFromClient(fromClient);
}

CallState* IdleCallState::handleInvite(CallStateOwner* owner, sipstack::SipMessage* invite, bool fromClient,
                                       InviteHandler* handler)
{
    takeInvite(owner, *invite, fromClient, handler);
    owner->passOnInvite();
    return this;
}

CallState* IdleCallState::inviteResponse(CallStateOwner* owner, sipstack::SipMessage* response, bool)
{
    const int code = response->statusCode();
    if (code >= 200 && code < 300) {
        owner->callAccepted(*response);
    }
    owner->passOnResponse();
    return this;
}

CallState* IdleCallState::byeResponse(CallStateOwner* owner, CallEndReason* reason, sipstack::SipMessage* response)
{
    if (response->statusCode() >= 200) {
        owner->closeMedia(reason);
        owner->callEnded(reason);
    }
    return this;
}

CallState* IdleCallState::forceDown(CallStateOwner*, CallEndReason*, bool)
{
    return this;
}

CallState* IdleCallState::handleBye(CallStateOwner*, sipstack::SipMessage*)
{
    return this;
}

CallState* IdleCallState::mediaChanged(CallStateOwner*)
{
    return this;
}
