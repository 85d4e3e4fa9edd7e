#pragma once

#include "sip/call/CallClientTransaction.h"

// An INFO inside a call over the SIP stack: the call keeps its CSeq count and may hold it back
// during the proxy's own re-INVITE; its answers pass on untold.
class InfoTransaction : public CallClientTransaction {
public:
    static const char* const CLASSNAME;

    InfoTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings,
                    RegistrationTable* table, bool fromServer, Call* call);

    void processRequest() override;
    [[nodiscard]] bool heldByMapAlone() const override { return !heldByCall(); }
};
