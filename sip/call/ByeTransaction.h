#pragma once

#include "sip/call/ForwardedCallTransaction.h"

// A BYE inside a call: the call hears the BYE and its answer, the BYE and the answer pass on in
// any case.
template <class Forwarding>
class BasicByeTransaction : public ForwardedCallTransaction<Forwarding> {
public:
    static constexpr const char* CLASSNAME =
        CallLeg<Forwarding>::throughTunnel ? "TunneledByeTransaction" : "ByeTransaction";

    BasicByeTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings,
                        RegistrationTable* table, bool fromServer, Call* call);

    void processRequest() override;
    void processResponse(std::unique_ptr<sipstack::SipMessage> response) override;
};

extern template class BasicByeTransaction<ProxyClientTransaction>;
extern template class BasicByeTransaction<TunnelProxyTransaction>;

using ByeTransaction = BasicByeTransaction<ProxyClientTransaction>;
using TunneledByeTransaction = BasicByeTransaction<TunnelProxyTransaction>;
