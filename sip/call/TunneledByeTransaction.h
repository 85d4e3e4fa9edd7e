#pragma once

#include "sip/call/TunnelCallTransaction.h"

// A BYE inside a tunnelled call: the call hears the BYE and its answer, the BYE and the answer
// pass on in any case.
class TunneledByeTransaction : public TunnelCallTransaction {
public:
    static const char* const CLASSNAME;

    TunneledByeTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings,
                           RegistrationTable* table, bool fromServer, Call* call);

    void processRequest() override;
    void processResponse(std::unique_ptr<sipstack::SipMessage> response) override;
};
