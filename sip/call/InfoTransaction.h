#pragma once

#include "sip/ProxyClientTransaction.h"
#include "sip/call/CallTransaction.h"

// An INFO inside a call over the SIP stack: the call keeps its CSeq count and may hold it back
// during the proxy's own re-INVITE; its answers pass on untold.
class InfoTransaction : public CallTransaction, public ProxyClientTransaction {
public:
    static const char* const CLASSNAME;

    InfoTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings,
                    RegistrationTable* table, bool fromServer, Call* call);

    void processRequest() override;
    void reprocess() override { processRequest(); }
    [[nodiscard]] bool heldByMapAlone() const override { return !heldByCall(); }
    std::string toString() const override;

protected:
    [[nodiscard]] bool isFiled() const override;
    [[nodiscard]] bool isFinished() const override { return done; }
    void rejectOrphan() override;
};
