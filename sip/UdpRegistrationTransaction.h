#pragma once

#include "sip/ArrivingUser.h"
#include "sip/ProxyClientTransaction.h"
#include "sip/RegistrationRequest.h"

#include <optional>

// A softphone's REGISTER sent to the service's SIP server directly (over UDP or TCP): the proxy
// puts itself on the Path and the server's address on the Route, keeps to its user limit, and on
// the server's answer makes, refreshes or ends the user's local registration.
class UdpRegistrationTransaction : public ProxyClientTransaction {
public:
    static const char* const CLASSNAME;

    UdpRegistrationTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings,
                               RegistrationTable* registrations);

    void processRequest() override;
    void processResponse(std::unique_ptr<sipstack::SipMessage> response) override;

protected:
    void formatRequest(sipstack::SipMessage& message) override;
    void formatResponse(sipstack::SipMessage& response) override;

private:
    void addPath(sipstack::SipMessage& message) const;
    [[nodiscard]] bool clientMayUseStun() const;
    void registerDirectly(const sipstack::SipMessage& response, unsigned granted);
    void takeServerVersion(const sipstack::SipMessage& response);

    std::optional<RegistrationRequest> registering;
    std::optional<ArrivingUser> arriving;
};
