#pragma once

#include "sip/call/TunnelCallTransaction.h"

// An INFO inside a tunnelled call: the call keeps its CSeq count and may hold it back during the
// proxy's own re-INVITE; its answers pass on untold.
class TunneledInfoTransaction : public TunnelCallTransaction {
public:
    static const char* const CLASSNAME;

    TunneledInfoTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings,
                            RegistrationTable* table, bool fromServer, Call* call);

    void processRequest() override;
    [[nodiscard]] bool heldByMapAlone() const override { return !heldByCall(); }
};
