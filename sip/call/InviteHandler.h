#pragma once

#include <string>

namespace sipstack {
class SdpContents;
class SipMessage;
} // namespace sipstack

// How a call drives the INVITE transaction it currently holds. The SDP and the direct-media
// text are borrowed for the call's duration; the transaction copies what it sends.
class InviteHandler {
public:
    virtual ~InviteHandler() = default;

    // Forwards the held INVITE, with the SDP as its body when given. The direct-media value
    // matters to the tunnelled kind only.
    virtual void passOnInvite(const sipstack::SdpContents* sdp, const std::string* directMedia) = 0;
    // Passes the held response on, with the SDP as its body when given.
    virtual void passOnResponse(const sipstack::SdpContents* sdp, const std::string* directMedia) = 0;
    // Sends a response the call made towards the INVITE's sender.
    virtual void sendOwnResponse(sipstack::SipMessage& response) = 0;
    virtual void reject(int code, const std::string& text) = 0;
    virtual void sendCancel() = 0;
    // Takes the transaction out of the proxy's request map when it was filed there.
    [[nodiscard]] virtual bool removeFromRequestMap() = 0;
    virtual std::string toString() const = 0;
    // The INVITE itself, from which the call builds its own responses.
    virtual const sipstack::SipMessage& getHeldInvite() const = 0;
};
