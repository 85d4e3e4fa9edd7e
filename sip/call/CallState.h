#pragma once

#include "sip/call/CallStateOwner.h"

#include <string>

class CallEndReason;
class CallTransaction;
class InviteHandler;

namespace sipstack {
class SipMessage;
} // namespace sipstack

// One state of the call state machine: a stateless singleton shared by every call. Each handler
// acts on the call only through its owner operations and returns the state the call is in
// afterwards ("stay" returns this). Messages are borrowed. Engine thread only.
class CallState {
public:
    explicit CallState(std::string name) : name(std::move(name)) {}
    CallState(const CallState&) = default;
    CallState& operator=(const CallState&) = delete;
    virtual ~CallState() = default;

    virtual CallState* handleInvite(CallStateOwner* owner, sipstack::SipMessage* invite, bool fromClient,
                                    InviteHandler* handler);
    virtual CallState* mediaReserved(CallStateOwner* owner);
    virtual CallState* mediaChannelFailed(CallStateOwner* owner, bool fatal, CallEndReason* reason);
    virtual CallState* usersConnected(CallStateOwner* owner, std::string privateAddress, int privatePort);
    virtual CallState* userConnectFailed(CallStateOwner* owner, std::string& error);
    // Passes the response on.
    virtual CallState* inviteResponse(CallStateOwner* owner, sipstack::SipMessage* response, bool fromClient);
    // Every state decides for itself how a call is forced down.
    virtual CallState* forceDown(CallStateOwner* owner, CallEndReason* reason, bool immediate) = 0;
    // Prepares the media for the close and goes to Ending.
    virtual CallState* handleBye(CallStateOwner* owner, sipstack::SipMessage* bye);
    virtual CallState* handleCancel(CallStateOwner* owner, sipstack::SipMessage* cancel, bool fromClient);
    virtual CallState* byeResponse(CallStateOwner* owner, CallEndReason* reason, sipstack::SipMessage* response);
    virtual CallState* authenticationTimerExpired(CallStateOwner* owner);
    virtual CallState* ackTimerExpired(CallStateOwner* owner);
    // Stops the ACK timer.
    virtual CallState* ack(CallStateOwner* owner, sipstack::SipMessage* ack, bool fromClient);
    // Keeps the CSeq bookkeeping of the side the INFO came from.
    virtual CallState* handleInfo(CallStateOwner* owner, sipstack::SipMessage* info, bool fromClient);
    virtual CallState* isOnSameLan(CallStateOwner* owner, bool usingDirectMedia);
    // Marks a controlling ICE call whose checks have settled as needing its own re-INVITE.
    virtual CallState* mediaChanged(CallStateOwner* owner);
    virtual CallState* ownRequestResponse(CallStateOwner* owner, sipstack::SipMessage* response,
                                          CallTransaction* transaction);

    const std::string& getName() const { return name; }

    // The state of a new call and of an ended one.
    static CallState* Idle;
    // Where the base's BYE handling leads.
    static CallState* Ending;

protected:
    // The state's own name is the class column of its log lines.
    void trace(int level, const char* method, const std::string& text) const;

private:
    std::string name;
};
