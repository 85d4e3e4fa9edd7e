#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

struct osip_uri;

namespace sipstack {

// A SIP, SIPS or other URI (tel:, ...). Other schemes are kept as opaque text after the colon;
// of a tel: URI the number reads as the user.
class Uri {
public:
    // "sip:" with an empty host, to be filled in.
    Uri();
    // Throws ParseError when the text is no URI.
    explicit Uri(std::string_view text);
    Uri(const Uri& other);
    Uri& operator=(const Uri& other);
    ~Uri();

    std::string scheme() const;
    // The user part unescaped (it may hold any byte, NUL included).
    std::string user() const;
    void setUser(const std::string& user);
    std::string password() const;
    std::string host() const;
    void setHost(const std::string& host);
    // 0 when the URI names no port; throws ParseError when the port is not a number.
    int port() const;
    // 0 removes the port.
    void setPort(int port);

    // URI parameters (lr, maddr, transport, ...); names compare without case.
    bool hasParam(std::string_view name) const;
    // Empty for a parameter without value or one that is absent.
    std::string param(std::string_view name) const;
    void setParam(std::string_view name, const std::string& value);
    // A parameter without value, such as lr.
    void setParam(std::string_view name);
    void removeParam(std::string_view name);
    // Whether the URI carries ?name=value headers.
    bool hasEmbeddedHeaders() const;

    // "user@host:port"; without user just "host:port", without port no ":port".
    std::string getAor() const;
    // "user@host", also with an empty user ("@host").
    std::string getAorNoPort() const;

    std::string toString() const;

    // Equality of RFC 3261 section 19.1.4.
    bool operator==(const Uri& other) const;
    bool operator!=(const Uri& other) const { return !(*this == other); }

private:
    friend class NameAddr;
    friend class SipMessage;
    friend class Helper;

    struct Deleter {
        void operator()(osip_uri* uri) const;
    };

    explicit Uri(osip_uri* adopted);
    static Uri copyOf(const osip_uri* uri);
    // A clone for a structure that takes it over.
    osip_uri* cloneRaw() const;
    bool isOpaque() const;

    std::unique_ptr<osip_uri, Deleter> uri_;
};

std::ostream& operator<<(std::ostream& out, const Uri& uri);

} // namespace sipstack
