#include "sipstack/SipMessageReader.h"

#include "sipstack/BaseException.h"
#include "sipstack/HeaderSpellings.h"
#include "sipstack/OsipHeaderList.h"
#include "sipstack/OsipSupport.h"
#include "sipstack/SipMessage.h"
#include "sipstack/SipMessageEncoder.h"
#include "sipstack/SipWireText.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace sipstack {

namespace {

using HeaderLine = SipWireText::HeaderLine;

constexpr std::string_view sipVersion = "SIP/2.0";

// Headers oSIP models only in part (an Authorization of an unknown scheme loses its parameters);
// the proxy only passes them on, so they are kept as received.
constexpr std::array<std::string_view, 15> keptAsText{"accept",
                                                      "accept-encoding",
                                                      "accept-language",
                                                      "alert-info",
                                                      "authentication-info",
                                                      "authorization",
                                                      "call-info",
                                                      "content-encoding",
                                                      "e",
                                                      "error-info",
                                                      "mime-version",
                                                      "proxy-authenticate",
                                                      "proxy-authentication-info",
                                                      "proxy-authorization",
                                                      "www-authenticate"};

bool hasValidStartLine(const osip_message_t* raw, std::string_view text)
{
    if (!raw->sip_version || !Osip::equalsNoCase(raw->sip_version, sipVersion)) {
        return false;
    }
    if (raw->status_code == 0) {
        return raw->sip_method && raw->req_uri;
    }
    return raw->status_code >= 100 && raw->status_code <= 699 && SipWireText::hasThreeDigitStatus(text);
}

// The one Content-Length the text may hold, when it holds one; false when it holds two or a bad
// one.
bool readDeclaredLength(const std::vector<HeaderLine>& lines, std::optional<unsigned long>& declaredLength)
{
    for (const HeaderLine& line : lines) {
        if (SipWireText::isContentLength(line.name)) {
            if (declaredLength) {
                return false;
            }
            declaredLength = Osip::number(line.value, 0xffffffffUL);
            if (!declaredLength) {
                return false;
            }
        }
    }
    return true;
}

// oSIP lowers the names of text headers; give them back the spelling the sender used first.
void restoreHeaderNames(osip_message_t* raw, const std::vector<HeaderLine>& lines)
{
    HeaderSpellings spellings(lines);
    Osip::forEach<osip_header_t>(&raw->headers, [&spellings](osip_header_t* header, int) {
        if (!header->hname) {
            return;
        }
        const std::string_view name(header->hname);
        const std::optional<std::string_view> spelling = spellings.firstSpelling(name);
        if (spelling && *spelling != name) {
            Osip::replace(header->hname, *spelling);
        }
    });
}

template <typename T>
void freeList(osip_list_t* list, void (*free)(T*))
{
    osip_list_special_free(list, reinterpret_cast<void (*)(void*)>(free));
}

void keepPartlyModelledAsText(osip_message_t* raw, const std::vector<HeaderLine>& lines)
{
    freeList(&raw->accepts, osip_content_type_free);
    freeList(&raw->accept_encodings, osip_accept_encoding_free);
    freeList(&raw->accept_languages, osip_accept_encoding_free);
    freeList(&raw->alert_infos, osip_call_info_free);
    freeList(&raw->authentication_infos, osip_authentication_info_free);
    freeList(&raw->authorizations, osip_authorization_free);
    freeList(&raw->call_infos, osip_call_info_free);
    freeList(&raw->content_encodings, osip_content_length_free);
    freeList(&raw->error_infos, osip_call_info_free);
    freeList(&raw->proxy_authenticates, osip_www_authenticate_free);
    freeList(&raw->proxy_authentication_infos, osip_authentication_info_free);
    freeList(&raw->proxy_authorizations, osip_authorization_free);
    freeList(&raw->www_authenticates, osip_www_authenticate_free);
    osip_content_length_free(raw->mime_version);
    raw->mime_version = nullptr;
    for (const HeaderLine& line : lines) {
        if (Osip::equalsAnyNoCase(line.name, keptAsText)) {
            OsipHeaderList::insert(&raw->headers, osip_list_size(&raw->headers), line.name, line.value);
        }
    }
}

} // namespace

std::unique_ptr<SipMessage> SipMessageReader::make(std::string_view text, bool fromWire)
{
    std::unique_ptr<SipMessage> message = read(text, fromWire);
    if (!message) {
        return nullptr;
    }
    try {
        if (!readsBackAsPrinted(text, *message)) {
            return nullptr;
        }
    } catch (const BaseException&) {
        return nullptr;
    }
    return message;
}

// oSIP reads some broken headers leniently into values that print as something else (a Contact
// "tel:x>" without its "<"); passing such a message on would change it, so a message whose print
// does not read back as printed is refused. oSIP reads each header line on its own, into the
// structure its name selects, so a print that holds the very lines received, only grouped by name,
// reads back into the same structures and prints the same: only a print that changed a line, or
// whose lines this cannot group as oSIP does, is read again.
bool SipMessageReader::readsBackAsPrinted(std::string_view text, const SipMessage& message)
{
    const SipMessageEncoder encoder(message);
    if (SipWireText::sameLinesByName(text.substr(0, SipWireText::splitAtBody(text)->first), encoder.head())) {
        return true;
    }
    const std::string printed = encoder.encode();
    const std::unique_ptr<SipMessage> reread = read(printed, message.isExternal());
    return reread && SipMessageEncoder(*reread).encode() == printed;
}

std::unique_ptr<SipMessage> SipMessageReader::read(std::string_view text, bool fromWire)
{
    Osip::ready();
    const auto split = SipWireText::splitAtBody(text);
    if (!split) {
        return nullptr;
    }
    const auto [headerEnd, bodyStart] = *split;
    const std::optional<std::string> headers = Osip::protectNuls(text.substr(0, headerEnd));
    if (!headers) {
        return nullptr;
    }
    const std::vector<HeaderLine> lines = SipWireText::headerLines(*headers);

    // The body is kept as received and framed here; oSIP never sees it (its multipart reader
    // leaks when a part repeats a header).
    std::optional<unsigned long> declaredLength;
    if (!readDeclaredLength(lines, declaredLength)) {
        return nullptr;
    }
    std::string_view body = text.substr(bodyStart);
    if (declaredLength) {
        if (*declaredLength > body.size()) {
            return nullptr;
        }
        body = body.substr(0, *declaredLength);
    }

    const std::string headerOnly =
        SipWireText::withoutContentLength(*headers) + std::string(text.substr(headerEnd, bodyStart - headerEnd));
    std::unique_ptr<SipMessage> message(new SipMessage());
    osip_message_t* parsed = message->message_.get();
    if (osip_message_parse(parsed, headerOnly.data(), headerOnly.size()) != 0 || !hasValidStartLine(parsed, text)) {
        return nullptr;
    }
    // oSIP adds a Content-Length of its own to a message without one.
    osip_content_length_free(parsed->content_length);
    parsed->content_length = nullptr;
    if (declaredLength) {
        osip_content_length_init(&parsed->content_length);
        parsed->content_length->value = Osip::dup(std::to_string(*declaredLength));
    }
    message->body_ = std::string(body);
    restoreHeaderNames(parsed, lines);
    keepPartlyModelledAsText(parsed, lines);
    message->external_ = fromWire;
    return message;
}

} // namespace sipstack
