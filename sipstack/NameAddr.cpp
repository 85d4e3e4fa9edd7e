/*
 * Gives an oSIP from structure the behaviour of a value: each object owns its structure, and
 * copying clones it. Text is read and printed with oSIP's contact functions, because these also
 * handle "*". Parameter calls work directly on the structure's gen_params list through the Osip
 * helpers.
 */
#include "sipstack/NameAddr.h"

#include "sipstack/OsipSupport.h"
#include "sipstack/ParseError.h"

namespace sipstack {

void NameAddr::Deleter::operator()(osip_from* addr) const
{
    osip_from_free(addr);
}

NameAddr::NameAddr() : NameAddr(Uri()) {}

NameAddr::NameAddr(const Uri& uri)
{
    osip_from_t* addr = nullptr;
    osip_from_init(&addr);
    addr_.reset(addr);
    // The structure frees its URL along with itself, so it needs a clone of its own.
    addr->url = uri.cloneRaw();
}

NameAddr::NameAddr(std::string_view text)
{
    // A parsed text without a URL is accepted only when it is "*".
    if (!Osip::parseInto(addr_, osip_from_init, osip_contact_parse, text) || (!addr_->url && !isAllContacts())) {
        throw ParseError("not a name-addr: " + std::string(text));
    }
}

// Takes ownership: the caller must not free the structure afterwards.
NameAddr::NameAddr(osip_from* adopted) : addr_(adopted) {}

NameAddr::NameAddr(const NameAddr& other) : addr_(other.cloneRaw()) {}

NameAddr& NameAddr::operator=(const NameAddr& other)
{
    if (this != &other) {
        addr_.reset(other.cloneRaw());
    }
    return *this;
}

NameAddr::~NameAddr() = default;

NameAddr NameAddr::copyOf(const osip_from* addr)
{
    osip_from_t* copy = nullptr;
    // A null or uncloneable structure yields the default "<sip:>" address instead of an error.
    if (!addr || osip_from_clone(addr, &copy) != 0) {
        return NameAddr();
    }
    return NameAddr(copy);
}

osip_from* NameAddr::cloneRaw() const
{
    return Osip::clone(osip_from_clone, addr_.get(), "name-addr");
}

bool NameAddr::isAllContacts() const
{
    return !addr_->url && addr_->displayname && std::string_view(addr_->displayname) == "*";
}

Uri NameAddr::uri() const
{
    return Uri::copyOf(addr_->url);
}

void NameAddr::setUri(const Uri& uri)
{
    osip_uri_t* copy = uri.cloneRaw();
    osip_uri_free(addr_->url);
    addr_->url = copy;
    // oSIP keeps the "*" Contact as a display name without a URL. Once a URL is set the star has
    // to go, or the address would still print as "*".
    if (addr_->displayname && std::string_view(addr_->displayname) == "*") {
        osip_free(addr_->displayname);
        addr_->displayname = nullptr;
    }
}

bool NameAddr::hasParam(std::string_view name) const
{
    return Osip::findParam(&addr_->gen_params, name) != nullptr;
}

std::string NameAddr::param(std::string_view name) const
{
    const osip_generic_param_t* param = Osip::findParam(&addr_->gen_params, name);
    return param ? Osip::text(param->gvalue) : std::string();
}

void NameAddr::setParam(std::string_view name, const std::string& value)
{
    Osip::setParam(&addr_->gen_params, name, value);
}

void NameAddr::setParam(std::string_view name)
{
    Osip::setParam(&addr_->gen_params, name, std::nullopt);
}

void NameAddr::removeParam(std::string_view name)
{
    Osip::removeParam(&addr_->gen_params, name);
}

unsigned long NameAddr::expires() const
{
    // An absent parameter arrives here as empty text, which is no number and so throws. The
    // largest value accepted is 4294967295.
    const std::optional<unsigned long> value = Osip::number(Osip::trim(param("expires")), 0xffffffffUL);
    if (!value) {
        throw ParseError("bad expires parameter in " + toString());
    }
    return *value;
}

std::string NameAddr::toString() const
{
    return Osip::restoreNuls(Osip::print(osip_contact_to_str, addr_.get(), "name-addr"));
}

std::ostream& operator<<(std::ostream& out, const NameAddr& addr)
{
    return out << addr.toString();
}

} // namespace sipstack
