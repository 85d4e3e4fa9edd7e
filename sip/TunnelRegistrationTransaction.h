#pragma once

#include "sip/ArrivingUser.h"
#include "sip/RegistrationRequest.h"
#include "sip/TunnelProxyTransaction.h"
#include "sip/TunnelRegistrationListener.h"

#include <optional>

// A softphone's REGISTER carried through the control tunnel. On the server's 200 for a new user
// the proxy registers the user on the tunnel server too and keeps the 200 back until that is
// confirmed: the softphone never believes in a registration the tunnel server refused. While it
// waits, the transaction stays in the request map and ends itself when the answer comes.
class TunnelRegistrationTransaction : public TunnelProxyTransaction, public TunnelRegistrationListener {
public:
    static const char* const CLASSNAME;

    TunnelRegistrationTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings,
                                  RegistrationTable* registrations);
    ~TunnelRegistrationTransaction() override;

    void processRequest() override;
    void processResponse(std::unique_ptr<sipstack::SipMessage> response) override;
    std::string toString() const override;

    // Both end the transaction: it must not be touched afterwards.
    void userRegistered() override;
    void userRegistrationFailed(const std::string& text) override;

protected:
    void formatRequest(sipstack::SipMessage& message) override;
    void formatResponse(sipstack::SipMessage& response) override;

private:
    // Whether the REGISTER may go on; answered and done otherwise.
    [[nodiscard]] bool acceptable();
    // A 200 with a positive expiry: true when the answer is kept back for the tunnel server.
    [[nodiscard]] bool registerOnTunnel(std::unique_ptr<sipstack::SipMessage>& response, unsigned granted);
    void dropDirectRegistrationWhenForced();
    void takeResponse(std::unique_ptr<sipstack::SipMessage> response);

    std::optional<RegistrationRequest> registering;
    std::unique_ptr<sipstack::SipMessage> heldResponse;
    std::optional<ArrivingUser> arriving;
};
