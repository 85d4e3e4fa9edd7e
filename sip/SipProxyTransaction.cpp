/*
 * Carries one request through the proxy: checks it, repairs its route, lets a subclass pick the
 * target, then forwards a reshaped copy and passes the answers back. The request is kept apart
 * from the forwarded copy, since the proxy's own answers and the matching of later messages rest
 * on it, while the copy gives the transaction id. Failures travel as RequestFailedException;
 * processRequest and ack turn them into an answer, but validateRequest lets them out to its
 * caller. The done flag tells when the transaction is over, and each send asks the proxy for its
 * stack at that moment.
 */
#include "sip/SipProxyTransaction.h"
#include "sip/DumpSip.h"

#include "net/NetUtil.h"
#include "sip/CProxy.h"
#include "sip/RequestFailedException.h"
#include "sip/RequestMap.h"
#include "sip/SipUtils.h"
#include "sipstack/Log.h"
#include "sipstack/SipMessage.h"
#include "sipstack/SipStack.h"
#include "util/StringUtil.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

#include <algorithm>
#include <cassert>

const char* const SipProxyTransaction::CLASSNAME = "SipProxyTransaction";

namespace {
constexpr int DEFAULT_MAX_FORWARDS = 69;
const char* const SUPPORTED_PROXY_REQUIRE[] = {"path", "ms-benotify"};
} // namespace

// logId reads this->request because the parameter of the same name has already been moved from.
// This needs request to be declared before logId, as members are initialized in declaration order.
SipProxyTransaction::SipProxyTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy,
                                         ProxySettings settings)
    : proxy(proxy),
      settings(std::move(settings)),
      request(std::move(request)),
      logId(sipstack::Log::oneLine(this->request->getTransactionId()))
{
}

SipProxyTransaction::~SipProxyTransaction() = default;

void SipProxyTransaction::validateRequest()
{
    // Runs first: the last check below reads the top Via, which must exist by then.
    checkMandatoryHeaders();
    if (!acceptUriScheme(request->requestUri())) {
        throw RequestFailedException(416, "Bad request-URI");
    }
    if (request->hasMaxForwards() && request->maxForwards() == 0) {
        throw RequestFailedException(483, "Too many hops!");
    }
    if (request->method() != sipstack::ACK && request->method() != sipstack::CANCEL) {
        checkProxyRequire();
    }
    // A branch without RFC 3261's magic cookie marks an older sender, whose transaction id is kept
    // so that it can be put back on the answers.
    if (!request->topVia().hasMagicCookie()) {
        rememberRfc2543Id();
    }
}

void SipProxyTransaction::checkMandatoryHeaders() const
{
    if (!request->hasTo() || !request->hasFrom() || !request->hasCSeq() || !request->hasCallId() ||
        !request->hasVia()) {
        throw RequestFailedException(400, "Bad request, missing mandatory fields!");
    }
}

void SipProxyTransaction::checkProxyRequire() const
{
    // One unsupported tag is enough to refuse the request; the 420 names the first one found, so
    // with "path, foo, bar" it names foo.
    for (const std::string& tag : request->tokens(sipstack::TokenHeader::ProxyRequire)) {
        if (!isSupported(tag)) {
            throw RequestFailedException(420, "Unsupported required: " + tag, nullptr, tag.c_str());
        }
    }
}

void SipProxyTransaction::rememberRfc2543Id()
{
    rfc2543 = true;
    rfc2543TransactionId = request->getTransactionId();
}

void SipProxyTransaction::processRequest()
{
    try {
        // Route repair must precede the target choice, since it can replace the request-URI and
        // drop Route entries. The copy is made last, so it carries the changes both made to the
        // request.
        preprocessRoute(*request);
        determineRequestTarget();
        forwardRequest();
    } catch (const RequestFailedException& failure) {
        answerFailure(failure, "processRequest", TLevel::WARNING);
    }
}

void SipProxyTransaction::answerFailure(const RequestFailedException& failure, const char* method, int level)
{
    VDC_TRACE(TGroup::SIP, level, method, logId,
              "Got RequestFailedException " + sipstack::Log::oneLine(failure.toString()));
    // Set before answering, so the transaction counts as finished even when no stack is there to
    // send the answer.
    done = true;
    reject(failure);
}

void SipProxyTransaction::processResponse(std::unique_ptr<sipstack::SipMessage> response)
{
    const int status = response->statusCode();
    if (status > 199) {
        done = true;
    }
    // A 100 stops here, as it concerns one hop only. A 180 is passed on and leaves the transaction
    // open; a 200 or a 486 is passed on and ends it.
    if (status > 100) {
        formatResponse(*response);
        sendResponse(std::move(response));
    }
}

std::string SipProxyTransaction::toString() const
{
    return "SipProxyTransaction:" + SipUtils::brief(*request);
}

void SipProxyTransaction::ack(std::unique_ptr<sipstack::SipMessage> ackMessage)
{
    try {
        preprocessRoute(*ackMessage);
        determineRequestTarget();
        formatRequest(*ackMessage);
        sendRequest(*ackMessage);
        done = true;
    } catch (const RequestFailedException& failure) {
        answerFailure(failure, "ack", TLevel::SEVERE);
    }
}

void SipProxyTransaction::cancel(std::unique_ptr<sipstack::SipMessage> cancelMessage)
{
    if (forwardedRequest == nullptr) {
        return;
    }
    VDC_TRACE(TGroup::SIP, TLevel::INFO, "cancel", logId, "My message's cancelled: " + SipUtils::brief(*request));
    // CANCEL is answered hop by hop: the sender gets its 200 before the CANCEL goes on. done stays
    // as it is, since the cancelled request still gets a final response of its own.
    sendResponse(SipUtils::makeResponse(*cancelMessage, 200, settings.productName));
    formatRequest(*cancelMessage);
    sendRequest(*cancelMessage);
}

bool SipProxyTransaction::matches(const sipstack::SipMessage& message) const
{
    if (message.callId() != request->callId() || message.cseqSequence() != request->cseqSequence()) {
        return false;
    }
    const sipstack::Via mine = request->topVia();
    const sipstack::Via theirs = message.topVia();
    if (mine.sentHost() != theirs.sentHost() &&
        (mine.sentPort() != theirs.sentPort() || !NetUtil::isLocalAddress(mine.sentHost().c_str()) ||
         !NetUtil::isLocalAddress(theirs.sentHost().c_str()))) {
        return false;
    }
    const sipstack::NameAddr myFrom = request->from();
    const sipstack::NameAddr theirFrom = message.from();
    if (myFrom.hasParam("tag") && theirFrom.hasParam("tag")) {
        if (myFrom.param("tag") != theirFrom.param("tag")) {
            return false;
        }
    } else if (myFrom.uri() != theirFrom.uri()) {
        return false;
    }
    return message.to().uri() == request->to().uri();
}

std::string SipProxyTransaction::getTransactionId() const
{
    return forwardedRequest != nullptr ? RequestMap::getKey(*forwardedRequest) : std::string();
}

// RFC 3261 16.4: a strict router's request-URI is ours; the last Route holds the real one.
void SipProxyTransaction::preprocessRoute(sipstack::SipMessage& message)
{
    std::vector<sipstack::NameAddr> routes = message.routes();
    if (routes.empty()) {
        return;
    }
    const sipstack::Uri requestUri = message.requestUri();
    // With a request-URI that is ours and routes [ours, B, target], the URI becomes target and
    // [ours, B] is left; the next step drops ours, so only B remains.
    if (isMyAddress(requestUri.host(), requestUri.port())) {
        message.setRequestUri(routes.back().uri());
        routes.pop_back();
    }
    if (!routes.empty()) {
        const sipstack::Uri first = routes.front().uri();
        if (isMyAddress(first.host(), first.port())) {
            routes.erase(routes.begin());
        }
    }
    message.setRoutes(routes);
}

void SipProxyTransaction::forwardRequest()
{
    // The copy is formatted, not the request, so makeAnswer and matches still see the sender's
    // Via.
    forwardedRequest = std::make_unique<sipstack::SipMessage>(*request);
    formatRequest(*forwardedRequest);
    sendRequest(*forwardedRequest);
    // No response ever follows an ACK, so waiting for one would keep the transaction open.
    if (request->method() == sipstack::ACK) {
        done = true;
    }
}

void SipProxyTransaction::sendRequest(sipstack::SipMessage& message)
{
    VDC_TRACE(TGroup::SIP, TLevel::INFO, "sendRequest", logId, "Sending request \r\n" + dumpSip(&message));
    if (sipstack::SipStack* stack = stackFor(message, "sendRequest")) {
        stack->send(message);
    }
}

// A hop count of 70 leaves as 69 and 0 stays 0; a message without one starts at 69.
void SipProxyTransaction::formatRequest(sipstack::SipMessage& message)
{
    // Never below 0, whatever reaches here.
    message.setMaxForwards(message.hasMaxForwards() ? std::max(message.maxForwards() - 1, 0) : DEFAULT_MAX_FORWARDS);
    message.removeHeader(SipUtils::RelayHostHeader);
}

void SipProxyTransaction::formatResponse(sipstack::SipMessage& response)
{
    if (response.hasVia()) {
        const sipstack::Via top = response.topVia();
        // Only the proxy's own Via is taken off, which brings the previous hop's to the top; a
        // response whose top Via is not ours keeps it.
        if (isMyAddress(top.sentHost(), top.sentPort())) {
            response.popVia();
        }
    }
    if (rfc2543) {
        response.setRFC2543TransactionId(rfc2543TransactionId);
    }
    response.removeHeader(SipUtils::RelayHostHeader);
    // Answers to a forwarded OPTIONS carry the ICE tag on the first Contact only; without a
    // Contact nothing is added.
    if (forwardedRequest != nullptr && forwardedRequest->method() == sipstack::OPTIONS && settings.iceEnabled) {
        std::vector<sipstack::NameAddr> contacts = response.contacts();
        if (!contacts.empty()) {
            contacts.front().setParam(SipUtils::IceOptionTag);
            response.setContacts(contacts);
        }
    }
}

bool SipProxyTransaction::doRecordRoute(sipstack::MethodTypes method) const
{
    return method == sipstack::INVITE || method == sipstack::NOTIFY || method == sipstack::SUBSCRIBE;
}

void SipProxyTransaction::sendResponse(std::unique_ptr<sipstack::SipMessage> response)
{
    assert(response->isResponse());
    // Once the proxy's Via is removed, an empty list means there is nobody upstream to send to, so
    // the response is dropped.
    if (!response->hasVia()) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "sendResponse", logId,
                  "No Via header (other than me?) in response?! \r\n" + dumpSip(response.get()));
        return;
    }
    VDC_TRACE(TGroup::SIP, SipUtils::getTraceLevel(*response), "sendResponse", logId,
              "Sending response: \r\n" + dumpSip(response.get()));
    if (sipstack::SipStack* stack = stackFor(*response, "sendResponse")) {
        stack->send(std::move(response));
    }
}

bool SipProxyTransaction::acceptUriScheme(const sipstack::Uri& uri) const
{
    const std::string scheme = uri.scheme();
    return StringUtil::equalsIgnoreCase(scheme, "sip") || StringUtil::equalsIgnoreCase(scheme, "tel");
}

bool SipProxyTransaction::isSupported(const std::string& optionTag) const
{
    for (const char* supported : SUPPORTED_PROXY_REQUIRE) {
        if (StringUtil::equalsIgnoreCase(optionTag, supported)) {
            return true;
        }
    }
    return false;
}

void SipProxyTransaction::reject(const RequestFailedException& failure)
{
    reject(failure.getCode(), std::string());
}

void SipProxyTransaction::reject(int code, const std::string& text)
{
    std::unique_ptr<sipstack::SipMessage> response = makeAnswer(code);
    if (!text.empty()) {
        response->setTextBody(text);
    }
    sendResponse(std::move(response));
}

void SipProxyTransaction::rejectWithWarning(int code, const std::string& text)
{
    std::unique_ptr<sipstack::SipMessage> response = makeAnswer(code);
    response->setTextBody(text);
    // 399: a miscellaneous warning; the agent is this proxy, as the softphone addresses it.
    const sipstack::Uri own = proxy.getOwnUri();
    std::string quoted;
    // A bare quote would end the quoted string early and a backslash would swallow the next
    // character: the text a"b is written a\"b.
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    const std::string agent = own.port() > 0 ? own.host() + ":" + std::to_string(own.port()) : own.host();
    response->setHeader("Warning", "399 " + agent + " \"" + quoted + "\"");
    sendResponse(std::move(response));
}

void SipProxyTransaction::sendTrying()
{
    if (tryingSent) {
        return;
    }
    // Set even if no stack takes the message, so a later call stays silent.
    tryingSent = true;
    sendResponse(makeAnswer(100));
}

bool SipProxyTransaction::fromStunSupportingHost() const
{
    if (!request->hasVia()) {
        return false;
    }
    // The bottom Via belongs to the first hop, whatever proxies added above it.
    const sipstack::Via originator = request->bottomVia();
    const std::string rport = originator.param("rport");
    // A NAT shows as a changed port: sent-by 5060 with rport 40001 goes on to the address check,
    // rport 5060 or none does not.
    if (rport.empty() || rport == std::to_string(originator.sentPort())) {
        return false;
    }
    const std::string host = originator.sentHost();
    return !NetUtil::isLocalAddress(host.c_str()) && proxy.isPublicAddress(host);
}

// The stack finds an RFC 2543 request's server transaction only by the id the request had.
std::unique_ptr<sipstack::SipMessage> SipProxyTransaction::makeAnswer(int code) const
{
    std::unique_ptr<sipstack::SipMessage> answer = SipUtils::makeResponse(*request, code, settings.productName);
    if (rfc2543) {
        answer->setRFC2543TransactionId(rfc2543TransactionId);
    }
    return answer;
}

sipstack::SipStack* SipProxyTransaction::stackFor(const sipstack::SipMessage& message, const char* method) const
{
    sipstack::SipStack* stack = proxy.getStack();
    if (stack == nullptr) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, method, logId,
                  "No SIP stack (the SIP port is not bound), not sending " + SipUtils::brief(message));
    }
    return stack;
}
