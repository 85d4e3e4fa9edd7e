#pragma once

// Internal to the SIP stack layer: only its .cpp files and tests include this header.

#include <string>

struct osip_call_id;
struct osip_cseq;
struct osip_from;
struct osip_list;
struct osip_uri;
struct osip_via;

namespace sipstack {

// The text oSIP's own printers give for the headers every message carries (Via, the name-addr
// headers From, To, Contact, Route and Record-Route, Call-ID and CSeq), byte for byte, appended in place: oSIP's
// printers format every piece and parameter with sprintf into a buffer they grow with realloc,
// which made printing a third of the stack's work per relayed request. The escaping is oSIP's own.
class OsipPrinter {
public:
    // False where oSIP's printer fails (a field it needs is missing); out then holds part of the
    // text.
    [[nodiscard]] static bool appendVia(std::string& out, const osip_via* via);
    [[nodiscard]] static bool appendNameAddr(std::string& out, const osip_from* nameAddr);
    // A Contact is a name-addr, or "*" written as a display name that starts with it.
    [[nodiscard]] static bool appendContact(std::string& out, const osip_from* contact);
    [[nodiscard]] static bool appendUri(std::string& out, const osip_uri* uri);
    [[nodiscard]] static bool appendCallId(std::string& out, const osip_call_id* callId);
    [[nodiscard]] static bool appendCSeq(std::string& out, const osip_cseq* cseq);

private:
    static void appendParams(std::string& out, const osip_list* params);
    static void appendUriParams(std::string& out, const osip_list* params);
    [[nodiscard]] static bool appendUriHeaders(std::string& out, const osip_list* headers);
    // Appends oSIP's escaped copy of the text and frees it; false when oSIP made none.
    [[nodiscard]] static bool appendEscaped(std::string& out, char* escaped);
};

} // namespace sipstack
