#pragma once

#include "sip/TunnelProxyTransaction.h"
#include "sip/call/CallTransaction.h"

// A request the proxy itself sends inside a tunnelled call: through the control tunnel towards
// the service, through the stack towards the local client. It leaves as the call built it, its
// answers go to the call and no further, and it answers nobody itself.
class OwnTunneledRequestTransaction : public TunnelProxyTransaction, public CallTransaction {
public:
    static const char* const CLASSNAME;

    // towardsClient: the request goes to the local client.
    OwnTunneledRequestTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy,
                                  ProxySettings settings, bool towardsClient, Call* call);

    // Sends the request through a new transaction, which lives on in the request map while it
    // waits for answers and is deleted at once when it is not filed there (locked service mode).
    static void send(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, const ProxySettings& settings,
                     bool towardsClient, Call* call);

    void sendRequest();
    void processResponse(std::unique_ptr<sipstack::SipMessage> response) override;
    void ack(std::unique_ptr<sipstack::SipMessage> ackMessage) override;
    const sipstack::SipMessage* getOriginalRequest() const override { return request.get(); }
    void reprocess() override {}
    std::string toString() const override;

protected:
    using TunnelProxyTransaction::sendRequest;
    void determineRequestTarget() override;
    void formatRequest(sipstack::SipMessage&) override {}
    // The request is the proxy's own: a rejection (the tunnel's 408) has nobody to go to.
    void sendResponse(sipstack::SipMessage&) override {}
    [[nodiscard]] bool isFiled() const override;
    [[nodiscard]] bool isFinished() const override { return done; }
    [[nodiscard]] bool hearsItsOwnTimeout() const override { return true; }
    void rejectOrphan() override {}
};
