#pragma once

// Until the call states exist, calls in tests are driven by this one: it passes every INVITE
// on once its media is reserved and every response at once (SDP rewritten as the call's
// sessions need), lets BYE and INFO through, ends the call on the BYE's answer, and writes down
// what it was given. One call at a time waits for its media.

#include "sip/call/CallState.h"
#include "sip/call/CallStateOwner.h"
#include "sipstack/SdpContents.h"
#include "sipstack/SipMessage.h"

#include <functional>
#include <string>
#include <vector>

namespace calltest {

class PassThroughCallState : public CallState {
public:
    PassThroughCallState() : CallState("PassThrough"), previousIdle(CallState::Idle) { CallState::Idle = this; }
    ~PassThroughCallState() override { CallState::Idle = previousIdle; }
    PassThroughCallState(const PassThroughCallState&) = delete;

    CallState* handleInvite(CallStateOwner* owner, sipstack::SipMessage* invite, bool fromClient,
                            InviteHandler* handler) override
    {
        heard.push_back(std::string("invite") + (fromClient ? " from client" : " from far side"));
        takeInvite(owner, *invite, fromClient, handler);
        if (sipstack::SdpContents* sdp = invite->getSdp()) {
            owner->storeSdp(sdp, fromClient, true);
            owner->processSdp(*sdp, true);
        }
        waiting = owner;
        waitingFromClient = fromClient;
        return mediaReserved(owner);
    }

    CallState* mediaReserved(CallStateOwner* owner) override
    {
        if (owner != waiting || !owner->isAllMediaReserved()) {
            return this;
        }
        waiting = nullptr;
        if (whenReserved) {
            whenReserved();
        }
        if (sipstack::SdpContents* sdp = owner->getLastSdp()) {
            rewrite(owner, sdp, waitingFromClient);
        }
        owner->passOnInvite();
        return this;
    }

    CallState* inviteResponse(CallStateOwner* owner, sipstack::SipMessage* response, bool fromClient) override
    {
        const int code = response->statusCode();
        heard.push_back("response " + std::to_string(code));
        if (code >= 200 && code < 300) {
            owner->callAccepted(*response);
            if (sipstack::SdpContents* sdp = response->getSdp()) {
                owner->storeSdp(sdp, !fromClient, false);
                owner->processSdp(*sdp, false);
                rewrite(owner, sdp, !fromClient);
            }
        }
        owner->passOnResponse();
        return this;
    }

    CallState* ack(CallStateOwner* owner, sipstack::SipMessage*, bool fromClient) override
    {
        heard.push_back(std::string("ack") + (fromClient ? " from client" : " from far side"));
        owner->stopAckTimer();
        return this;
    }

    CallState* handleBye(CallStateOwner* owner, sipstack::SipMessage*) override
    {
        heard.push_back("bye");
        owner->prepareClose();
        return this;
    }

    CallState* byeResponse(CallStateOwner* owner, CallEndReason* reason, sipstack::SipMessage* response) override
    {
        heard.push_back("bye response " + std::to_string(response->statusCode()));
        if (response->statusCode() >= 200) {
            owner->closeMedia(reason);
            owner->callEnded(reason);
        }
        return this;
    }

    CallState* handleInfo(CallStateOwner* owner, sipstack::SipMessage* info, bool fromClient) override
    {
        heard.push_back("info");
        return CallState::handleInfo(owner, info, fromClient);
    }

    CallState* forceDown(CallStateOwner* owner, CallEndReason* reason, bool immediate) override
    {
        owner->closeMedia(reason);
        if (!immediate) {
            owner->callEnded(reason);
        }
        return this;
    }

    std::vector<std::string> heard;
    // Runs when the waiting call's media is reserved, before its INVITE goes on.
    std::function<void()> whenReserved;

private:
    // The bookkeeping of an INVITE a call takes on: its handler, the CSeq of the side it came
    // from, where it came from, and for the first one the dialog's parties.
    static void takeInvite(CallStateOwner* owner, const sipstack::SipMessage& invite, bool fromClient,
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

    // The SDP goes towards the far side when it came from the client, else towards the client.
    static void rewrite(CallStateOwner* owner, sipstack::SdpContents* sdp, bool fromClient)
    {
        if (fromClient) {
            owner->storePeerAddresses(*sdp);
            owner->replaceAddressesToRemote(*sdp);
        } else {
            owner->storeRemoteAddresses(*sdp);
            owner->replaceAddressesToPeer(sdp);
        }
    }

    CallState* const previousIdle;
    CallStateOwner* waiting = nullptr;
    bool waitingFromClient = false;
};

} // namespace calltest
