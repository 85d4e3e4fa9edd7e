/*
 * Prints a message from its oSIP structure, either as full wire text or as a one-line summary. For
 * wire text, encode() asks head() for the start line and headers, then adds a Content-Length
 * counted from the body and the body itself. head() collects the text headers once and hands them
 * to both header steps, so that Max-Forwards can stand among the structured headers while the rest
 * follow them. The pieces gather in one string, whose protected NULs are restored at the end. A
 * structured header that fails to print throws BaseException, so no partial message is returned.
 */
#include "sipstack/SipMessageEncoder.h"

#include "sipstack/BaseException.h"
#include "sipstack/OsipPrinter.h"
#include "sipstack/OsipSupport.h"
#include "sipstack/SipMessage.h"
#include "sipstack/SipWireText.h"
#include "sipstack/TokenHeaderName.h"

#include <algorithm>

namespace sipstack {

namespace {

// Compared in two places: one prints the header early, the other skips it later. Both must use the
// same test, or the header would go out twice or not at all.
constexpr std::string_view maxForwardsName = "Max-Forwards";

void appendField(std::string& out, std::string_view name, std::string_view value)
{
    out.append(name).append(": ").append(value).append("\r\n");
}

// An absent header is a null pointer and prints nothing. The printer's signature picks between
// this overload and the next one.
template <typename T>
void appendLine(std::string& out, std::string_view name, const T* value, int (*print)(const T*, char**))
{
    if (!value) {
        return;
    }
    out.append(name).append(": ");
    if (!Osip::appendPrinted(out, print, value)) {
        throw BaseException("cannot print " + std::string(name) + " header");
    }
    out.append("\r\n");
}

// With one of the stack's own printers, which write in place.
template <typename T>
void appendLine(std::string& out, std::string_view name, const T* value, bool (*append)(std::string&, const T*))
{
    if (!value) {
        return;
    }
    out.append(name).append(": ");
    if (!append(out, value)) {
        throw BaseException("cannot print " + std::string(name) + " header");
    }
    out.append("\r\n");
}

// Gives each entry a line of its own in list order, never joining them; an empty list prints
// nothing.
template <typename T, typename Print>
void appendLines(std::string& out, std::string_view name, const osip_list_t* list, Print print)
{
    Osip::forEach<T>(list, [&](const T* entry, int) { appendLine(out, name, entry, print); });
}

// Text header values joined as one list, an empty value adding no comma.
void appendJoined(std::string& line, std::string_view value)
{
    // Joining "INVITE", "" and "ACK" in turn gives "INVITE, ACK": the first finds the line empty,
    // the second is empty itself.
    line.append(line.empty() || value.empty() ? "" : ", ").append(value);
}

} // namespace

// Both members are borrowed, so the message must outlive the encoder.
SipMessageEncoder::SipMessageEncoder(const SipMessage& message) : message_(message), raw_(message.message_.get()) {}

std::string SipMessageEncoder::encode() const
{
    // One string feeds both the count and the text, so the length announced matches the bytes that
    // follow; the parsed content_length field is not consulted here.
    const std::string body = message_.body();
    std::string out = head();
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
    return out;
}

std::string SipMessageEncoder::head() const
{
    std::string out;
    out.reserve(1024);
    const std::vector<Field> fields = textFields();
    appendStartLine(out);
    appendStructuredHeaders(out, fields);
    appendTextHeaders(out, fields);
    appendLine<osip_content_type_t>(out, "Content-Type", raw_->content_type, osip_content_type_to_str);
    // Covers the head alone. encode() appends the body afterwards, so its bytes go out untouched.
    return Osip::restoreNuls(std::move(out));
}

void SipMessageEncoder::appendStartLine(std::string& out) const
{
    if (message_.isRequest()) {
        out.append(Osip::view(raw_->sip_method)).append(" ");
        if (!OsipPrinter::appendUri(out, raw_->req_uri)) {
            throw BaseException("cannot print Request-URI");
        }
        out.append(" ");
        out.append(Osip::view(raw_->sip_version)).append("\r\n");
    } else {
        // An empty reason phrase still leaves the space after the code, as the status line's
        // grammar requires.
        out.append(Osip::view(raw_->sip_version)).append(" ").append(std::to_string(raw_->status_code)).append(" ");
        out.append(Osip::view(raw_->reason_phrase)).append("\r\n");
    }
}

void SipMessageEncoder::appendStructuredHeaders(std::string& out, const std::vector<Field>& fields) const
{
    // List order matters: the first Via is the one that routes a response.
    appendLines<osip_via_t>(out, "Via", &raw_->vias, OsipPrinter::appendVia);
    for (const auto& [name, value] : fields) {
        if (Osip::equalsNoCase(name, maxForwardsName)) {
            appendField(out, name, value);
        }
    }
    appendLines<osip_from_t>(out, "Route", &raw_->routes, OsipPrinter::appendNameAddr);
    appendLines<osip_from_t>(out, "Record-Route", &raw_->record_routes, OsipPrinter::appendNameAddr);
    appendLine<osip_from_t>(out, "From", raw_->from, OsipPrinter::appendNameAddr);
    appendLine<osip_from_t>(out, "To", raw_->to, OsipPrinter::appendNameAddr);
    appendLine<osip_call_id_t>(out, "Call-ID", raw_->call_id, OsipPrinter::appendCallId);
    appendLine<osip_cseq_t>(out, "CSeq", raw_->cseq, OsipPrinter::appendCSeq);
    appendLines<osip_contact_t>(out, "Contact", &raw_->contacts, OsipPrinter::appendContact);
    appendAllow(out);
}

// The tokens SipMessage::tokens(TokenHeader::Allow) gives, read here without copies: head()
// restores the NULs of the whole text at once.
void SipMessageEncoder::appendAllow(std::string& out) const
{
    // Without this check, a message that has no Allow would go out with an empty one.
    if (osip_list_size(&raw_->allows) == 0) {
        return;
    }
    std::string allow;
    // Entries "INVITE, ACK" and "BYE" become the single line "Allow: INVITE, ACK, BYE".
    Osip::forEach<osip_allow_t>(&raw_->allows, [&allow](const osip_allow_t* entry, int) {
        SipWireText::forEachToken(Osip::view(entry->value),
                                  [&allow](std::string_view token) { appendJoined(allow, token); });
    });
    appendField(out, "Allow", allow);
}

void SipMessageEncoder::appendTextHeaders(std::string& out, const std::vector<Field>& fields) const
{
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string_view name = fields[i].first;
        if (Osip::equalsNoCase(name, maxForwardsName)) {
            continue;
        }
        // Other headers keep one line per value, since a comma may be part of their text.
        if (!TokenHeaderName::isTokenList(name)) {
            appendField(out, name, fields[i].second);
            continue;
        }
        // One line per list, at the place of its first entry.
        const auto sameName = [&name](const Field& other) { return Osip::equalsNoCase(other.first, name); };
        // An earlier field of the same name has already printed the whole list. With Supported:
        // 100rel, then Subject, then Supported: timer, the first pass prints "Supported: 100rel,
        // timer" and the third stops here.
        if (std::any_of(fields.begin(), fields.begin() + i, sameName)) {
            continue;
        }
        std::string line;
        for (auto other = fields.begin() + i; other != fields.end(); ++other) {
            if (sameName(*other)) {
                appendJoined(line, other->second);
            }
        }
        // Uses the first entry's spelling of the name. A list whose values are all empty still
        // prints its line.
        appendField(out, name, line);
    }
}

// The pairs are views into the oSIP headers, valid only while those stay unchanged; that holds for
// the single head() call that uses them.
std::vector<SipMessageEncoder::Field> SipMessageEncoder::textFields() const
{
    std::vector<Field> fields;
    osip_list_iterator_t position;
    for (auto* header = static_cast<const osip_header_t*>(osip_list_get_first(&raw_->headers, &position)); header;
         header = static_cast<const osip_header_t*>(osip_list_get_next(&position))) {
        fields.emplace_back(Osip::view(header->hname), Osip::view(header->hvalue));
    }
    return fields;
}

std::string SipMessageEncoder::brief() const
{
    std::string text;
    if (message_.isRequest()) {
        text.append("SipReq: ").append(Osip::view(raw_->sip_method));
        // A URI that cannot be printed is left out here, whereas appendStartLine() throws.
        if (const std::optional<std::string> uri = Osip::printed(osip_uri_to_str, raw_->req_uri)) {
            text.append(" ").append(*uri);
        }
    } else {
        text.append("SipResp: ").append(std::to_string(raw_->status_code));
    }
    text.append(" tid=").append(message_.getTransactionId());
    if (raw_->cseq) {
        // Takes the number as text, because cseqSequence() throws when it is not a 32-bit number.
        text.append(" cseq=").append(Osip::view(raw_->cseq->number)).append(" ");
        text.append(Osip::view(raw_->cseq->method));
    }
    text.append(message_.isExternal() ? " from(wire)" : " from(tu)");
    return Osip::restoreNuls(std::move(text));
}

} // namespace sipstack
