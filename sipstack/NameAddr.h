#pragma once

#include "sipstack/Uri.h"

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

struct osip_from;

namespace sipstack {

// A name-addr or a bare URI with header parameters, as in From, To, Contact, Route,
// Record-Route and Path; also the "*" of a Contact that removes all bindings.
class NameAddr {
public:
    // "<sip:>", to be filled in.
    NameAddr();
    explicit NameAddr(const Uri& uri);
    // Throws ParseError when the text is no name-addr.
    explicit NameAddr(std::string_view text);
    NameAddr(const NameAddr& other);
    NameAddr& operator=(const NameAddr& other);
    ~NameAddr();

    // The "*" Contact.
    bool isAllContacts() const;

    // Empty "sip:" for the "*" Contact.
    Uri uri() const;
    void setUri(const Uri& uri);

    // Header parameters (tag, expires, +sip.ice, lr on Route entries is a URI parameter).
    bool hasParam(std::string_view name) const;
    // Empty for a parameter without value or one that is absent.
    std::string param(std::string_view name) const;
    void setParam(std::string_view name, const std::string& value);
    // A parameter without value, such as +sip.ice.
    void setParam(std::string_view name);
    void removeParam(std::string_view name);

    // The expires parameter; throws ParseError when it is absent or no 32-bit number.
    unsigned long expires() const;

    std::string toString() const;

private:
    friend class SipMessage;
    friend class Helper;

    struct Deleter {
        void operator()(osip_from* addr) const;
    };

    explicit NameAddr(osip_from* adopted);
    static NameAddr copyOf(const osip_from* addr);
    osip_from* cloneRaw() const;

    std::unique_ptr<osip_from, Deleter> addr_;
};

std::ostream& operator<<(std::ostream& out, const NameAddr& addr);

} // namespace sipstack
