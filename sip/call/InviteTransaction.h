#pragma once

#include "sip/call/ForwardedCallTransaction.h"
#include "sip/call/InviteHandler.h"

class CallEnvironment;

#include <memory>
#include <optional>
#include <string>

// An INVITE inside a call: the call's state decides when the INVITE is forwarded and what
// becomes of each response, which the transaction holds until told.
//
// Through the tunnel, a failure passed to the local client is acknowledged towards the service
// by the proxy itself, and the transaction waits for the client's own ACK; the direct-media
// header travels towards the service only.
template <class Forwarding>
class BasicInviteTransaction : public ForwardedCallTransaction<Forwarding>, public InviteHandler {
public:
    static constexpr const char* CLASSNAME =
        CallLeg<Forwarding>::throughTunnel ? "TunneledInviteTransaction" : "InviteTransaction";

    BasicInviteTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings,
                           RegistrationTable* table, bool fromServer, Call* call);
    ~BasicInviteTransaction() override;

    // Also refuses an offer whose SDP cannot be read (488), and a new call from a source with
    // as many calls waiting for a first answer as it may have (503), before any call state sees
    // it.
    void validateRequest() override;
    void processRequest() override;
    void processResponse(std::unique_ptr<sipstack::SipMessage> response) override;
    void ack(std::unique_ptr<sipstack::SipMessage> ackMessage) override;
    void cancel(std::unique_ptr<sipstack::SipMessage> cancelMessage) override;
    // Not while the call holds it after taking it out of the request map.
    [[nodiscard]] bool isDone() const override { return this->done && !handedToCall; }
    [[nodiscard]] bool heldByMapAlone() const override { return !this->heldByCall(); }
    std::string toString() const override { return Base::toString(); }

    void passOnInvite(const sipstack::SdpContents* sdp, const std::string* directMedia) override;
    void passOnResponse(const sipstack::SdpContents* sdp, const std::string* directMedia) override;
    void sendOwnResponse(sipstack::SipMessage& response) override;
    void reject(int code, const std::string& text) override;
    void sendCancel() override;
    [[nodiscard]] bool removeFromRequestMap() override;
    const sipstack::SipMessage& getHeldInvite() const override { return *this->request; }

protected:
    using Base = ForwardedCallTransaction<Forwarding>;
    using Leg = typename Base::Leg;
    using Base::answered;
    using Base::cseqOffset;
    using Base::done;
    using Base::forwardedRequest;
    using Base::fromServer;
    using Base::getCall;
    using Base::liveCall;
    using Base::logId;
    using Base::proxy;
    using Base::request;
    using Base::sendResponse;
    using Base::settings;

    const InviteHandler* asInviteHandler() const override { return this; }
    void formatRequest(sipstack::SipMessage& message) override;
    void formatResponse(sipstack::SipMessage& response) override;

private:
    void answerCachedCancel(const sipstack::SipMessage& cancelMessage);
    // Whether the call's state left a new INVITE (no repeat of its side's last) unanswered.
    [[nodiscard]] bool ignoredNewInvite();
    // Answers an INVITE the call's state ignored.
    void refuseIgnored();
    void refuseBeyondPendingBound() const;
    // Towards the service, an INVITE that starts a call and would not fit into one tunnel frame
    // once forwarded is refused 513 before the call reserves any media or leg.
    void refuseTooLargeForTunnel() const;
    // An answer of the engine's own to a refusal that passes with time: it says when to retry.
    std::unique_ptr<sipstack::SipMessage> makeRetryLaterAnswer(int code) const;
    CallEnvironment& callEnvironment() const;
    // While the INVITE waits unforwarded it is filed under its own key, so that its CANCEL finds
    // it; forwarding files it under the forwarded request's key instead.
    void fileWhileHeld();
    void unfileHeld();
    // Passes the held response on, the call having decided.
    void passOnHeld();
    // The call no longer drives this INVITE.
    void forgetHandler();
    // The ACK of a failure from the service, made here for an INVITE of the local client.
    std::unique_ptr<sipstack::SipMessage> makeOwnFailureAck() const;
    void passOnAnswer(std::unique_ptr<sipstack::SipMessage> response);
    // A final answer went back to the INVITE's sender: only then may an ACK come.
    [[nodiscard]] bool finallyAnswered() const { return answered || finalPassedOn; }

    std::unique_ptr<sipstack::SipMessage> heldResponse;
    // The direct-media header's text the call chose; only the tunnel's road carries it.
    std::optional<std::string> directMedia;
    bool handedToCall = false;
    // Through the tunnel an ACK is forwarded only for an acceptance; the ACK of a failure ends at
    // this hop.
    bool acceptancePassedOn = false;
    bool finalPassedOn = false;
    // The final answer the client got was the engine's own: the far side never saw it, so the
    // client's ACK of it goes no further.
    bool ownFinalAnswer = false;
};

extern template class BasicInviteTransaction<ProxyClientTransaction>;
extern template class BasicInviteTransaction<TunnelProxyTransaction>;

using InviteTransaction = BasicInviteTransaction<ProxyClientTransaction>;
using TunneledInviteTransaction = BasicInviteTransaction<TunnelProxyTransaction>;
