/*
 * Wraps one osip Via structure in a value type that owns it, with deep copies and accessors that
 * edit it in place. The static functions work on a structure belonging to a message, which spares
 * a copy. Besides plain access, the code writes and recognises branches with the magic cookie and
 * notes a request's real source in received and rport.
 */
#include "sipstack/Via.h"

#include "sipstack/OsipSupport.h"
#include "sipstack/ParseError.h"
#include "sipstack/RandomToken.h"

namespace sipstack {

void Via::Deleter::operator()(osip_via* via) const
{
    osip_via_free(via);
}

Via::Via()
{
    osip_via_t* via = nullptr;
    osip_via_init(&via);
    via_.reset(via);
    via->version = Osip::dup("2.0");
    via->protocol = Osip::dup("UDP");
    via->host = Osip::dup("");
    // These calls go through via_, so the structure must already be owned by it.
    setParam("rport");
    setBranchTransactionId(RandomToken::hex(16));
}

Via::Via(std::string_view text)
{
    if (!Osip::parseInto(via_, osip_via_init, osip_via_parse, text) || !via_->host || !via_->protocol) {
        throw ParseError("not a Via: " + std::string(text));
    }
}

Via::Via(osip_via* adopted) : via_(adopted) {}

Via::Via(const Via& other) : via_(other.cloneRaw()) {}

Via& Via::operator=(const Via& other)
{
    if (this != &other) {
        // The clone comes first, so a throwing clone leaves this Via as it was.
        via_.reset(other.cloneRaw());
    }
    return *this;
}

Via::~Via() = default;

Via Via::copyOf(const osip_via* via)
{
    osip_via_t* copy = nullptr;
    if (!via || osip_via_clone(via, &copy) != 0) {
        return Via();
    }
    return Via(copy);
}

osip_via* Via::cloneRaw() const
{
    return Osip::clone(osip_via_clone, via_.get(), "Via");
}

std::string Via::transport() const
{
    return Osip::text(via_->protocol);
}

void Via::setTransport(const std::string& transport)
{
    Osip::replace(via_->protocol, transport);
}

std::string Via::sentHost() const
{
    return Osip::text(via_->host);
}

void Via::setSentHost(const std::string& host)
{
    Osip::replace(via_->host, host);
}

int Via::sentPort() const
{
    return sentPortOf(via_.get());
}

int Via::sentPortOf(const osip_via_t* via)
{
    if (!via->port) {
        return 0;
    }
    // Blanks around the port are trimmed first: " 5060 " reads as 5060, while "70000" exceeds the
    // limit and throws.
    const std::optional<unsigned long> port = Osip::number(Osip::trim(via->port), 65535);
    if (!port) {
        throw ParseError(std::string("bad port in Via: ") + via->port);
    }
    return static_cast<int>(*port);
}

// A missing port is written as 0, so "h" gives "h:0" and stays distinct from "h:5060".
std::string Via::sentByOf(const osip_via_t* via)
{
    return Osip::text(via->host) + ':' + std::to_string(sentPortOf(via));
}

void Via::setSentPort(int port)
{
    Osip::setPort(via_->port, port);
}

bool Via::hasParam(std::string_view name) const
{
    return Osip::findParam(&via_->via_params, name) != nullptr;
}

std::string Via::param(std::string_view name) const
{
    const osip_generic_param_t* param = Osip::findParam(&via_->via_params, name);
    return param ? Osip::text(param->gvalue) : std::string();
}

void Via::setParam(std::string_view name, const std::string& value)
{
    Osip::setParam(&via_->via_params, name, value);
}

void Via::setParam(std::string_view name)
{
    Osip::setParam(&via_->via_params, name, std::nullopt);
}

void Via::removeParam(std::string_view name)
{
    Osip::removeParam(&via_->via_params, name);
}

bool Via::hasMagicCookie() const
{
    // A missing or short branch compares unequal without throwing, because position 0 is valid
    // even in an empty string. Case counts.
    return branch().compare(0, magicCookie.size(), magicCookie) == 0;
}

void Via::setBranchTransactionId(std::string_view transactionId)
{
    setParam("branch", std::string(magicCookie) + std::string(transactionId));
}

// The comparison is textual, so a sent-by host name differs from a numeric address and received is
// set. An empty rport forces received even when both agree; source port 5062 then gives
// "rport=5062". Call it once per message: a second call finds rport filled and, if address and
// sent-by host agree, removes received again.
void Via::recordSource(const std::string& address, int port)
{
    const bool portWanted = hasParam("rport") && param("rport").empty();
    if (portWanted || sentHost() != address) {
        setParam("received", address);
    } else {
        removeParam("received");
    }
    if (portWanted) {
        setParam("rport", std::to_string(port));
    }
}

void Via::recordSourceIn(osip_via_t* via, const std::string& address, int port)
{
    // The message still owns the structure. Both ways out must release it, or the destructor of
    // borrowed would free it under the message.
    Via borrowed(via);
    try {
        borrowed.recordSource(address, port);
    } catch (...) {
        static_cast<void>(borrowed.via_.release());
        throw;
    }
    static_cast<void>(borrowed.via_.release());
}

std::string Via::toString() const
{
    return Osip::restoreNuls(Osip::print(osip_via_to_str, via_.get(), "Via"));
}

std::ostream& operator<<(std::ostream& out, const Via& via)
{
    return out << via.toString();
}

} // namespace sipstack
