#include "sip/call/CallState.h"

#include "sip/call/IdleCallState.h"
#include "sipstack/SipMessage.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

namespace {
IdleCallState idleState;
} // namespace

CallState* CallState::Idle = &idleState;
// The ending states come with the state machine; until then an ended dialog rests in Idle.
CallState* CallState::Ending = &idleState;

void CallState::trace(int level, const char* method, const std::string& text) const
{
    if (TraceFunctor<TraceWrapper>::isOn(TGroup::SIP, level)) {
        TraceFunctor<TraceWrapper>::log(TGroup::SIP, level, name, method, text);
    }
}

CallState* CallState::handleInvite(CallStateOwner*, sipstack::SipMessage*, bool, InviteHandler*)
{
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
    if (owner->isControllingIce() && owner->areAllConnectivityChecksCompleted()) {
        trace(TLevel::DEBUG, "mediaChanged", "Can't update called in " + name + ", setting need2ReInvite");
        owner->setNeedToReInvite();
    } else {
        trace(TLevel::DEBUG, "mediaChanged",
              std::string(owner->isControllingIce() ? "Not all completed" : "Not controlling") +
                  "; Ignoring mediaChanged in " + name);
    }
    return this;
}

CallState* CallState::ownRequestResponse(CallStateOwner*, sipstack::SipMessage*, CallTransaction*)
{
    return this;
}
