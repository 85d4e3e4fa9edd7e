#pragma once

#include "sip/SenderFlow.h"
#include "sipstack/NameAddr.h"

#include <string>

class RegistrationTable;

namespace sipstack {
class SipMessage;
} // namespace sipstack

// What both registration transactions read of a softphone's REGISTER and of the server's answer
// to it: who registers, where, for how long, with which client.
class RegistrationRequest {
public:
    static const char* const CLASSNAME;

    // Asked for when neither the Expires header nor the Contact says.
    static constexpr unsigned DEFAULT_EXPIRES = 1200;

    // Throws the stack's ParseError when Expires or the Contact's expires is no number.
    explicit RegistrationRequest(const sipstack::SipMessage& request);

    // Whether a new user would pass the limit, new users still arriving counted: a refresh, a
    // user already arriving and any unregistration always pass.
    [[nodiscard]] bool overUserLimit(const RegistrationTable& table, int maxUsers) const;
    // The expiry the server granted: the request's, replaced by the answer's Expires header and
    // then by its first Contact's expires parameter. A value that is no number is logged and
    // passed over: the answer still reaches the client.
    unsigned grantedExpiry(const sipstack::SipMessage& response) const;
    // An answer that tells no expiry gets the asked one on its first Contact.
    void fillContactExpires(sipstack::SipMessage& response) const;
    // A Contact the registration can be made with: not "*", and with a host.
    [[nodiscard]] bool usableContact() const;
    // The 503 a new user gets past the limit.
    static std::string limitText(int maxUsers);
    // An expiry as the registrations' timers take it: SIP allows up to 2^32-1 seconds, the
    // timers count in int.
    static unsigned bounded(unsigned long seconds);

    std::string userId;
    sipstack::NameAddr contact;
    bool hasContact = false;
    unsigned expires = DEFAULT_EXPIRES;
    // The User-Agent; "Unknown" without one.
    std::string clientName = "Unknown";
    // The flow the REGISTER came on: the user's requests from it are the registered softphone's.
    SenderFlow flow;
};
