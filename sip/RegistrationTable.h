#pragma once

#include "sipstack/Uri.h"

#include <optional>
#include <string>

class CallEndReason;
class ControlTunnel;
class CProxy;

namespace sipstack {
class SipMessage;
} // namespace sipstack

// The softphone's registered users, as the proxy sees them: what keep-alives, the control-tunnel
// decisions, the status pages and the proxy's stop ask of them. Engine thread only.
class RegistrationTable {
public:
    static const char* const CLASSNAME;

    explicit RegistrationTable(CProxy* proxy) : proxy_(proxy) {}
    RegistrationTable(const RegistrationTable&) = delete;
    RegistrationTable& operator=(const RegistrationTable&) = delete;

    // The control tunnel new tunnelled registrations are made on.
    void setControlTunnel(ControlTunnel* tunnel) { controlTunnel_ = tunnel; }
    // Registers every tunnelled user again on the tunnel now held.
    void reregisterAll() {}

    [[nodiscard]] bool isEmpty() const { return true; }
    [[nodiscard]] bool hasUdpRegistrations() const { return false; }
    [[nodiscard]] bool hasTcpRegistrations() const { return false; }
    [[nodiscard]] bool hasTunneledRegistrations() const { return false; }
    int getTotalNumberOfCalls() const { return 0; }

    // Where the user registered under the address of record (user@host, no port) is reached.
    std::optional<sipstack::Uri> getContactUri(const std::string& aor) const
    {
        (void)aor;
        return std::nullopt;
    }
    // Whether some registration's contact is this "host:port".
    [[nodiscard]] bool hasContact(const std::string& hostPort) const
    {
        (void)hostPort;
        return false;
    }
    // Whether the message is for a registered user, or came from one.
    [[nodiscard]] bool isDestinedToRegistration(const sipstack::SipMessage& message) const
    {
        (void)message;
        return false;
    }
    [[nodiscard]] bool cameFromRegistration(const sipstack::SipMessage& message) const
    {
        (void)message;
        return false;
    }
    // Forces every call down with the reason.
    void clearAllCalls(CallEndReason* reason) { (void)reason; }
    void deleteAll() {}

    std::string toString() const { return "Registrations: <empty>"; }
    std::string dumpAll() const { return std::string(); }
    std::string dumpAllCalls() const { return std::string(); }

private:
    CProxy* proxy_;
    ControlTunnel* controlTunnel_ = nullptr;
};
