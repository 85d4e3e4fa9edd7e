#pragma once

#include "sip/ProxyClientTransaction.h"
#include "sip/call/CallTransaction.h"

// What the call's transactions over the SIP stack share: the forwarding of a proxy transaction,
// the call side, and a log text of their class name and the request.
class CallClientTransaction : public CallTransaction, public ProxyClientTransaction {
public:
    CallClientTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings,
                          RegistrationTable* table, bool fromServer, Call* call, const char* className);

    void reprocess() override { processRequest(); }
    std::string toString() const override;

protected:
    [[nodiscard]] bool isFiled() const override;
    [[nodiscard]] bool isFinished() const override { return done; }
    // 481: the dialog is gone.
    void rejectOrphan() override;
    [[nodiscard]] bool abandonUnanswered() override;

    // A final answer went back without the request being forwarded.
    bool answered = false;

private:
    const char* const className;
};
