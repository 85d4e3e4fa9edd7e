#pragma once

#include "sip/ProxySettings.h"

#include <memory>
#include <string>

class CallEnvironment;
class DeferredDelete;
class DelayedRequestHandler;
class RegistrationTable;
class RequestMap;

namespace sipstack {
class SipMessage;
class SipStack;
class Uri;
} // namespace sipstack

// What the proxy's transactions, registrations and calls ask of the proxy that made them: its
// addresses, the tables they file themselves in, the ways out for their messages and what the
// engine learnt of the server and the network. The proxy outlives all of them. Engine thread only.
// Only reprocess (a dispatch) and removeDelayedTransaction may delete what called them.
class CProxy {
public:
    virtual ~CProxy() = default;

    // The proxy's own address as it appears in Via, Record-Route and Contact.
    virtual const sipstack::Uri& getOwnUri() const = 0;
    // The service's SIP server; kept in place for the proxy's life: transactions hold a reference.
    virtual const sipstack::Uri& getServerUri() const = 0;
    // Null while the proxy is disabled (no port bound).
    virtual sipstack::SipStack* getStack() const = 0;
    // The settings a message dispatched now is handled with; also those of a call's own requests.
    virtual ProxySettings readSettings() const = 0;

    // The open transactions; transactions file themselves here when they forward.
    virtual RequestMap& getRequestMap() = 0;
    // What waits for a later pass or an answer; a stop deletes what still waits.
    virtual DeferredDelete& getDeferredDelete() = 0;
    virtual RegistrationTable& getRegistrations() = 0;
    // What new calls reach outside their dialog; null: the engine's.
    virtual CallEnvironment* getCallEnvironment() const = 0;

    virtual bool getServerSupportsIce() const = 0;
    virtual bool getServerSupportsStunTurn() const = 0;
    // A direct registrar's answer without a Server header: nothing says the server is too old.
    virtual void setServerSupportsStunTurn(bool supports) = 0;
    // The version a registrar's Server header names, which gates what the server is told.
    virtual void setProxyServerVersion(const std::string& version) = 0;

    // The STUN manager's verdict of the moment.
    [[nodiscard]] virtual bool isUdpConfirmed() const = 0;
    // Whether NAT discovery found this address to be the public one.
    [[nodiscard]] virtual bool isPublicAddress(const std::string& address) const = 0;
    // A registration's answer tells whether the road to the server works without the tunnel.
    virtual void reconsiderControlTunnel(bool udpWorks) = 0;

    // Sends a copy through the control tunnel; without a tunnel, or when it does not fit (into a
    // frame, or into a congested tunnel's backlog), it is logged and dropped. Whether it went: a
    // request's transaction fails at once when it did not; an answer's sender need not look.
    virtual bool sendToTunnel(const sipstack::SipMessage& message) = 0;
    // A held request handed back, dispatched again at once as if it had just arrived.
    virtual void reprocess(std::unique_ptr<sipstack::SipMessage> message, bool fromTunnel) = 0;
    // The proxy owns a held request's handler from here on.
    virtual void addDelayedTransaction(DelayedRequestHandler* handler) = 0;
    // Deletes the handler when it is held (often the caller itself); nothing otherwise.
    virtual void removeDelayedTransaction(DelayedRequestHandler* handler) = 0;
};
