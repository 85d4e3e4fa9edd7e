#pragma once

#include "sip/call/CallClientTransaction.h"

// A BYE inside a call over the SIP stack: the call hears the BYE and its answer, the BYE and
// the answer pass on in any case.
class ByeTransaction : public CallClientTransaction {
public:
    static const char* const CLASSNAME;

    ByeTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings,
                   RegistrationTable* table, bool fromServer, Call* call);

    void processRequest() override;
    void processResponse(std::unique_ptr<sipstack::SipMessage> response) override;
};
