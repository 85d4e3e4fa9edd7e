#pragma once

#include "sip/call/CallStateOwner.h"

#include <string>

class CallEndReason;
class CallTransaction;
class InviteHandler;

namespace sipstack {
class SdpContents;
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

    // The machine's states, one object each for every call. A new call starts in Idle and an
    // ended one rests there; tests may put a state of their own in its place.
    static CallState* Idle;
    static CallState* Reserving;
    static CallState* Proceeding;
    static CallState* Answered;
    static CallState* Active;
    static CallState* Challenged;
    static CallState* Ending;
    static CallState* ReReserving;
    static CallState* ReProceeding;
    static CallState* ReChallenged;
    static CallState* ReAnswered;
    static CallState* Cancelling;
    static CallState* OwnReinviting;

protected:
    // The state's own name is the class column of its log lines, the call's Call-ID their id.
    void trace(const CallStateOwner* owner, int level, const char* method, const std::string& text) const;
    // Written as a SEVERE line of no group, but only while the SIP group is on at WARNING.
    void traceSevere(const CallStateOwner* owner, const char* method, const std::string& text) const;

    // The message's SDP when it carries one (a non-zero length and SDP contents), else null.
    static sipstack::SdpContents* sdpOf(sipstack::SipMessage& message);
    // The first value of the direct-media header, or null when the message has none.
    static const std::string* directMediaOf(const sipstack::SipMessage& message, std::string& value);
    // The media of an SDP that crosses the proxy: the side's addresses go into the sessions and
    // the SDP is rewritten for the other side.
    static void storeSideAddresses(CallStateOwner* owner, const sipstack::SdpContents& sdp, bool fromClient);
    static void rewriteForOtherSide(CallStateOwner* owner, sipstack::SdpContents* sdp, bool fromClient);
    // The answer held for its media, once every session is reserved; else null.
    static sipstack::SdpContents* heldAnswerOnceReserved(CallStateOwner* owner);
    // A new offer: stored, its sessions made, its side's addresses taken.
    static void takeOffer(CallStateOwner* owner, sipstack::SdpContents* sdp, bool fromClient);
    // What the held INVITE is refused with when its media fail: 503 (to be tried again) when the
    // engine ran short of sockets, as when the media port range is used up; else 500.
    static int mediaFailureCode(const CallEndReason* reason);
    // Tells the tunnel server and the registration; skipped when the call is deleted right away.
    static void endUnlessImmediate(CallStateOwner* owner, CallEndReason* reason, bool immediate);
    // Media closed, users disconnected, end reported.
    static void endCall(CallStateOwner* owner, CallEndReason* reason);
    // Whether an established call that uses direct media may take this re-INVITE; a refused one
    // is answered 488 through the handler.
    [[nodiscard]] bool acceptsDirectMediaReInvite(CallStateOwner* owner, const sipstack::SipMessage& reinvite,
                                                  bool fromClient, InviteHandler* handler) const;
    // A far side that prefers direct media gets it unless media must always be tunnelled;
    // answers whether it got it.
    bool preferDirectMedia(CallStateOwner* owner) const;
    // A re-INVITE that arrives while another is pending: crossing, newer and older ones are
    // refused, a retransmission is left alone.
    CallState* refuseSecondReInvite(CallStateOwner* owner, const sipstack::SipMessage& reinvite, bool fromClient,
                                    InviteHandler* handler, const std::string& crossingText);

private:
    std::string name;
};
