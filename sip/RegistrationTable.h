#pragma once

#include "sipstack/NameAddr.h"

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

class Call;
class CallEndReason;
class ControlTunnel;
class CProxy;
class TunnelRegistration;
class TunnelRegistrationListener;
class UdpRegistration;

namespace sipstack {
class SipMessage;
} // namespace sipstack

// The local users registered through the proxy, by user id (address of record without port),
// in user-id order. The table owns its registrations; a registration that ends takes itself out
// (remove) before it deletes itself. Engine thread only.
class RegistrationTable {
public:
    static const char* const CLASSNAME;

    explicit RegistrationTable(CProxy* proxy);
    ~RegistrationTable();
    RegistrationTable(const RegistrationTable&) = delete;
    RegistrationTable& operator=(const RegistrationTable&) = delete;

    // The control tunnel new tunnelled registrations are made on; null while none is held.
    void setControlTunnel(ControlTunnel* tunnel) { controlTunnel = tunnel; }
    ControlTunnel* getControlTunnel() const { return controlTunnel; }

    // A new registration of a user that has none, stored; no timer runs yet. Null when a
    // tunnelled one is asked for and the tunnel gives no tunnel-side registration.
    UdpRegistration* create(const std::string& userId, const sipstack::NameAddr& contact, unsigned expires,
                            bool tunneled, bool stunSupport);
    // Stores; another object held under the user id is deleted.
    void put(const std::string& userId, UdpRegistration* registration);
    UdpRegistration* get(const std::string& userId) const;
    [[nodiscard]] bool contains(const std::string& userId) const { return get(userId) != nullptr; }
    [[nodiscard]] bool contains(const UdpRegistration* registration) const;
    // Takes the entry out without deleting it; null when absent.
    UdpRegistration* remove(const std::string& userId);
    std::size_t size() const { return byUser.size(); }
    [[nodiscard]] bool isEmpty() const { return byUser.empty(); }

    // New users whose REGISTER is on its way to the registrar: until answered they count
    // against the user limit as registered ones do. One entry per REGISTER in flight.
    void userArriving(const std::string& userId) { arriving.insert(userId); }
    void userArrived(const std::string& userId);
    [[nodiscard]] bool isArriving(const std::string& userId) const { return arriving.count(userId) > 0; }
    // Registered users and the new ones arriving, each counted once.
    [[nodiscard]] std::size_t countedUsers() const;

    // The first registration whose contact's address of record with port is exactly the text.
    UdpRegistration* getByContact(const std::string& aorWithPort) const;
    // The first registration whose contact's host and port are these; a missing port is 5060 on
    // either side. A softphone's Via names where it sends from, never its user part.
    UdpRegistration* getByContactAddress(const std::string& host, int port) const;
    // The registration of the local client that sent the message.
    UdpRegistration* findRegistrationRequestCameFrom(const sipstack::SipMessage& message) const;
    // The registration of the local client a request from the service side is for.
    UdpRegistration* findRegistrationDestinedTo(const sipstack::SipMessage& request) const;
    // The registration whose softphone sent the request on the flow it registered on; null for a
    // stranger, whatever user its From names.
    UdpRegistration* findRegistrationOfFlow(const sipstack::SipMessage& request) const;
    // Whether a registered softphone's REGISTER came from the address.
    [[nodiscard]] bool holdsRegistrationFrom(const std::string& host) const;

    [[nodiscard]] bool hasUdpRegistrations() const { return hasMode("UDP"); }
    [[nodiscard]] bool hasTcpRegistrations() const { return hasMode("TCP"); }
    [[nodiscard]] bool hasTunneledRegistrations() const;

    // The control tunnel came up again: every tunnelled user is registered on it anew.
    void reregisterAll();
    // Forces every call down with the reason; the calls are deleted later.
    void clearAllCalls(CallEndReason* reason);
    // Proxy shutdown: calls forced down and deleted at once, tunnel sides closed, all deleted.
    void deleteAll();
    int getTotalNumberOfCalls() const;
    // The sum of what every user's calls weigh.
    std::size_t sumOverCalls(const std::function<std::size_t(const Call&)>& weight) const;
    // A repeated 2xx to an INVITE of the proxy's own, acknowledged again by the call that sent
    // it; false when no call did.
    [[nodiscard]] bool acknowledgeAgain(const sipstack::SipMessage& response) const;

    std::string toString() const;
    std::string dumpAll() const;
    std::string dumpAllCalls() const;

    // A tunnelled registration that left the table lives until the tunnel server answers its
    // unregistration; the table still ends it when the proxy stops first.
    void awaitUnregistration(TunnelRegistration* registration) { leaving.insert(registration); }
    void unregistrationAnswered(TunnelRegistration* registration) { leaving.erase(registration); }
    // The listener goes: no registration, in the table or leaving it, tells it anything more.
    void forgetListener(const TunnelRegistrationListener* listener);

private:
    void forgetLeaving(const std::string& userId);
    [[nodiscard]] bool hasMode(const std::string& mode) const;

    std::map<std::string, std::unique_ptr<UdpRegistration>> byUser;
    std::set<TunnelRegistration*> leaving;
    std::multiset<std::string> arriving;
    ControlTunnel* controlTunnel = nullptr;
    CProxy* proxy;
};
