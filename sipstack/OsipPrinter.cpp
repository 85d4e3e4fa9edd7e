#include "sipstack/OsipPrinter.h"

#include "sipstack/OsipSupport.h"

#include <cstring>

namespace sipstack {

bool OsipPrinter::appendVia(std::string& out, const osip_via* via)
{
    if (via == nullptr || via->version == nullptr || via->protocol == nullptr || via->host == nullptr) {
        return false;
    }
    out.append("SIP/").append(via->version).append("/").append(via->protocol).append(" ");
    // An IPv6 reference in brackets.
    const bool bracketed = std::strchr(via->host, ':') != nullptr;
    out.append(bracketed ? "[" : "").append(via->host).append(bracketed ? "]" : "");
    if (via->port != nullptr) {
        out.append(":").append(via->port);
    }
    appendParams(out, &via->via_params);
    if (via->comment != nullptr) {
        out.append(" (").append(via->comment).append(")");
    }
    return true;
}

bool OsipPrinter::appendNameAddr(std::string& out, const osip_from* nameAddr)
{
    if (nameAddr == nullptr || nameAddr->url == nullptr) {
        return false;
    }
    char* uri = nullptr;
    if (osip_uri_to_str(nameAddr->url, &uri) != 0 || uri == nullptr) {
        return false;
    }
    if (nameAddr->displayname != nullptr) {
        out.append(nameAddr->displayname).append(" ");
    }
    out.append("<").append(uri).append(">");
    osip_free(uri);
    appendParams(out, &nameAddr->gen_params);
    return true;
}

bool OsipPrinter::appendContact(std::string& out, const osip_from* contact)
{
    if (contact != nullptr && contact->displayname != nullptr && contact->displayname[0] == '*') {
        out.append("*");
        return true;
    }
    return appendNameAddr(out, contact);
}

void OsipPrinter::appendParams(std::string& out, const osip_list* params)
{
    Osip::forEach<osip_generic_param_t>(params, [&out](const osip_generic_param_t* param, int) {
        out.append(";").append(Osip::view(param->gname));
        if (param->gvalue != nullptr) {
            out.append("=").append(param->gvalue);
        }
    });
}

} // namespace sipstack
