#pragma once

#include "sip/call/CallState.h"

// A new call's state, and an ended call's: nothing to force down, end or re-negotiate.
class IdleCallState : public CallState {
public:
    IdleCallState() : CallState("Idle") {}

    CallState* forceDown(CallStateOwner* owner, CallEndReason* reason, bool immediate) override;
    CallState* handleBye(CallStateOwner* owner, sipstack::SipMessage* bye) override;
    CallState* mediaChanged(CallStateOwner* owner) override;
};
