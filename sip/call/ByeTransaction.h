#pragma once

#include "sip/ProxyClientTransaction.h"
#include "sip/call/CallTransaction.h"

// A BYE inside a call over the SIP stack: the call hears the BYE and its answer, the BYE and
// the answer pass on in any case.
class ByeTransaction : public CallTransaction, public ProxyClientTransaction {
public:
    static const char* const CLASSNAME;

    ByeTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings,
                   RegistrationTable* table, bool fromServer, Call* call);

    void processRequest() override;
    void processResponse(std::unique_ptr<sipstack::SipMessage> response) override;
    void reprocess() override { processRequest(); }
    std::string toString() const override;

protected:
    [[nodiscard]] bool isFiled() const override;
    [[nodiscard]] bool isFinished() const override { return done; }
    void rejectOrphan() override;
};
