/*
 * Wraps an osip URI structure in a value type that owns it: copies are deep, and the structure is
 * freed with its Uri. A URI has one of two forms, told apart by isOpaque: split into user, host,
 * port and parameters, or a single text after the scheme, as for tel. The accessors read and edit
 * the structure directly, so toString prints the current state. Equality works on the parts and
 * leans on the match helpers at the top.
 */
#include "sipstack/Uri.h"

#include "sipstack/BaseException.h"
#include "sipstack/OsipSupport.h"
#include "sipstack/ParseError.h"

#include <array>

namespace sipstack {

namespace {

// Parameters that never match when only one of two URIs carries them (RFC 3261 19.1.4).
constexpr std::array<std::string_view, 5> mustMatchParams{"user", "ttl", "method", "maddr", "transport"};

bool mustMatch(std::string_view name)
{
    for (auto special : mustMatchParams) {
        if (Osip::equalsNoCase(special, name)) {
            return true;
        }
    }
    return false;
}

std::string paramValue(const osip_generic_param_t* param)
{
    return Osip::decoded(param->gvalue);
}

// Checks one direction only: parameters found just in theirs go unnoticed, so operator== calls it
// twice with the lists swapped. A parameter on both sides must have the same value, ignoring case.
// One missing from theirs matters only if mustMatch names it: a lone "lr" passes, a lone
// "transport=tcp" does not.
bool paramsMatch(const osip_list_t* mine, const osip_list_t* theirs)
{
    for (int i = 0; i < osip_list_size(mine); ++i) {
        auto* param = static_cast<const osip_generic_param_t*>(osip_list_get(mine, i));
        const std::string_view name = param->gname ? param->gname : "";
        const osip_generic_param_t* other = Osip::findParam(theirs, name);
        if (other ? !Osip::equalsNoCase(paramValue(param), paramValue(other)) : mustMatch(name)) {
            return false;
        }
    }
    return true;
}

// Order does not matter, so "?a=1&b=2" matches "?b=2&a=1". With distinct names, equal list sizes
// make a single pass enough. Unlike parameter values, header values compare with case.
bool headersMatch(const osip_list_t* mine, const osip_list_t* theirs)
{
    if (osip_list_size(mine) != osip_list_size(theirs)) {
        return false;
    }
    for (int i = 0; i < osip_list_size(mine); ++i) {
        auto* header = static_cast<const osip_uri_header_t*>(osip_list_get(mine, i));
        const osip_uri_header_t* other = Osip::findParam(theirs, header->gname ? header->gname : "");
        if (!other || paramValue(header) != paramValue(other)) {
            return false;
        }
    }
    return true;
}

// Empty both for an absent port and for one that is no number up to 65535; callers that must tell
// these apart look at uri->port first.
std::optional<unsigned long> portOf(const osip_uri* uri)
{
    if (!uri->port) {
        return std::nullopt;
    }
    return Osip::number(uri->port, 65535);
}

} // namespace

void Uri::Deleter::operator()(osip_uri* uri) const
{
    osip_uri_free(uri);
}

Uri::Uri()
{
    osip_uri_t* uri = nullptr;
    osip_uri_init(&uri);
    // Owned from here on, so an exception in a later step cannot leak the structure.
    uri_.reset(uri);
    uri->scheme = Osip::dup("sip");
    uri->host = Osip::dup("");
}

Uri::Uri(std::string_view text)
{
    if (!Osip::parseInto(uri_, osip_uri_init, osip_uri_parse, text) || !uri_->scheme) {
        throw ParseError("not a URI: " + std::string(text));
    }
}

// Takes over the structure: the caller must not free it or give it to a second Uri.
Uri::Uri(osip_uri* adopted) : uri_(adopted) {}

Uri::Uri(const Uri& other) : uri_(other.cloneRaw()) {}

Uri& Uri::operator=(const Uri& other)
{
    if (this != &other) {
        // The clone is made before the old structure is freed, so if cloning throws, this URI
        // keeps its value.
        uri_.reset(other.cloneRaw());
    }
    return *this;
}

Uri::~Uri() = default;

// Never reports an error: a null pointer or a failed clone yields the default "sip:" URI with an
// empty host.
Uri Uri::copyOf(const osip_uri* uri)
{
    osip_uri_t* copy = nullptr;
    if (!uri || osip_uri_clone(uri, &copy) != 0) {
        return Uri();
    }
    return Uri(copy);
}

osip_uri* Uri::cloneRaw() const
{
    return Osip::clone(osip_uri_clone, uri_.get(), "URI");
}

bool Uri::isOpaque() const
{
    return uri_->string != nullptr;
}

std::string Uri::scheme() const
{
    return Osip::text(uri_->scheme);
}

std::string Uri::user() const
{
    if (isOpaque()) {
        if (!Osip::equalsNoCase(scheme(), "tel")) {
            return {};
        }
        // "tel:100;ext=5" gives "100"; without a semicolon find returns npos and substr keeps the
        // whole text.
        const std::string number = Osip::text(uri_->string);
        return number.substr(0, number.find(';'));
    }
    return Osip::decoded(uri_->username);
}

void Uri::setUser(const std::string& user)
{
    if (isOpaque()) {
        throw BaseException("no user part to set in " + toString());
    }
    osip_free(uri_->username);
    // An empty user is stored as a null pointer, meaning no user part, rather than as an empty
    // string.
    uri_->username = user.empty() ? nullptr : Osip::dup(user);
}

std::string Uri::password() const
{
    return Osip::decoded(uri_->password);
}

std::string Uri::host() const
{
    return Osip::text(uri_->host);
}

void Uri::setHost(const std::string& host)
{
    Osip::replace(uri_->host, host);
}

int Uri::port() const
{
    if (!uri_->port) {
        return 0;
    }
    const std::optional<unsigned long> port = portOf(uri_.get());
    if (!port) {
        throw ParseError(std::string("bad port in URI: ") + uri_->port);
    }
    return static_cast<int>(*port);
}

void Uri::setPort(int port)
{
    Osip::setPort(uri_->port, port);
}

bool Uri::hasParam(std::string_view name) const
{
    return Osip::findParam(&uri_->url_params, name) != nullptr;
}

std::string Uri::param(std::string_view name) const
{
    const osip_generic_param_t* param = Osip::findParam(&uri_->url_params, name);
    return param ? Osip::decoded(param->gvalue) : std::string();
}

void Uri::setParam(std::string_view name, const std::string& value)
{
    Osip::setParam(&uri_->url_params, name, value);
}

void Uri::setParam(std::string_view name)
{
    Osip::setParam(&uri_->url_params, name, std::nullopt);
}

void Uri::removeParam(std::string_view name)
{
    Osip::removeParam(&uri_->url_params, name);
}

bool Uri::hasEmbeddedHeaders() const
{
    return osip_list_size(&uri_->url_headers) > 0;
}

std::string Uri::getAor() const
{
    if (isOpaque()) {
        return Osip::text(uri_->string);
    }
    // User "bob", host "h" and port "5070" give "bob@h:5070". The port is copied as written, so a
    // malformed one does not throw here as it does in port().
    std::string aor = user().empty() ? host() : user() + "@" + host();
    if (uri_->port) {
        aor.append(":").append(Osip::text(uri_->port));
    }
    return aor;
}

std::string Uri::getAorNoPort() const
{
    if (isOpaque()) {
        return Osip::text(uri_->string);
    }
    return user() + "@" + host();
}

std::string Uri::toString() const
{
    return Osip::restoreNuls(Osip::print(osip_uri_to_str, uri_.get(), "URI"));
}

bool Uri::operator==(const Uri& other) const
{
    const osip_uri* mine = uri_.get();
    const osip_uri* theirs = other.uri_.get();
    if (!Osip::equalsNoCase(scheme(), other.scheme()) || isOpaque() != other.isOpaque()) {
        return false;
    }
    if (isOpaque()) {
        return Osip::text(mine->string) == Osip::text(theirs->string);
    }
    // An absent port differs from an explicit 5060. portOf is used instead of port() so that a
    // malformed port makes the URIs unequal rather than throwing; it equals nothing, not even the
    // same text.
    const bool portsEqual = (!mine->port && !theirs->port) ||
                            (mine->port && theirs->port && portOf(mine) && portOf(mine) == portOf(theirs));
    return user() == other.user() && password() == other.password() && Osip::equalsNoCase(host(), other.host()) &&
           portsEqual && paramsMatch(&mine->url_params, &theirs->url_params) &&
           paramsMatch(&theirs->url_params, &mine->url_params) &&
           headersMatch(&mine->url_headers, &theirs->url_headers);
}

std::ostream& operator<<(std::ostream& out, const Uri& uri)
{
    return out << uri.toString();
}

} // namespace sipstack
