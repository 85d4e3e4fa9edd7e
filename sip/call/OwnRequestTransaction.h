#pragma once

#include "sip/ProxyClientTransaction.h"
#include "sip/call/CallTransaction.h"

// A request the proxy itself sends inside a call (its BYE, its re-INVITE, the CANCEL of a
// forwarded INVITE). It leaves as the call built it; its answers go to the call and no further.
class OwnRequestTransaction : public ProxyClientTransaction, public CallTransaction {
public:
    static const char* const CLASSNAME;

    // towardsClient: the request goes to the local client.
    OwnRequestTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings,
                          bool towardsClient, Call* call);

    // Sends the request through a new transaction, which lives on in the request map while it
    // waits for answers and is deleted at once when it is not filed there (locked service mode).
    static void send(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, const ProxySettings& settings,
                     bool towardsClient, Call* call);
    // Where a request of the proxy's own goes: to the local client by its first Route, else its
    // request-URI; to the service's SIP server otherwise.
    static sipstack::Uri targetOf(const sipstack::SipMessage& request, bool towardsClient,
                                  const sipstack::Uri& serverUri);

    void sendRequest();
    void processResponse(std::unique_ptr<sipstack::SipMessage> response) override;
    void ack(std::unique_ptr<sipstack::SipMessage> ackMessage) override;
    const sipstack::SipMessage* getOriginalRequest() const override { return request.get(); }
    void reprocess() override {}
    std::string toString() const override;

protected:
    using ProxyClientTransaction::sendRequest;
    void determineRequestTarget() override;
    void formatRequest(sipstack::SipMessage&) override {}
    [[nodiscard]] bool isFiled() const override;
    [[nodiscard]] bool isFinished() const override { return done; }
    void rejectOrphan() override {}
};
