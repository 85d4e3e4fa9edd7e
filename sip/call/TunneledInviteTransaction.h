#pragma once

#include "sip/call/InviteHandler.h"
#include "sip/call/TunnelCallTransaction.h"

#include <memory>
#include <optional>
#include <string>

// An INVITE inside a tunnelled call: the call's state decides when the INVITE is forwarded and
// what becomes of each response, which the transaction holds until told. A failure passed to
// the local client is acknowledged towards the service by the proxy itself, and the transaction
// waits for the client's own ACK. The direct-media header travels towards the service only.
class TunneledInviteTransaction : public TunnelCallTransaction, public InviteHandler {
public:
    static const char* const CLASSNAME;

    TunneledInviteTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings,
                              RegistrationTable* table, bool fromServer, Call* call);
    ~TunneledInviteTransaction() override;

    void processRequest() override;
    void processResponse(std::unique_ptr<sipstack::SipMessage> response) override;
    void ack(std::unique_ptr<sipstack::SipMessage> ackMessage) override;
    void cancel(std::unique_ptr<sipstack::SipMessage> cancelMessage) override;
    // Not while the call holds it after taking it out of the request map.
    [[nodiscard]] bool isDone() const override { return done && !handedToCall; }
    [[nodiscard]] bool heldByMapAlone() const override { return !heldByCall(); }
    std::string toString() const override { return TunnelCallTransaction::toString(); }

    void passOnInvite(const sipstack::SdpContents* sdp, const std::string* directMedia) override;
    void passOnResponse(const sipstack::SdpContents* sdp, const std::string* directMedia) override;
    void sendOwnResponse(sipstack::SipMessage& response) override { sendResponse(response); }
    void reject(int code, const std::string& text) override { SipProxyTransaction::reject(code, text); }
    void sendCancel() override;
    [[nodiscard]] bool removeFromRequestMap() override;
    const sipstack::SipMessage& getHeldInvite() const override { return *request; }

protected:
    const InviteHandler* asInviteHandler() const override { return this; }
    void formatRequest(sipstack::SipMessage& message) override;
    void formatResponse(sipstack::SipMessage& response) override;

private:
    void answerCachedCancel(const sipstack::SipMessage& cancelMessage);
    // While the INVITE waits unforwarded it is filed under its own key, so that its CANCEL finds
    // it; forwarding files it under the forwarded request's key instead.
    void fileWhileHeld();
    void unfileHeld();
    // The ACK of a failure from the service, made here for an INVITE of the local client.
    std::unique_ptr<sipstack::SipMessage> makeOwnFailureAck() const;
    void passOnAnswer(std::unique_ptr<sipstack::SipMessage> response);

    std::unique_ptr<sipstack::SipMessage> heldResponse;
    std::optional<std::string> directMedia;
    bool handedToCall = false;
    // An ACK is forwarded only for an acceptance; the ACK of a failure ends at this hop.
    bool acceptancePassedOn = false;
};
