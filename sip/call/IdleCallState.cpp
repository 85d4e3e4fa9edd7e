#include "sip/call/IdleCallState.h"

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
