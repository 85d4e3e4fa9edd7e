#pragma once

#include "sip/call/CallState.h"

// A new call's state, and an ended call's: nothing to force down, end or re-negotiate.
//
// Until the call state machine exists, a dialog stays here and passes through untouched: its
// INVITEs and their answers go on as they came (media direct), and the answer to a BYE ends it.
class IdleCallState : public CallState {
public:
    IdleCallState() : CallState("Idle") {}

    CallState* handleInvite(CallStateOwner* owner, sipstack::SipMessage* invite, bool fromClient,
                            InviteHandler* handler) override;
    CallState* inviteResponse(CallStateOwner* owner, sipstack::SipMessage* response, bool fromClient) override;
    CallState* byeResponse(CallStateOwner* owner, CallEndReason* reason, sipstack::SipMessage* response) override;
    CallState* forceDown(CallStateOwner* owner, CallEndReason* reason, bool immediate) override;
    CallState* handleBye(CallStateOwner* owner, sipstack::SipMessage* bye) override;
    CallState* mediaChanged(CallStateOwner* owner) override;

    // The bookkeeping of an INVITE a call takes on: its handler, the CSeq of the side it came
    // from, where it came from, and for the first one the dialog's parties.
    static void takeInvite(CallStateOwner* owner, const sipstack::SipMessage& invite, bool fromClient,
                           InviteHandler* handler);
};
