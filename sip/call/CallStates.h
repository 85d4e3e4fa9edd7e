#pragma once

// Every state of the call machine, declared together so that the whole machine reads in one
// place. A call moves only to what a handler returns; Call::moveTo writes each change.

#include "sip/call/CallState.h"

#include <string>

// A new call's state, and an ended call's: it takes the first INVITE.
class IdleCallState : public CallState {
public:
    IdleCallState() : CallState("Idle") {}

    CallState* handleInvite(CallStateOwner* owner, sipstack::SipMessage* invite, bool fromClient,
                            InviteHandler* handler) override;
    CallState* forceDown(CallStateOwner* owner, CallEndReason* reason, bool immediate) override;
    CallState* handleBye(CallStateOwner* owner, sipstack::SipMessage* bye) override;
    CallState* mediaChanged(CallStateOwner* owner) override;

private:
    // Direct-media verdict on a far-side INVITE: true when its media stay native.
    [[nodiscard]] bool decideDirectMedia(CallStateOwner* owner, const sipstack::SipMessage& invite) const;
};

// The first INVITE is held until the users are connected and its media are reserved.
class ReservingCallState : public CallState {
public:
    ReservingCallState() : CallState("Reserving") {}

    CallState* usersConnected(CallStateOwner* owner, std::string privateAddress, int privatePort) override;
    CallState* mediaReserved(CallStateOwner* owner) override;
    CallState* isOnSameLan(CallStateOwner* owner, bool usingDirectMedia) override;
    CallState* mediaChannelFailed(CallStateOwner* owner, bool fatal, CallEndReason* reason) override;
    CallState* userConnectFailed(CallStateOwner* owner, std::string& error) override;
    CallState* handleCancel(CallStateOwner* owner, sipstack::SipMessage* cancel, bool fromClient) override;
    CallState* forceDown(CallStateOwner* owner, CallEndReason* reason, bool immediate) override;
    CallState* mediaChanged(CallStateOwner* owner) override;

private:
    CallState* passOnWhenReady(CallStateOwner* owner);
    CallState* rejectAndEnd(CallStateOwner* owner, int code);
};

// The first INVITE went on; its answers come back.
class ProceedingCallState : public CallState {
public:
    ProceedingCallState() : CallState("Proceeding") {}

    CallState* inviteResponse(CallStateOwner* owner, sipstack::SipMessage* response, bool fromClient) override;
    CallState* mediaReserved(CallStateOwner* owner) override;
    CallState* mediaChannelFailed(CallStateOwner* owner, bool fatal, CallEndReason* reason) override;
    CallState* handleCancel(CallStateOwner* owner, sipstack::SipMessage* cancel, bool fromClient) override;
    CallState* forceDown(CallStateOwner* owner, CallEndReason* reason, bool immediate) override;
    CallState* mediaChanged(CallStateOwner* owner) override;

private:
    // True when the SDP need not be touched: the direct-media verdict of a final answer.
    [[nodiscard]] bool answersDirectly(CallStateOwner* owner, const sipstack::SipMessage& response, int code) const;
    // Passes the response on; only an exact 200 answers the call.
    static CallState* passOn(CallStateOwner* owner, int code, CallState* stay);
};

// A 401/407 to the first INVITE went to the client; its INVITE with credentials is awaited.
class ChallengedState : public CallState {
public:
    ChallengedState() : CallState("Challenged") {}

    CallState* handleInvite(CallStateOwner* owner, sipstack::SipMessage* invite, bool fromClient,
                            InviteHandler* handler) override;
    CallState* inviteResponse(CallStateOwner* owner, sipstack::SipMessage* response, bool fromClient) override;
    CallState* authenticationTimerExpired(CallStateOwner* owner) override;
    CallState* mediaChannelFailed(CallStateOwner* owner, bool fatal, CallEndReason* reason) override;
    CallState* forceDown(CallStateOwner* owner, CallEndReason* reason, bool immediate) override;
    CallState* mediaChanged(CallStateOwner* owner) override;
};

// The 200 went on; its ACK is awaited.
class AnsweredCallState : public CallState {
public:
    AnsweredCallState() : CallState("Answered") {}
    explicit AnsweredCallState(std::string name) : CallState(std::move(name)) {}

    CallState* ack(CallStateOwner* owner, sipstack::SipMessage* ack, bool fromClient) override;
    CallState* ackTimerExpired(CallStateOwner* owner) override;
    CallState* inviteResponse(CallStateOwner* owner, sipstack::SipMessage* response, bool fromClient) override;
    CallState* handleCancel(CallStateOwner* owner, sipstack::SipMessage* cancel, bool fromClient) override;
    CallState* mediaChannelFailed(CallStateOwner* owner, bool fatal, CallEndReason* reason) override;
    CallState* forceDown(CallStateOwner* owner, CallEndReason* reason, bool immediate) override;
    CallState* mediaChanged(CallStateOwner* owner) override;
};

// The call is up.
class ActiveCallState : public CallState {
public:
    ActiveCallState() : CallState("Active") {}

    CallState* handleInvite(CallStateOwner* owner, sipstack::SipMessage* reinvite, bool fromClient,
                            InviteHandler* handler) override;
    CallState* mediaChanged(CallStateOwner* owner) override;
    CallState* mediaChannelFailed(CallStateOwner* owner, bool fatal, CallEndReason* reason) override;
    CallState* forceDown(CallStateOwner* owner, CallEndReason* reason, bool immediate) override;

private:
    CallState* takeReInviteSdp(CallStateOwner* owner, sipstack::SdpContents* sdp, bool fromClient);
};

// A failure answer waits for its ACK, or a BYE for its answer.
class EndingCallState : public CallState {
public:
    EndingCallState() : CallState("Ending") {}

    CallState* byeResponse(CallStateOwner* owner, CallEndReason* reason, sipstack::SipMessage* response) override;
    CallState* handleBye(CallStateOwner* owner, sipstack::SipMessage* bye) override;
    CallState* authenticationTimerExpired(CallStateOwner* owner) override;
    CallState* ack(CallStateOwner* owner, sipstack::SipMessage* ack, bool fromClient) override;
    CallState* ackTimerExpired(CallStateOwner* owner) override;
    CallState* handleInvite(CallStateOwner* owner, sipstack::SipMessage* invite, bool fromClient,
                            InviteHandler* handler) override;
    CallState* forceDown(CallStateOwner* owner, CallEndReason* reason, bool immediate) override;
};

// A CANCEL is under way; the final answer to the INVITE is awaited.
class CancellingCallState : public CallState {
public:
    CancellingCallState() : CallState("Cancelling") {}

    CallState* inviteResponse(CallStateOwner* owner, sipstack::SipMessage* response, bool fromClient) override;
    CallState* ackTimerExpired(CallStateOwner* owner) override;
    CallState* forceDown(CallStateOwner* owner, CallEndReason* reason, bool immediate) override;
};

// A re-INVITE is held until the media it needs are reserved.
class ReReservingCallState : public CallState {
public:
    ReReservingCallState() : CallState("ReReserving") {}

    CallState* handleInvite(CallStateOwner* owner, sipstack::SipMessage* reinvite, bool fromClient,
                            InviteHandler* handler) override;
    CallState* mediaReserved(CallStateOwner* owner) override;
    CallState* mediaChanged(CallStateOwner* owner) override;
    CallState* mediaChannelFailed(CallStateOwner* owner, bool fatal, CallEndReason* reason) override;
    CallState* handleInfo(CallStateOwner* owner, sipstack::SipMessage* info, bool fromClient) override;
    CallState* handleCancel(CallStateOwner* owner, sipstack::SipMessage* cancel, bool fromClient) override;
    CallState* forceDown(CallStateOwner* owner, CallEndReason* reason, bool immediate) override;
};

// A re-INVITE went on; its answer is awaited.
class ReProceedingCallState : public CallState {
public:
    ReProceedingCallState() : CallState("ReProceeding") {}

    CallState* handleInvite(CallStateOwner* owner, sipstack::SipMessage* reinvite, bool fromClient,
                            InviteHandler* handler) override;
    CallState* inviteResponse(CallStateOwner* owner, sipstack::SipMessage* response, bool fromClient) override;
    CallState* mediaReserved(CallStateOwner* owner) override;
    CallState* mediaChannelFailed(CallStateOwner* owner, bool fatal, CallEndReason* reason) override;
    CallState* handleCancel(CallStateOwner* owner, sipstack::SipMessage* cancel, bool fromClient) override;
    CallState* forceDown(CallStateOwner* owner, CallEndReason* reason, bool immediate) override;

private:
    CallState* takeAnswerSdp(CallStateOwner* owner, sipstack::SdpContents* sdp, int code, bool fromClient);
};

// A 401/407 to a re-INVITE went on; the re-INVITE with credentials is awaited.
class ReChallengedCallState : public CallState {
public:
    ReChallengedCallState() : CallState("ReChallenged") {}

    CallState* handleInvite(CallStateOwner* owner, sipstack::SipMessage* reinvite, bool fromClient,
                            InviteHandler* handler) override;
    CallState* inviteResponse(CallStateOwner* owner, sipstack::SipMessage* response, bool fromClient) override;
    CallState* authenticationTimerExpired(CallStateOwner* owner) override;
    CallState* mediaChannelFailed(CallStateOwner* owner, bool fatal, CallEndReason* reason) override;
    CallState* forceDown(CallStateOwner* owner, CallEndReason* reason, bool immediate) override;
};

// The answer to a re-INVITE went on; its ACK is awaited, exactly as for the first INVITE.
class ReAnsweredCallState : public AnsweredCallState {
public:
    ReAnsweredCallState() : AnsweredCallState("ReAnswered") {}
};

// The proxy's own re-INVITE is pending; the parties' requests wait for it.
class OwnReinvitingCallState : public CallState {
public:
    OwnReinvitingCallState() : CallState("OwnReInviting") {}

    CallState* handleInvite(CallStateOwner* owner, sipstack::SipMessage* reinvite, bool fromClient,
                            InviteHandler* handler) override;
    CallState* handleInfo(CallStateOwner* owner, sipstack::SipMessage* info, bool fromClient) override;
    CallState* ownRequestResponse(CallStateOwner* owner, sipstack::SipMessage* response,
                                  CallTransaction* transaction) override;
    CallState* mediaChanged(CallStateOwner* owner) override;
    CallState* forceDown(CallStateOwner* owner, CallEndReason* reason, bool immediate) override;
};
