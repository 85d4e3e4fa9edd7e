#pragma once

#include "sip/ProxyClientTransaction.h"
#include "sip/TunnelProxyTransaction.h"

#include <memory>

// The forwarding side of a call's transaction, on one of the two roads to the service: over the
// SIP stack (ProxyClientTransaction) or through the control tunnel (TunnelProxyTransaction). The
// call's transactions are written once over either leg; the legs are built alike, from the
// request's direction (fromServer: it travels from the service's side to the local client).
template <class Forwarding>
class CallLeg;

template <>
class CallLeg<ProxyClientTransaction> : public ProxyClientTransaction {
public:
    static constexpr bool throughTunnel = false;

protected:
    CallLeg(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings,
            RegistrationTable* table, bool /*fromServer*/)
        : ProxyClientTransaction(std::move(request), proxy, std::move(settings), table)
    {
    }
};

// A request from the service's side came through the tunnel; one from the local client goes into
// it. A missing answer reaches the call's transaction as a 408 of its own, so that the call moves
// on.
template <>
class CallLeg<TunnelProxyTransaction> : public TunnelProxyTransaction {
public:
    static constexpr bool throughTunnel = true;

protected:
    CallLeg(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings,
            RegistrationTable* table, bool fromServer)
        : TunnelProxyTransaction(std::move(request), proxy, std::move(settings), table, fromServer)
    {
    }

    [[nodiscard]] bool hearsItsOwnTimeout() const override { return true; }
};
