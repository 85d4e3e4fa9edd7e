#include "sipstack/SipMessage.h"

#include "sipstack/BaseException.h"
#include "sipstack/OsipSupport.h"
#include "sipstack/ParseError.h"
#include "sipstack/SipWireText.h"

#include <osipparser2/osip_md5.h>

#include <array>
#include <map>
#include <utility>

namespace sipstack {

namespace {

using HeaderLine = SipWireText::HeaderLine;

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

bool isOneOf(std::string_view name, const auto& names)
{
    for (std::string_view known : names) {
        if (Osip::equalsNoCase(known, name)) {
            return true;
        }
    }
    return false;
}

struct TokenHeaderName {
    std::string_view name;
    std::string_view compactName;
};

TokenHeaderName nameOf(TokenHeader header)
{
    switch (header) {
    case TokenHeader::Allow:
        return {"Allow", ""};
    case TokenHeader::ProxyRequire:
        return {"Proxy-Require", ""};
    case TokenHeader::Require:
        return {"Require", ""};
    case TokenHeader::Supported:
        return {"Supported", "k"};
    case TokenHeader::Unsupported:
        return {"Unsupported", ""};
    }
    return {"", ""};
}

// The text headers printed as one comma-separated line.
bool isTokenList(std::string_view name)
{
    for (TokenHeader header :
         {TokenHeader::ProxyRequire, TokenHeader::Require, TokenHeader::Supported, TokenHeader::Unsupported}) {
        const TokenHeaderName names = nameOf(header);
        if (Osip::equalsNoCase(name, names.name) ||
            (!names.compactName.empty() && Osip::equalsNoCase(name, names.compactName))) {
            return true;
        }
    }
    return false;
}

void requireTextHeader(std::string_view name)
{
    if (isOneOf(name, structuredHeaders)) {
        throw BaseException("not a text header: " + std::string(name));
    }
}

template <typename T>
T* item(const osip_list_t* list, int index)
{
    return static_cast<T*>(osip_list_get(list, index));
}

bool isNamed(const osip_header_t* header, std::string_view name, std::string_view compactName = {})
{
    if (!header->hname) {
        return false;
    }
    return Osip::equalsNoCase(header->hname, name) ||
           (!compactName.empty() && Osip::equalsNoCase(header->hname, compactName));
}

std::vector<int> positionsOf(const osip_list_t* headers, std::string_view name, std::string_view compactName = {})
{
    std::vector<int> positions;
    for (int i = 0; i < osip_list_size(headers); ++i) {
        if (isNamed(item<osip_header_t>(headers, i), name, compactName)) {
            positions.push_back(i);
        }
    }
    return positions;
}

void removeAt(osip_list_t* headers, const std::vector<int>& positions)
{
    for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
        osip_header_t* header = item<osip_header_t>(headers, *it);
        osip_list_remove(headers, *it);
        osip_header_free(header);
    }
}

void insertHeader(osip_list_t* headers, int position, std::string_view name, std::string_view value)
{
    osip_header_t* header = nullptr;
    osip_header_init(&header);
    header->hname = Osip::dup(name);
    header->hvalue = Osip::dup(value);
    osip_list_add(headers, header, position);
}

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

// oSIP lowers the names of text headers; give them back the spelling the sender used.
void restoreHeaderNames(osip_message_t* raw, const std::vector<HeaderLine>& lines)
{
    std::map<std::string, std::string> spellings;
    for (const HeaderLine& line : lines) {
        spellings.emplace(Osip::lower(line.name), line.name);
    }
    for (int i = 0; i < osip_list_size(&raw->headers); ++i) {
        osip_header_t* header = item<osip_header_t>(&raw->headers, i);
        if (!header->hname) {
            continue;
        }
        const auto spelling = spellings.find(Osip::lower(header->hname));
        if (spelling != spellings.end()) {
            Osip::replace(header->hname, spelling->second);
        }
    }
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
        if (isOneOf(line.name, keptAsText)) {
            insertHeader(&raw->headers, osip_list_size(&raw->headers), line.name, line.value);
        }
    }
}

template <typename T>
void appendLine(std::string& out, std::string_view name, const T* value, int (*print)(const T*, char**))
{
    if (!value) {
        return;
    }
    out += name;
    out += ": ";
    out += Osip::print(print, value, std::string(name) + " header");
    out += "\r\n";
}

template <typename T>
void appendLines(std::string& out, std::string_view name, const osip_list_t* list, int (*print)(const T*, char**))
{
    for (int i = 0; i < osip_list_size(list); ++i) {
        appendLine(out, name, item<T>(list, i), print);
    }
}

std::string md5Hex(const std::string& text)
{
    osip_MD5_CTX context;
    osip_MD5Init(&context);
    osip_MD5Update(&context, reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                   static_cast<unsigned int>(text.size()));
    unsigned char digest[16];
    osip_MD5Final(digest, &context);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0xf];
    }
    return hex;
}

std::string orEmpty(const char* field)
{
    return field ? std::string(field) : std::string();
}

} // namespace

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
    message_.reset(raw);
}

std::unique_ptr<SipMessage> SipMessage::make(std::string_view text, bool fromWire)
{
    std::unique_ptr<SipMessage> message = read(text, fromWire);
    if (!message) {
        return nullptr;
    }
    // oSIP reads some broken headers leniently into values that print as something else (a
    // Contact "tel:x>" without its "<"); passing such a message on would change it, so a message
    // whose print does not read back as printed is refused.
    try {
        const std::string printed = message->encode();
        const std::unique_ptr<SipMessage> reread = read(printed, fromWire);
        if (!reread || reread->encode() != printed) {
            return nullptr;
        }
    } catch (const BaseException&) {
        return nullptr;
    }
    return message;
}

std::unique_ptr<SipMessage> SipMessage::read(std::string_view text, bool fromWire)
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
    for (const HeaderLine& line : lines) {
        if (SipWireText::isContentLength(line.name)) {
            if (declaredLength) {
                return nullptr;
            }
            declaredLength = Osip::number(line.value, 0xffffffffUL);
            if (!declaredLength) {
                return nullptr;
            }
        }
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

std::unique_ptr<SipMessage> SipMessage::newRequest(const std::string& method, const Uri& requestUri)
{
    std::unique_ptr<SipMessage> request(new SipMessage());
    osip_message_t* raw = request->message_.get();
    raw->sip_version = Osip::dup(sipVersion);
    raw->sip_method = Osip::dup(method);
    raw->req_uri = requestUri.cloneRaw();
    osip_content_length_init(&raw->content_length);
    raw->content_length->value = Osip::dup("0");
    return request;
}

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

SipMessage::SipMessage(const SipMessage& other)
    : message_(Osip::clone(osip_message_clone, other.message_.get(), "SIP message")),
      body_(other.body_),
      external_(other.external_),
      rfc2543TransactionId_(other.rfc2543TransactionId_),
      sdp_(other.sdp_ ? std::make_unique<SdpContents>(*other.sdp_) : nullptr),
      sdpRead_(other.sdpRead_),
      sdpEdited_(other.sdpEdited_)
{
}

SipMessage& SipMessage::operator=(const SipMessage& other)
{
    if (this != &other) {
        SipMessage copy(other);
        std::swap(message_, copy.message_);
        std::swap(body_, copy.body_);
        std::swap(external_, copy.external_);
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
    osip_uri_t* copy = uri.cloneRaw();
    osip_uri_free(message_->req_uri);
    message_->req_uri = copy;
}

// ---- transaction id --------------------------------------------------------------------------

std::string SipMessage::getTransactionId() const
{
    if (!rfc2543TransactionId_.empty()) {
        return rfc2543TransactionId_;
    }
    if (hasVia()) {
        const auto* top = item<osip_via_t>(&message_->vias, 0);
        const osip_generic_param_t* branch = Osip::findParam(&top->via_params, "branch");
        if (branch && branch->gvalue && std::string_view(branch->gvalue).starts_with(Via::magicCookie)) {
            return Osip::text(branch->gvalue);
        }
    }
    return rfc2543Hash();
}

void SipMessage::setRFC2543TransactionId(const std::string& transactionId)
{
    rfc2543TransactionId_ = transactionId;
}

// The To tag is left out so that an INVITE, its CANCEL and the ACK of its failure share the id;
// the CSeq method in the proxy's keys tells them apart.
std::string SipMessage::rfc2543Hash() const
{
    std::string fields;
    fields += Osip::printed(osip_uri_to_str, message_->req_uri).value_or("");
    fields += '\n';
    if (message_->from) {
        const osip_generic_param_t* tag = Osip::findParam(&message_->from->gen_params, "tag");
        fields += tag ? orEmpty(tag->gvalue) : std::string();
    }
    fields += '\n';
    if (message_->call_id) {
        fields += orEmpty(message_->call_id->number) + "@" + orEmpty(message_->call_id->host);
    }
    fields += '\n';
    if (message_->cseq) {
        fields += orEmpty(message_->cseq->number);
    }
    fields += '\n';
    if (hasVia()) {
        const auto* top = item<osip_via_t>(&message_->vias, 0);
        const osip_generic_param_t* branch = Osip::findParam(&top->via_params, "branch");
        fields +=
            orEmpty(top->host) + ":" + orEmpty(top->port) + ";" + (branch ? orEmpty(branch->gvalue) : std::string());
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
    for (int i = 0; i < osip_list_size(&message_->vias); ++i) {
        vias.push_back(Via::copyOf(item<osip_via_t>(&message_->vias, i)));
    }
    return vias;
}

Via SipMessage::topVia() const
{
    if (!hasVia()) {
        throw BaseException("no Via header");
    }
    return Via::copyOf(item<osip_via_t>(&message_->vias, 0));
}

Via SipMessage::bottomVia() const
{
    if (!hasVia()) {
        throw BaseException("no Via header");
    }
    return Via::copyOf(item<osip_via_t>(&message_->vias, osip_list_size(&message_->vias) - 1));
}

void SipMessage::setTopVia(const Via& via)
{
    osip_via_t* copy = via.cloneRaw();
    popVia();
    osip_list_add(&message_->vias, copy, 0);
}

void SipMessage::pushVia(const Via& via)
{
    osip_list_add(&message_->vias, via.cloneRaw(), 0);
}

void SipMessage::popVia()
{
    if (hasVia()) {
        osip_via_t* old = item<osip_via_t>(&message_->vias, 0);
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
    if (message_->call_id->host) {
        id.append("@").append(Osip::text(message_->call_id->host));
    }
    return id;
}

void SipMessage::setCallId(const std::string& callId)
{
    osip_call_id_t* id = nullptr;
    osip_call_id_init(&id);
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
    const std::optional<unsigned long> sequence =
        Osip::number(Osip::trim(orEmpty(message_->cseq->number)), 0xffffffffUL);
    if (!sequence) {
        throw ParseError("bad CSeq number: " + orEmpty(message_->cseq->number));
    }
    return *sequence;
}

void SipMessage::setCSeqSequence(unsigned long sequence)
{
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
    std::vector<NameAddr> addrs;
    for (int i = 0; i < osip_list_size(list); ++i) {
        addrs.push_back(NameAddr::copyOf(item<osip_from_t>(list, i)));
    }
    return addrs;
}

void SipMessage::setAddrs(osip_list* list, const std::vector<NameAddr>& addrs)
{
    osip_list_special_free(list, reinterpret_cast<void (*)(void*)>(osip_from_free));
    for (const NameAddr& addr : addrs) {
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
    for (const std::string& value : headerValues(pathName)) {
        paths.emplace_back(value);
    }
    return paths;
}

void SipMessage::setPaths(const std::vector<NameAddr>& paths)
{
    const std::vector<int> positions = positionsOf(&message_->headers, pathName);
    int at = positions.empty() ? osip_list_size(&message_->headers) : positions.front();
    removeAt(&message_->headers, positions);
    for (const NameAddr& path : paths) {
        insertHeader(&message_->headers, at++, pathName, Osip::print(osip_from_to_str, path.addr_.get(), "Path entry"));
    }
}

// ---- numeric text headers --------------------------------------------------------------------

bool SipMessage::hasMaxForwards() const
{
    return hasHeader(maxForwardsName);
}

int SipMessage::maxForwards() const
{
    if (!hasMaxForwards()) {
        throw BaseException("no Max-Forwards header");
    }
    const std::optional<unsigned long> hops = Osip::number(Osip::trim(headerValue(maxForwardsName)), 255);
    if (!hops) {
        throw ParseError("bad Max-Forwards: " + headerValue(maxForwardsName));
    }
    return static_cast<int>(*hops);
}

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
    std::vector<std::string> tokens;
    const auto append = [&tokens](const char* value) {
        for (std::string& token : SipWireText::splitTokens(Osip::text(value))) {
            tokens.push_back(std::move(token));
        }
    };
    if (header == TokenHeader::Allow) {
        for (int i = 0; i < osip_list_size(&message_->allows); ++i) {
            append(item<osip_allow_t>(&message_->allows, i)->value);
        }
        return tokens;
    }
    const TokenHeaderName names = nameOf(header);
    for (int position : positionsOf(&message_->headers, names.name, names.compactName)) {
        append(item<osip_header_t>(&message_->headers, position)->hvalue);
    }
    return tokens;
}

void SipMessage::writeTokens(TokenHeader header, const std::vector<std::string>& tokens)
{
    if (header == TokenHeader::Allow) {
        osip_list_special_free(&message_->allows, reinterpret_cast<void (*)(void*)>(osip_content_length_free));
        for (const std::string& token : tokens) {
            osip_allow_t* allow = nullptr;
            osip_allow_init(&allow);
            allow->value = Osip::dup(token);
            osip_list_add(&message_->allows, allow, -1);
        }
        return;
    }
    const TokenHeaderName names = nameOf(header);
    const std::vector<int> positions = positionsOf(&message_->headers, names.name, names.compactName);
    int at = positions.empty() ? osip_list_size(&message_->headers) : positions.front();
    removeAt(&message_->headers, positions);
    for (const std::string& token : tokens) {
        insertHeader(&message_->headers, at++, names.name, token);
    }
}

bool SipMessage::exists(TokenHeader header) const
{
    if (header == TokenHeader::Allow) {
        return osip_list_size(&message_->allows) > 0;
    }
    const TokenHeaderName names = nameOf(header);
    return !positionsOf(&message_->headers, names.name, names.compactName).empty();
}

std::vector<std::string> SipMessage::tokens(TokenHeader header) const
{
    return readTokens(header);
}

bool SipMessage::hasToken(TokenHeader header, std::string_view token) const
{
    for (const std::string& present : readTokens(header)) {
        if (present == token) {
            return true;
        }
    }
    return false;
}

void SipMessage::addToken(TokenHeader header, const std::string& token)
{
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
            writeTokens(header, tokens);
            return;
        }
    }
}

// ---- text headers ----------------------------------------------------------------------------

bool SipMessage::hasHeader(std::string_view name) const
{
    requireTextHeader(name);
    return !positionsOf(&message_->headers, name).empty();
}

std::string SipMessage::headerValue(std::string_view name) const
{
    const std::vector<std::string> values = headerValues(name);
    return values.empty() ? std::string() : values.front();
}

std::vector<std::string> SipMessage::headerValues(std::string_view name) const
{
    requireTextHeader(name);
    std::vector<std::string> values;
    for (int position : positionsOf(&message_->headers, name)) {
        values.push_back(Osip::text(item<osip_header_t>(&message_->headers, position)->hvalue));
    }
    return values;
}

void SipMessage::setHeader(std::string_view name, const std::string& value)
{
    requireTextHeader(name);
    const std::vector<int> positions = positionsOf(&message_->headers, name);
    const int at = positions.empty() ? osip_list_size(&message_->headers) : positions.front();
    removeAt(&message_->headers, positions);
    insertHeader(&message_->headers, at, name, value);
}

void SipMessage::pushFrontHeader(std::string_view name, const std::string& value)
{
    requireTextHeader(name);
    const std::vector<int> positions = positionsOf(&message_->headers, name);
    insertHeader(&message_->headers, positions.empty() ? osip_list_size(&message_->headers) : positions.front(), name,
                 value);
}

void SipMessage::removeHeader(std::string_view name)
{
    requireTextHeader(name);
    removeAt(&message_->headers, positionsOf(&message_->headers, name));
}

// ---- body ------------------------------------------------------------------------------------

bool SipMessage::hasContentLength() const
{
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
    return Osip::lower(orEmpty(type->type) + "/" + orEmpty(type->subtype));
}

std::string SipMessage::body() const
{
    return currentBody();
}

std::string SipMessage::currentBody() const
{
    return sdpEdited_ && sdp_ ? sdp_->encode() : body_;
}

const SdpContents* SipMessage::getSdp() const
{
    if (!sdpRead_) {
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
        sdpEdited_ = true;
    }
    return sdp_.get();
}

void SipMessage::setSdp(const SdpContents& sdp)
{
    auto copy = std::make_unique<SdpContents>(sdp);
    body_ = copy->encode();
    setContentType("application", "sdp");
    sdp_ = std::move(copy);
    sdpRead_ = true;
    sdpEdited_ = false;
}

void SipMessage::setTextBody(const std::string& text)
{
    body_ = text;
    setContentType("text", "plain");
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
    if (!message_->content_length) {
        osip_content_length_init(&message_->content_length);
        message_->content_length->value = Osip::dup("0");
    }
}

// ---- encoding --------------------------------------------------------------------------------

std::string SipMessage::encode() const
{
    const osip_message_t* raw = message_.get();
    std::string out;
    if (isRequest()) {
        const std::string uri = Osip::print(osip_uri_to_str, raw->req_uri, "Request-URI");
        out += orEmpty(raw->sip_method) + " " + uri + " " + orEmpty(raw->sip_version) + "\r\n";
    } else {
        out += orEmpty(raw->sip_version) + " " + std::to_string(raw->status_code) + " " + orEmpty(raw->reason_phrase) +
               "\r\n";
    }
    encodeHeaders(out);
    out = Osip::restoreNuls(std::move(out));
    const std::string body = currentBody();
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

void SipMessage::encodeHeaders(std::string& out) const
{
    const osip_message_t* raw = message_.get();
    appendLines<osip_via_t>(out, "Via", &raw->vias, osip_via_to_str);
    for (int position : positionsOf(&raw->headers, maxForwardsName)) {
        const auto* header = item<osip_header_t>(&raw->headers, position);
        out += orEmpty(header->hname) + ": " + orEmpty(header->hvalue) + "\r\n";
    }
    appendLines<osip_from_t>(out, "Route", &raw->routes, osip_from_to_str);
    appendLines<osip_from_t>(out, "Record-Route", &raw->record_routes, osip_from_to_str);
    appendLine<osip_from_t>(out, "From", raw->from, osip_from_to_str);
    appendLine<osip_from_t>(out, "To", raw->to, osip_from_to_str);
    appendLine<osip_call_id_t>(out, "Call-ID", raw->call_id, osip_call_id_to_str);
    appendLine<osip_cseq_t>(out, "CSeq", raw->cseq, osip_cseq_to_str);
    appendLines<osip_contact_t>(out, "Contact", &raw->contacts, osip_contact_to_str);
    if (exists(TokenHeader::Allow)) {
        std::string allow;
        for (const std::string& token : readTokens(TokenHeader::Allow)) {
            allow += (allow.empty() ? "" : ", ") + token;
        }
        out += "Allow: " + allow + "\r\n";
    }

    for (int i = 0; i < osip_list_size(&raw->headers); ++i) {
        const auto* header = item<osip_header_t>(&raw->headers, i);
        const std::string name = orEmpty(header->hname);
        if (Osip::equalsNoCase(name, maxForwardsName)) {
            continue;
        }
        if (!isTokenList(name)) {
            out += name + ": " + orEmpty(header->hvalue) + "\r\n";
            continue;
        }
        // One line per list, at the place of its first entry.
        const std::vector<int> entries = positionsOf(&raw->headers, name);
        if (entries.front() != i) {
            continue;
        }
        std::string joined;
        for (int entry : entries) {
            const std::string value = orEmpty(item<osip_header_t>(&raw->headers, entry)->hvalue);
            joined += (joined.empty() || value.empty() ? "" : ", ") + value;
        }
        out += name + ": " + joined + "\r\n";
    }
    appendLine<osip_content_type_t>(out, "Content-Type", raw->content_type, osip_content_type_to_str);
}

// ---- brief -----------------------------------------------------------------------------------

std::string SipMessage::brief() const
{
    const osip_message_t* raw = message_.get();
    std::string text;
    if (isRequest()) {
        text = "SipReq: " + orEmpty(raw->sip_method);
        if (const std::optional<std::string> uri = Osip::printed(osip_uri_to_str, raw->req_uri)) {
            text += " " + *uri;
        }
    } else {
        text = "SipResp: " + std::to_string(raw->status_code);
    }
    text += " tid=" + getTransactionId();
    if (raw->cseq) {
        text += " cseq=" + orEmpty(raw->cseq->number) + " " + orEmpty(raw->cseq->method);
    }
    text += external_ ? " from(wire)" : " from(tu)";
    return Osip::restoreNuls(std::move(text));
}

} // namespace sipstack
