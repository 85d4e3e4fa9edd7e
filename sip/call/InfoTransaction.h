#pragma once

#include "sip/call/ForwardedCallTransaction.h"

// An INFO inside a call: the call keeps its CSeq count and may hold it back during the proxy's
// own re-INVITE; its answers pass on untold.
template <class Forwarding>
class BasicInfoTransaction : public ForwardedCallTransaction<Forwarding> {
public:
    static constexpr const char* CLASSNAME =
        CallLeg<Forwarding>::throughTunnel ? "TunneledInfoTransaction" : "InfoTransaction";

    BasicInfoTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings,
                         RegistrationTable* table, bool fromServer, Call* call);

    void processRequest() override;
    [[nodiscard]] bool heldByMapAlone() const override { return !this->heldByCall(); }
};

extern template class BasicInfoTransaction<ProxyClientTransaction>;
extern template class BasicInfoTransaction<TunnelProxyTransaction>;

using InfoTransaction = BasicInfoTransaction<ProxyClientTransaction>;
using TunneledInfoTransaction = BasicInfoTransaction<TunnelProxyTransaction>;
