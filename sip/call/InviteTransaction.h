#pragma once

#include "sip/call/CallClientTransaction.h"
#include "sip/call/InviteHandler.h"

#include <memory>
#include <string>

// An INVITE inside a call over the SIP stack: the call's state decides when the INVITE is
// forwarded and what becomes of each response, which the transaction holds until told.
class InviteTransaction : public CallClientTransaction, public InviteHandler {
public:
    static const char* const CLASSNAME;

    InviteTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings,
                      RegistrationTable* table, bool fromServer, Call* call);
    ~InviteTransaction() override;

    void processRequest() override;
    void processResponse(std::unique_ptr<sipstack::SipMessage> response) override;
    void ack(std::unique_ptr<sipstack::SipMessage> ackMessage) override;
    void cancel(std::unique_ptr<sipstack::SipMessage> cancelMessage) override;
    // Not while the call holds it after taking it out of the request map.
    [[nodiscard]] bool isDone() const override { return done && !handedToCall; }
    [[nodiscard]] bool heldByMapAlone() const override { return !heldByCall(); }
    std::string toString() const override { return CallClientTransaction::toString(); }

    void passOnInvite(const sipstack::SdpContents* sdp, const std::string* directMedia) override;
    void passOnResponse(const sipstack::SdpContents* sdp, const std::string* directMedia) override;
    void sendOwnResponse(sipstack::SipMessage& response) override;
    void reject(int code, const std::string& text) override;
    void sendCancel() override;
    [[nodiscard]] bool removeFromRequestMap() override;
    const sipstack::SipMessage& getHeldInvite() const override { return *request; }

protected:
    const InviteHandler* asInviteHandler() const override { return this; }

private:
    void answerCachedCancel(const sipstack::SipMessage& cancelMessage);
    // While the INVITE waits unforwarded it is filed under its own key, so that its CANCEL finds
    // it; forwarding files it under the forwarded request's key instead.
    void fileWhileHeld();
    void unfileHeld();

    std::unique_ptr<sipstack::SipMessage> heldResponse;
    bool handedToCall = false;
};
