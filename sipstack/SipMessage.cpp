/*
 * Gives typed access to one SIP message held as an osip_message_t. Header getters return copies,
 * and setters free the old oSIP object after putting together a new one. Some headers have a field
 * or list of their own in oSIP; the others are text in its generic header list and are found by
 * name. The body is kept beside the oSIP message in body_, and an SDP reading of it is made on
 * demand in sdp_. Once a caller has taken the mutable SDP, that reading and no longer body_
 * supplies the body.
 */
#include "sipstack/SipMessage.h"

#include "sipstack/BaseException.h"
#include "sipstack/OsipHeaderList.h"
#include "sipstack/OsipSupport.h"
#include "sipstack/ParseError.h"
#include "sipstack/SipMessageEncoder.h"
#include "sipstack/SipMessageReader.h"
#include "sipstack/SipWireText.h"
#include "sipstack/TokenHeaderName.h"

#include <osipparser2/osip_md5.h>

#include <array>
#include <utility>

namespace sipstack {

namespace {

constexpr std::string_view sipVersion = "SIP/2.0";
constexpr std::string_view maxForwardsName = "Max-Forwards";
constexpr std::string_view expiresName = "Expires";
constexpr std::string_view pathName = "Path";

// Headers read into structures of their own; the text-header API leaves them alone.
constexpr std::array<std::string_view, 23> structuredHeaders{"via",
                                                             "v",
                                                             "from",
                                                             "f",
                                                             "to",
                                                             "t",
                                                             "call-id",
                                                             "i",
                                                             "cseq",
                                                             "contact",
                                                             "m",
                                                             "content-type",
                                                             "c",
                                                             "content-length",
                                                             "l",
                                                             "route",
                                                             "record-route",
                                                             "allow",
                                                             "proxy-require",
                                                             "require",
                                                             "supported",
                                                             "k",
                                                             "unsupported"};

// Guards the by-name methods. Without it, asking for "Via" would search the generic list and miss
// the parsed entries, and setting it would add a second, conflicting header. The comparison
// ignores case and covers compact names, so "V" is refused as well.
void requireTextHeader(std::string_view name)
{
    if (Osip::equalsAnyNoCase(name, structuredHeaders)) {
        throw BaseException("not a text header: " + std::string(name));
    }
}

std::string md5Hex(const std::string& text)
{
    // Hashes the text into 16 bytes and spells them as 32 lowercase hex digits.
    osip_MD5_CTX context;
    osip_MD5Init(&context);
    // oSIP's MD5 interface takes a non-const pointer but only reads the input, hence the
    // const_cast.
    osip_MD5Update(&context, reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                   static_cast<unsigned int>(text.size()));
    unsigned char digest[16];
    osip_MD5Final(digest, &context);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
        // The high half of the byte comes first: 0x4f gives index 4 and then index 15, so "4f".
        hex += digits[byte >> 4];
        hex += digits[byte & 0xf];
    }
    return hex;
}

} // namespace

// Freeing the oSIP message also frees the headers and strings hanging from it, so whatever the
// setters attach must be owned by the message alone.
void SipMessage::Deleter::operator()(osip_message* message) const
{
    osip_message_free(message);
}

SipMessage::SipMessage()
{
    Osip::ready();
    osip_message_t* raw = nullptr;
    if (osip_message_init(&raw) != 0) {
        throw BaseException("cannot create SIP message");
    }
    // Ownership starts only here, after the init has succeeded; a failed init throws with message_
    // still empty.
    message_.reset(raw);
}

std::unique_ptr<SipMessage> SipMessage::make(std::string_view text, bool fromWire)
{
    return SipMessageReader::make(text, fromWire);
}

// Builds a bare request: the status code stays 0, which is what isRequest() tests. Via, From, To,
// Call-ID and CSeq are absent until the caller sets them, and getters such as from() throw before
// that.
std::unique_ptr<SipMessage> SipMessage::newRequest(const std::string& method, const Uri& requestUri)
{
    std::unique_ptr<SipMessage> request(new SipMessage());
    osip_message_t* raw = request->message_.get();
    // The strings are freed along with the message, so each one has to be a heap copy and not a
    // pointer to a constant or to the caller's text.
    raw->sip_version = Osip::dup(sipVersion);
    raw->sip_method = Osip::dup(method);
    raw->req_uri = requestUri.cloneRaw();
    osip_content_length_init(&raw->content_length);
    raw->content_length->value = Osip::dup("0");
    return request;
}

// The code must not be 0, since a zero status code marks a request everywhere in this class.
std::unique_ptr<SipMessage> SipMessage::newResponse(int code, const std::string& reason)
{
    std::unique_ptr<SipMessage> response(new SipMessage());
    osip_message_t* raw = response->message_.get();
    raw->sip_version = Osip::dup(sipVersion);
    raw->status_code = code;
    raw->reason_phrase = Osip::dup(reason);
    osip_content_length_init(&raw->content_length);
    raw->content_length->value = Osip::dup("0");
    return response;
}

// Makes a deep copy, so neither message sees later changes to the other. The two SDP flags have to
// travel with sdp_: when sdpEdited_ is set, body_ may be out of date and the copy must take its
// body from its own SDP as well.
SipMessage::SipMessage(const SipMessage& other)
    : message_(Osip::clone(osip_message_clone, other.message_.get(), "SIP message")),
      body_(other.body_),
      external_(other.external_),
      absorbedAck_(other.absorbedAck_),
      rfc2543TransactionId_(other.rfc2543TransactionId_),
      sdp_(other.sdp_ ? std::make_unique<SdpContents>(*other.sdp_) : nullptr),
      sdpRead_(other.sdpRead_),
      sdpEdited_(other.sdpEdited_)
{
}

SipMessage& SipMessage::operator=(const SipMessage& other)
{
    if (this != &other) {
        // Everything that can fail happens while the copy is made, before a member of this object
        // changes. The swaps then hand the old contents to the copy, which frees them at the end
        // of the block. A new member needs a line here and in the copy constructor.
        SipMessage copy(other);
        std::swap(message_, copy.message_);
        std::swap(body_, copy.body_);
        std::swap(external_, copy.external_);
        std::swap(absorbedAck_, copy.absorbedAck_);
        std::swap(rfc2543TransactionId_, copy.rfc2543TransactionId_);
        std::swap(sdp_, copy.sdp_);
        std::swap(sdpRead_, copy.sdpRead_);
        std::swap(sdpEdited_, copy.sdpEdited_);
    }
    return *this;
}

SipMessage::~SipMessage() = default;

// ---- start line ------------------------------------------------------------------------------

bool SipMessage::isRequest() const
{
    return message_->status_code == 0;
}

bool SipMessage::isResponse() const
{
    return message_->status_code != 0;
}

MethodTypes SipMessage::method() const
{
    return getMethodType(methodName());
}

std::string SipMessage::methodName() const
{
    // A response has no method in its start line, so the one in CSeq stands for it; without a CSeq
    // the name is empty rather than an error.
    if (isRequest()) {
        return Osip::text(message_->sip_method);
    }
    return message_->cseq ? Osip::text(message_->cseq->method) : std::string();
}

int SipMessage::statusCode() const
{
    return message_->status_code;
}

std::string SipMessage::reason() const
{
    return Osip::text(message_->reason_phrase);
}

Uri SipMessage::requestUri() const
{
    if (!message_->req_uri) {
        throw BaseException("no Request-URI in a response");
    }
    return Uri::copyOf(message_->req_uri);
}

void SipMessage::setRequestUri(const Uri& uri)
{
    if (!isRequest()) {
        throw BaseException("no Request-URI in a response");
    }
    // The clone is taken before the old URI is freed, so the message keeps its old URI if cloning
    // throws.
    osip_uri_t* copy = uri.cloneRaw();
    osip_uri_free(message_->req_uri);
    message_->req_uri = copy;
}

// ---- transaction id --------------------------------------------------------------------------

std::string SipMessage::getTransactionId() const
{
    // An id set from outside wins over the computed ones. Next comes the top Via's branch, but
    // only if it starts with the RFC 3261 magic cookie, which promises a unique value. A missing
    // or older-style branch falls through to the hash.
    if (!rfc2543TransactionId_.empty()) {
        return rfc2543TransactionId_;
    }
    if (hasVia()) {
        const auto* top = Osip::item<osip_via_t>(&message_->vias, 0);
        const osip_generic_param_t* branch = Osip::findParam(&top->via_params, "branch");
        if (branch && branch->gvalue && std::string_view(branch->gvalue).starts_with(Via::magicCookie)) {
            return Osip::text(branch->gvalue);
        }
    }
    return rfc2543Hash();
}

// Overrides the id for this message and its later copies; setting an empty string brings the
// computed id back.
void SipMessage::setRFC2543TransactionId(const std::string& transactionId)
{
    rfc2543TransactionId_ = transactionId;
}

// The To tag is left out so that an INVITE, its CANCEL and the ACK of its failure share the id;
// the CSeq method in the proxy's keys tells them apart.
std::string SipMessage::rfc2543Hash() const
{
    // Line breaks separate the fields, so that text moving from one field to its neighbour changes
    // the hash. A missing header leaves its line empty. With From tag 77, Call-ID a1@host, CSeq
    // number 4 and a top Via of proxy:5060 without a branch, the lines after the URI are "77",
    // "a1@host", "4" and "proxy:5060;".
    std::string fields;
    fields += Osip::printed(osip_uri_to_str, message_->req_uri).value_or("");
    fields += '\n';
    if (message_->from) {
        const osip_generic_param_t* tag = Osip::findParam(&message_->from->gen_params, "tag");
        fields += tag ? Osip::view(tag->gvalue) : std::string_view();
    }
    fields += '\n';
    if (message_->call_id) {
        fields.append(Osip::view(message_->call_id->number)).append("@").append(Osip::view(message_->call_id->host));
    }
    fields += '\n';
    if (message_->cseq) {
        // Only the number goes in, because the CSeq method differs between an INVITE and its ACK
        // or CANCEL.
        fields += Osip::view(message_->cseq->number);
    }
    fields += '\n';
    if (hasVia()) {
        const auto* top = Osip::item<osip_via_t>(&message_->vias, 0);
        const osip_generic_param_t* branch = Osip::findParam(&top->via_params, "branch");
        fields.append(Osip::view(top->host)).append(":").append(Osip::view(top->port)).append(";");
        fields += branch ? Osip::view(branch->gvalue) : std::string_view();
    }
    return md5Hex(fields);
}

// ---- Via -------------------------------------------------------------------------------------

bool SipMessage::hasVia() const
{
    return osip_list_size(&message_->vias) > 0;
}

std::vector<Via> SipMessage::vias() const
{
    std::vector<Via> vias;
    Osip::forEach<osip_via_t>(&message_->vias,
                              [&vias](const osip_via_t* via, int) { vias.push_back(Via::copyOf(via)); });
    return vias;
}

Via SipMessage::topVia() const
{
    if (!hasVia()) {
        throw BaseException("no Via header");
    }
    return Via::copyOf(Osip::item<osip_via_t>(&message_->vias, 0));
}

std::string SipMessage::topViaSentBy() const
{
    if (!hasVia()) {
        throw BaseException("no Via header");
    }
    return Via::sentByOf(Osip::item<osip_via_t>(&message_->vias, 0));
}

void SipMessage::recordSourceInTopVia(const std::string& address, int port)
{
    if (!hasVia()) {
        throw BaseException("no Via header");
    }
    // Works on the list entry itself; changes to the result of topVia() would be lost, as that is
    // a copy.
    Via::recordSourceIn(Osip::item<osip_via_t>(&message_->vias, 0), address, port);
}

Via SipMessage::bottomVia() const
{
    if (!hasVia()) {
        throw BaseException("no Via header");
    }
    // The last entry belongs to the sender that started the request, since each hop puts its own
    // Via on top. With three entries the index is 2.
    return Via::copyOf(Osip::item<osip_via_t>(&message_->vias, osip_list_size(&message_->vias) - 1));
}

void SipMessage::setTopVia(const Via& via)
{
    // Cloning comes first so that the old top entry is still there if it throws. On a message
    // without a Via, popVia() does nothing and the new entry becomes the only one.
    osip_via_t* copy = via.cloneRaw();
    popVia();
    osip_list_add(&message_->vias, copy, 0);
}

void SipMessage::pushVia(const Via& via)
{
    // Position 0 is the top of the Via stack, where a response's next destination is read.
    osip_list_add(&message_->vias, via.cloneRaw(), 0);
}

void SipMessage::popVia()
{
    if (hasVia()) {
        // osip_list_remove() only unlinks the entry, so the pointer is fetched beforehand and
        // freed afterwards. With no Via the call has no effect.
        osip_via_t* old = Osip::item<osip_via_t>(&message_->vias, 0);
        osip_list_remove(&message_->vias, 0);
        osip_via_free(old);
    }
}

// ---- From, To, Call-ID, CSeq -----------------------------------------------------------------

bool SipMessage::hasFrom() const
{
    return message_->from != nullptr;
}

NameAddr SipMessage::from() const
{
    if (!message_->from) {
        throw BaseException("no From header");
    }
    return NameAddr::copyOf(message_->from);
}

void SipMessage::setFrom(const NameAddr& from)
{
    osip_from_t* copy = from.cloneRaw();
    osip_from_free(message_->from);
    message_->from = copy;
}

bool SipMessage::hasTo() const
{
    return message_->to != nullptr;
}

NameAddr SipMessage::to() const
{
    if (!message_->to) {
        throw BaseException("no To header");
    }
    return NameAddr::copyOf(message_->to);
}

void SipMessage::setTo(const NameAddr& to)
{
    osip_to_t* copy = to.cloneRaw();
    osip_to_free(message_->to);
    message_->to = copy;
}

bool SipMessage::hasCallId() const
{
    return message_->call_id != nullptr;
}

std::string SipMessage::callId() const
{
    if (!message_->call_id) {
        throw BaseException("no Call-ID header");
    }
    std::string id = Osip::text(message_->call_id->number);
    // oSIP splits a Call-ID at the "@"; one without it has no host, and then no "@" may be added.
    if (message_->call_id->host) {
        id.append("@").append(Osip::text(message_->call_id->host));
    }
    return id;
}

void SipMessage::setCallId(const std::string& callId)
{
    osip_call_id_t* id = nullptr;
    osip_call_id_init(&id);
    // The whole text goes into the number part and the host stays unset, so callId() returns
    // exactly what was given here, even if it contains an "@".
    id->number = Osip::dup(callId);
    osip_call_id_free(message_->call_id);
    message_->call_id = id;
}

bool SipMessage::hasCSeq() const
{
    return message_->cseq != nullptr;
}

unsigned long SipMessage::cseqSequence() const
{
    if (!message_->cseq) {
        throw BaseException("no CSeq header");
    }
    // Surrounding blanks are accepted and the upper limit is 4294967295. An unusable number throws
    // ParseError, while a missing header throws BaseException.
    const std::optional<unsigned long> sequence =
        Osip::number(Osip::trim(Osip::view(message_->cseq->number)), 0xffffffffUL);
    if (!sequence) {
        throw ParseError("bad CSeq number: " + std::string(Osip::view(message_->cseq->number)));
    }
    return *sequence;
}

void SipMessage::setCSeqSequence(unsigned long sequence)
{
    // Creates the header on demand, as setCSeqMethod() does too, so the two can be called in
    // either order. Both are needed for a complete CSeq.
    if (!message_->cseq) {
        osip_cseq_init(&message_->cseq);
    }
    Osip::replace(message_->cseq->number, std::to_string(sequence));
}

MethodTypes SipMessage::cseqMethod() const
{
    return getMethodType(cseqMethodName());
}

std::string SipMessage::cseqMethodName() const
{
    if (!message_->cseq) {
        throw BaseException("no CSeq header");
    }
    return Osip::text(message_->cseq->method);
}

void SipMessage::setCSeqMethod(const std::string& method)
{
    if (!message_->cseq) {
        osip_cseq_init(&message_->cseq);
    }
    Osip::replace(message_->cseq->method, method);
}

// ---- name-addr lists -------------------------------------------------------------------------

std::vector<NameAddr> SipMessage::addrs(const osip_list* list)
{
    // oSIP uses the From structure for Contact, Route and Record-Route entries as well, so one
    // reader and one writer serve all three lists.
    std::vector<NameAddr> addrs;
    Osip::forEach<osip_from_t>(list,
                               [&addrs](const osip_from_t* addr, int) { addrs.push_back(NameAddr::copyOf(addr)); });
    return addrs;
}

void SipMessage::setAddrs(osip_list* list, const std::vector<NameAddr>& addrs)
{
    // Frees the old entries and empties the list; an empty vector therefore removes the header
    // altogether. The vector holds its own copies, so a changed result of contacts() or routes()
    // can be passed straight back.
    osip_list_special_free(list, reinterpret_cast<void (*)(void*)>(osip_from_free));
    for (const NameAddr& addr : addrs) {
        // Position -1 appends, which keeps the order of the vector; for routes that order is the
        // path the request takes.
        osip_list_add(list, addr.cloneRaw(), -1);
    }
}

std::vector<NameAddr> SipMessage::contacts() const
{
    return addrs(&message_->contacts);
}

void SipMessage::setContacts(const std::vector<NameAddr>& contacts)
{
    setAddrs(&message_->contacts, contacts);
}

std::vector<NameAddr> SipMessage::routes() const
{
    return addrs(&message_->routes);
}

void SipMessage::setRoutes(const std::vector<NameAddr>& routes)
{
    setAddrs(&message_->routes, routes);
}

std::vector<NameAddr> SipMessage::recordRoutes() const
{
    return addrs(&message_->record_routes);
}

void SipMessage::setRecordRoutes(const std::vector<NameAddr>& recordRoutes)
{
    setAddrs(&message_->record_routes, recordRoutes);
}

std::vector<NameAddr> SipMessage::paths() const
{
    std::vector<NameAddr> paths;
    // Path is handled as a text header, so each value is parsed into a NameAddr on every call.
    for (const std::string& value : headerValues(pathName)) {
        paths.emplace_back(value);
    }
    return paths;
}

void SipMessage::setPaths(const std::vector<NameAddr>& paths)
{
    const std::vector<int> positions = OsipHeaderList::positionsOf(&message_->headers, pathName);
    // The place of the first old entry is noted before the removal, so that the new ones take it
    // over; without old entries they go to the end. If Path stood at 2 and 5, two new entries land
    // at 2 and 3, because at++ moves on after each insertion.
    int at = positions.empty() ? osip_list_size(&message_->headers) : positions.front();
    OsipHeaderList::removeAt(&message_->headers, positions);
    for (const NameAddr& path : paths) {
        OsipHeaderList::insert(&message_->headers, at++, pathName,
                               Osip::print(osip_from_to_str, path.addr_.get(), "Path entry"));
    }
}

// ---- numeric text headers --------------------------------------------------------------------

bool SipMessage::hasMaxForwards() const
{
    return hasHeader(maxForwardsName);
}

int SipMessage::maxForwards() const
{
    // Tested first because headerValue() returns an empty string for a missing header, which would
    // otherwise be reported as a malformed one.
    if (!hasMaxForwards()) {
        throw BaseException("no Max-Forwards header");
    }
    // The limit of 255 also makes the later cast to int lossless.
    const std::optional<unsigned long> hops = Osip::number(Osip::trim(headerValue(maxForwardsName)), 255);
    if (!hops) {
        throw ParseError("bad Max-Forwards: " + headerValue(maxForwardsName));
    }
    return static_cast<int>(*hops);
}

// The value is written unchecked and should lie between 0 and 255, as maxForwards() throws on
// reading anything else.
void SipMessage::setMaxForwards(int hops)
{
    setHeader(maxForwardsName, std::to_string(hops));
}

bool SipMessage::hasExpires() const
{
    return hasHeader(expiresName);
}

unsigned long SipMessage::expires() const
{
    if (!hasExpires()) {
        throw BaseException("no Expires header");
    }
    // Seconds up to 4294967295 are accepted, the full range of a 32-bit value, and a larger or
    // non-numeric text throws.
    const std::optional<unsigned long> seconds = Osip::number(Osip::trim(headerValue(expiresName)), 0xffffffffUL);
    if (!seconds) {
        throw ParseError("bad Expires: " + headerValue(expiresName));
    }
    return *seconds;
}

void SipMessage::setExpires(unsigned long seconds)
{
    setHeader(expiresName, std::to_string(seconds));
}

// ---- token lists -----------------------------------------------------------------------------

std::vector<std::string> SipMessage::readTokens(TokenHeader header) const
{
    // Collects tokens across repeated headers and across lists within one header, so "Supported:
    // a, b" followed by "k: c" yields a, b and c.
    std::vector<std::string> tokens;
    const auto append = [&tokens](const char* value) {
        // The views point into the temporary string, which lives until forEachToken() returns;
        // emplace_back() copies each token before that.
        SipWireText::forEachToken(Osip::text(value), [&tokens](std::string_view token) { tokens.emplace_back(token); });
    };
    if (header == TokenHeader::Allow) {
        Osip::forEach<osip_allow_t>(&message_->allows,
                                    [&append](const osip_allow_t* entry, int) { append(entry->value); });
        return tokens;
    }
    // The compact name is searched too, since a peer may send either form and both mean the same
    // header.
    const TokenHeaderName names = TokenHeaderName::of(header);
    for (int position : OsipHeaderList::positionsOf(&message_->headers, names.name, names.compactName)) {
        append(Osip::item<osip_header_t>(&message_->headers, position)->hvalue);
    }
    return tokens;
}

void SipMessage::writeTokens(TokenHeader header, const std::vector<std::string>& tokens)
{
    if (header == TokenHeader::Allow) {
        // An Allow entry has the layout of oSIP's content-length structure, whose free function is
        // therefore used to release it.
        osip_list_special_free(&message_->allows, reinterpret_cast<void (*)(void*)>(osip_content_length_free));
        for (const std::string& token : tokens) {
            osip_allow_t* allow = nullptr;
            osip_allow_init(&allow);
            allow->value = Osip::dup(token);
            osip_list_add(&message_->allows, allow, -1);
        }
        return;
    }
    const TokenHeaderName names = TokenHeaderName::of(header);
    const std::vector<int> positions = OsipHeaderList::positionsOf(&message_->headers, names.name, names.compactName);
    // The new headers replace the old ones where the first of those stood. Each token gets a line
    // of its own under the full name, so adding c to "k: a, b" leaves three Supported headers. An
    // empty token list removes the header.
    int at = positions.empty() ? osip_list_size(&message_->headers) : positions.front();
    OsipHeaderList::removeAt(&message_->headers, positions);
    for (const std::string& token : tokens) {
        OsipHeaderList::insert(&message_->headers, at++, names.name, token);
    }
}

bool SipMessage::exists(TokenHeader header) const
{
    if (header == TokenHeader::Allow) {
        return osip_list_size(&message_->allows) > 0;
    }
    const TokenHeaderName names = TokenHeaderName::of(header);
    // Tests for the header and not for tokens: an empty "Supported:" counts as existing although
    // tokens() returns nothing for it.
    return !OsipHeaderList::positionsOf(&message_->headers, names.name, names.compactName).empty();
}

std::vector<std::string> SipMessage::tokens(TokenHeader header) const
{
    return readTokens(header);
}

bool SipMessage::hasToken(TokenHeader header, std::string_view token) const
{
    for (const std::string& present : readTokens(header)) {
        // The comparison is exact, including case, as it is in removeToken().
        if (present == token) {
            return true;
        }
    }
    return false;
}

void SipMessage::addToken(TokenHeader header, const std::string& token)
{
    // Duplicates are not filtered out; a caller that wants a token just once has to ask hasToken()
    // first.
    std::vector<std::string> tokens = readTokens(header);
    tokens.push_back(token);
    writeTokens(header, tokens);
}

void SipMessage::removeToken(TokenHeader header, std::string_view token)
{
    std::vector<std::string> tokens = readTokens(header);
    for (auto it = tokens.begin(); it != tokens.end(); ++it) {
        if (*it == token) {
            tokens.erase(it);
            // Only the first match goes, and the return right after erase() keeps the invalidated
            // iterator from being used again. If the token is absent nothing is written, so the
            // headers keep their original layout.
            writeTokens(header, tokens);
            return;
        }
    }
}

// ---- text headers ----------------------------------------------------------------------------

bool SipMessage::hasHeader(std::string_view name) const
{
    requireTextHeader(name);
    return !OsipHeaderList::positionsOf(&message_->headers, name).empty();
}

std::string SipMessage::headerValue(std::string_view name) const
{
    // An absent header and one with an empty value both give an empty string; hasHeader() tells
    // them apart.
    const std::vector<std::string> values = headerValues(name);
    return values.empty() ? std::string() : values.front();
}

std::vector<std::string> SipMessage::headerValues(std::string_view name) const
{
    requireTextHeader(name);
    std::vector<std::string> values;
    for (int position : OsipHeaderList::positionsOf(&message_->headers, name)) {
        values.push_back(Osip::text(Osip::item<osip_header_t>(&message_->headers, position)->hvalue));
    }
    return values;
}

void SipMessage::setHeader(std::string_view name, const std::string& value)
{
    requireTextHeader(name);
    // Repeated headers of this name collapse into one, placed where the first of them stood so
    // that the order among other headers is kept.
    const std::vector<int> positions = OsipHeaderList::positionsOf(&message_->headers, name);
    const int at = positions.empty() ? osip_list_size(&message_->headers) : positions.front();
    OsipHeaderList::removeAt(&message_->headers, positions);
    OsipHeaderList::insert(&message_->headers, at, name, value);
}

void SipMessage::pushFrontHeader(std::string_view name, const std::string& value)
{
    requireTextHeader(name);
    // Front means ahead of the headers with the same name, not of the whole message. The new value
    // becomes the one headerValue() returns, and existing values stay behind it.
    const std::vector<int> positions = OsipHeaderList::positionsOf(&message_->headers, name);
    OsipHeaderList::insert(&message_->headers,
                           positions.empty() ? osip_list_size(&message_->headers) : positions.front(), name, value);
}

void SipMessage::removeHeader(std::string_view name)
{
    requireTextHeader(name);
    OsipHeaderList::removeAt(&message_->headers, OsipHeaderList::positionsOf(&message_->headers, name));
}

// ---- body ------------------------------------------------------------------------------------

bool SipMessage::hasContentLength() const
{
    // Tells whether the header is there. contentLength() ignores the header and measures the body
    // instead, so the two can disagree.
    return message_->content_length != nullptr;
}

std::size_t SipMessage::contentLength() const
{
    return currentBody().size();
}

std::string SipMessage::contentType() const
{
    const osip_content_type_t* type = message_->content_type;
    if (!type) {
        return {};
    }
    // Lower case lets callers compare directly: "Application/SDP" is returned as
    // "application/sdp". Parameters such as charset are left out.
    return Osip::lower(std::string(Osip::view(type->type)) + "/" + std::string(Osip::view(type->subtype)));
}

std::string SipMessage::body() const
{
    return currentBody();
}

std::string SipMessage::currentBody() const
{
    // After an edit through the mutable getSdp(), body_ is stale and the text is encoded anew on
    // each call. Otherwise the stored text is returned byte for byte, which spares an unedited SDP
    // any reformatting.
    return sdpEdited_ && sdp_ ? sdp_->encode() : body_;
}

const SdpContents* SipMessage::getSdp() const
{
    if (!sdpRead_) {
        // Set before parsing, so that a body which is no SDP is tried once and then keeps giving
        // null.
        sdpRead_ = true;
        if (contentType() == "application/sdp" && !body_.empty()) {
            sdp_ = SdpContents::parse(body_);
        }
    }
    return sdp_.get();
}

SdpContents* SipMessage::getSdp()
{
    std::as_const(*this).getSdp();
    if (sdp_) {
        // Changes made through the returned pointer cannot be observed, so handing it out already
        // counts as an edit. Callers that only read should use the const overload, which keeps the
        // original text.
        sdpEdited_ = true;
    }
    return sdp_.get();
}

void SipMessage::setSdp(const SdpContents& sdp)
{
    // The copy is made before sdp_ is replaced, because the argument may be this message's own
    // SDP.
    auto copy = std::make_unique<SdpContents>(sdp);
    body_ = copy->encode();
    setContentType("application", "sdp");
    sdp_ = std::move(copy);
    sdpRead_ = true;
    // body_ already holds the encoding of the new SDP, so it is current until the mutable getSdp()
    // is called again.
    sdpEdited_ = false;
}

void SipMessage::setTextBody(const std::string& text)
{
    body_ = text;
    setContentType("text", "plain");
    // Destroys the old SDP, so pointers obtained from getSdp() become invalid here, as they do in
    // setSdp().
    sdp_.reset();
    sdpRead_ = false;
    sdpEdited_ = false;
}

void SipMessage::setContentType(const char* type, const char* subtype)
{
    osip_content_type_t* contentType = nullptr;
    osip_content_type_init(&contentType);
    contentType->type = Osip::dup(type);
    contentType->subtype = Osip::dup(subtype);
    osip_content_type_free(message_->content_type);
    message_->content_type = contentType;
    // A message with a body type also gets a Content-Length header. Its text is not kept in step
    // with the body here, since contentLength() counts the bytes itself.
    if (!message_->content_length) {
        osip_content_length_init(&message_->content_length);
        message_->content_length->value = Osip::dup("0");
    }
}

// ---- printing --------------------------------------------------------------------------------

std::string SipMessage::encode() const
{
    // A new encoder runs on every call and no printed text is cached here, so earlier edits to
    // headers or SDP need no separate refresh.
    return SipMessageEncoder(*this).encode();
}

std::string SipMessage::brief() const
{
    return SipMessageEncoder(*this).brief();
}

} // namespace sipstack
