#pragma once

#include "sip/call/CallLeg.h"
#include "sip/call/CallTransaction.h"

// A request the proxy itself sends inside a call (its BYE, its re-INVITE, the CANCEL of a
// forwarded INVITE). It leaves as the call built it; its answers go to the call and no further.
// Through the tunnel it goes towards the service by the control tunnel and towards the local
// client by the stack, and it answers nobody itself.
template <class Forwarding>
class BasicOwnRequestTransaction : public CallLeg<Forwarding>, public CallTransaction {
public:
    static constexpr const char* CLASSNAME =
        CallLeg<Forwarding>::throughTunnel ? "OwnTunneledRequestTransaction" : "OwnRequestTransaction";

    // towardsClient: the request goes to the local client.
    BasicOwnRequestTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings,
                               bool towardsClient, Call* call);

    // Sends the request through a new transaction, which lives on in the request map while it
    // waits for answers and is deleted at once when it is not filed there (locked service mode).
    static void send(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, const ProxySettings& settings,
                     bool towardsClient, Call* call);
    // Where a request of the proxy's own goes: to the local client by its first Route, else its
    // request-URI; to the service's side otherwise.
    static sipstack::Uri targetOf(const sipstack::SipMessage& request, bool towardsClient,
                                  const sipstack::Uri& serviceUri);

    void sendRequest();
    void processResponse(std::unique_ptr<sipstack::SipMessage> response) override;
    void ack(std::unique_ptr<sipstack::SipMessage> ackMessage) override;
    const sipstack::SipMessage* getOriginalRequest() const override { return this->request.get(); }
    void reprocess() override {}
    std::string toString() const override;

protected:
    using Leg = CallLeg<Forwarding>;
    using Leg::sendRequest;

    void determineRequestTarget() override;
    void formatRequest(sipstack::SipMessage&) override {}
    void sendResponse(std::unique_ptr<sipstack::SipMessage> response) override;
    [[nodiscard]] bool isFiled() const override;
    [[nodiscard]] bool isFinished() const override { return this->done; }
    void rejectOrphan() override {}
};

extern template class BasicOwnRequestTransaction<ProxyClientTransaction>;
extern template class BasicOwnRequestTransaction<TunnelProxyTransaction>;

using OwnRequestTransaction = BasicOwnRequestTransaction<ProxyClientTransaction>;
using OwnTunneledRequestTransaction = BasicOwnRequestTransaction<TunnelProxyTransaction>;
