/*
 * Appends the text form of oSIP's header structures to a string that the caller supplies.
 * Name-addrs and Contacts build on the URI printer, which in turn writes user, host, parameters
 * and headers in that order. The functions returning bool give false when a required field is
 * missing or an escape fails. Text appended before a failure stays in the string, so the caller
 * must discard it.
 */
#include "sipstack/OsipPrinter.h"

#include "sipstack/OsipSupport.h"

#include <cstring>

namespace sipstack {

bool OsipPrinter::appendVia(std::string& out, const osip_via* via)
{
    // These fields are required; the test comes first, so a refused Via leaves the string
    // untouched.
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
    if (nameAddr->displayname != nullptr) {
        out.append(nameAddr->displayname).append(" ");
    }
    out.append("<");
    // On failure the display name and "<" are already in the string.
    if (!appendUri(out, nameAddr->url)) {
        return false;
    }
    out.append(">");
    appendParams(out, &nameAddr->gen_params);
    return true;
}

bool OsipPrinter::appendContact(std::string& out, const osip_from* contact)
{
    // Tested before appendNameAddr, which would refuse the "*" Contact for having no URL.
    if (contact != nullptr && contact->displayname != nullptr && contact->displayname[0] == '*') {
        out.append("*");
        return true;
    }
    return appendNameAddr(out, contact);
}

bool OsipPrinter::appendUri(std::string& out, const osip_uri* uri)
{
    // Either a host or the opaque string is needed, and the opaque string needs its scheme. A host
    // alone is enough: "a.example" without a scheme prints as "sip:a.example".
    if (uri == nullptr || (uri->host == nullptr && uri->string == nullptr) ||
        (uri->scheme == nullptr && uri->string != nullptr)) {
        return false;
    }
    out.append(uri->scheme != nullptr ? uri->scheme : "sip").append(":");
    // A scheme other than sip, sips and tel is kept whole as written.
    if (uri->string != nullptr) {
        out.append(uri->string);
        return true;
    }
    if (uri->username != nullptr) {
        // The escape functions return a newly allocated string, which appendEscaped frees. The
        // password is looked at only when there is a user name, giving "user:password@" or
        // "user@".
        if (!appendEscaped(out, __osip_uri_escape_userinfo(uri->username))) {
            return false;
        }
        if (uri->password != nullptr) {
            out.append(":");
            if (!appendEscaped(out, __osip_uri_escape_password(uri->password))) {
                return false;
            }
        }
        out.append("@");
    }
    // The colon of an IPv6 host would run into the one before the port: host "::1" with port 5060
    // prints as "[::1]:5060".
    const bool bracketed = std::strchr(uri->host, ':') != nullptr;
    out.append(bracketed ? "[" : "").append(uri->host).append(bracketed ? "]" : "");
    if (uri->port != nullptr) {
        out.append(":").append(uri->port);
    }
    // Parameters must come before the headers, since everything after "?" is read as headers.
    appendUriParams(out, &uri->url_params);
    return appendUriHeaders(out, &uri->url_headers);
}

bool OsipPrinter::appendCallId(std::string& out, const osip_call_id* callId)
{
    if (callId == nullptr || callId->number == nullptr) {
        return false;
    }
    out.append(callId->number);
    // The host part is optional: number "a1" prints as "a1", or as "a1@h" with host "h".
    if (callId->host != nullptr) {
        out.append("@").append(callId->host);
    }
    return true;
}

bool OsipPrinter::appendCSeq(std::string& out, const osip_cseq* cseq)
{
    if (cseq == nullptr || cseq->number == nullptr || cseq->method == nullptr) {
        return false;
    }
    out.append(cseq->number).append(" ").append(cseq->method);
    return true;
}

void OsipPrinter::appendUriParams(std::string& out, const osip_list* params)
{
    Osip::forEach<osip_uri_param_t>(params, [&out](const osip_uri_param_t* param, int) {
        // oSIP keeps these two (its flow markers) out of every URI it prints.
        if (param->gname != nullptr &&
            (osip_strcasecmp(param->gname, "x-obr") == 0 || osip_strcasecmp(param->gname, "x-obp") == 0)) {
            return;
        }
        out.append(";");
        (void)appendEscaped(out, __osip_uri_escape_uri_param(param->gname));
        // A parameter without a value, such as lr, prints as ";lr" with no equals sign.
        if (param->gvalue != nullptr) {
            out.append("=");
            (void)appendEscaped(out, __osip_uri_escape_uri_param(param->gvalue));
        }
    });
}

bool OsipPrinter::appendUriHeaders(std::string& out, const osip_list* headers)
{
    bool printed = true;
    Osip::forEach<osip_uri_header_t>(headers, [&out, &printed](const osip_uri_header_t* header, int position) {
        // Positions count from 0, so the headers a=1 and b=2 become "?a=1&b=2".
        out.append(position == 0 ? "?" : "&");
        // After one failed escape the later ones are skipped, though the separators are still
        // written; the false result tells the caller to drop the text.
        printed = printed && appendEscaped(out, __osip_uri_escape_header_param(header->gname));
        out.append("=");
        printed = printed && appendEscaped(out, __osip_uri_escape_header_param(header->gvalue));
    });
    return printed;
}

// Takes ownership of the escaped text and releases it with oSIP's own free. Null stands for a
// failed escape and appends nothing.
bool OsipPrinter::appendEscaped(std::string& out, char* escaped)
{
    if (escaped == nullptr) {
        return false;
    }
    out.append(escaped);
    osip_free(escaped);
    return true;
}

// Header parameters are written just as stored, without the escaping that URI parameters get, so a
// quoted value keeps its quotes.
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
