/*
 * Carries a request between softphones and the server and adapts the answers on their way back.
 * Whether the request came from the server decides its target, which must be set before
 * forwardRequest, as both formatting and sending read it. The formatted copy is kept as
 * forwardedRequest, because a CANCEL and the retry over UDP are built from it. The choice of TCP
 * is also remembered, so later messages of the transaction follow it.
 */
#include "sip/ProxyClientTransaction.h"
#include "sip/DumpSip.h"

#include "net/NetUtil.h"
#include "sip/CProxy.h"
#include "sip/OwnBranch.h"
#include "sip/RegistrationTable.h"
#include "sip/RequestFailedException.h"
#include "sip/RequestMap.h"
#include "sip/SipUtils.h"
#include "sip/UdpRegistration.h"
#include "sipstack/Helper.h"
#include "sipstack/SipMessage.h"
#include "sipstack/SipStack.h"
#include "util/MD5.h"
#include "util/NumberFormat.h"
#include "util/StringUtil.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

const char* const ProxyClientTransaction::CLASSNAME = "ProxyClientTransaction";

namespace {
const char* const BENOTIFY = "BENOTIFY";
constexpr int DEFAULT_SIP_PORT = 5060;
} // namespace

std::string ProxyClientTransaction::md5Hex(const std::string& text)
{
    MD5Context context;
    MD5::MD5Init(&context);
    MD5::MD5Update(&context, reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()));
    unsigned char digest[16];
    MD5::MD5Final(digest, &context);
    return StringUtil::toHexString(digest, sizeof digest);
}

namespace {
// The stack has no method code for BENOTIFY, so it arrives as UNKNOWN and is told by its name.
bool isBenotify(const sipstack::SipMessage& message)
{
    return message.method() == sipstack::UNKNOWN && message.methodName() == BENOTIFY;
}
} // namespace

// A numeric host or a maddr already says where to send, so such a URI is no address of record and
// formatRequest leaves it alone.
bool isAor(const sipstack::Uri& uri)
{
    return !SipUtils::isNumericIp(uri) && !uri.hasParam("maddr");
}

ProxyClientTransaction::ProxyClientTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy,
                                               ProxySettings settings, RegistrationTable* registrations)
    : SipProxyTransaction(std::move(request), proxy, std::move(settings)),
      registrations(registrations)
{
}

// Built from the sender's transaction id and sent-by, so a retransmission gets the same branch,
// while equal ids from two hosts do not collide. Id abc from host h is hashed as abc@h, its ACK as
// abc@hx2, which keeps the ACK's branch apart from the INVITE's.
std::string ProxyClientTransaction::ownBranchFor(const sipstack::SipMessage& request)
{
    std::string id = request.getTransactionId() + "@" + request.topViaSentBy();
    if (request.method() == sipstack::ACK) {
        id += "x2";
    }
    return OwnBranch::transactionIdFor(id);
}

RegistrationTable& ProxyClientTransaction::registrationTable() const
{
    return registrations != nullptr ? *registrations : proxy.getRegistrations();
}

bool ProxyClientTransaction::isServer(const sipstack::Uri& uri) const
{
    const sipstack::Uri& server = proxy.getServerUri();
    return uri.host() == server.host() && uri.port() == server.port();
}

// The received parameter holds the address the packet came from and wins over the host the sender
// wrote.
std::string ProxyClientTransaction::senderHost(const sipstack::Via& via)
{
    const std::string received = via.param("received");
    return received.empty() ? via.sentHost() : received;
}

// Decided by the sender's address as the stack saw it, so that a forged Via cannot make the
// proxy route a stranger's request to any address in its request-URI.
bool ProxyClientTransaction::cameFromServer() const
{
    const sipstack::Via top = request->topVia();
    const sipstack::Uri& server = proxy.getServerUri();
    return senderHost(top) == server.host() && top.sentPort() == server.port();
}

void ProxyClientTransaction::processResponse(std::unique_ptr<sipstack::SipMessage> response)
{
    // This 503 is kept from the sender while the retry is tried. A second one goes the normal way,
    // as the retry happens once.
    if (response->statusCode() == 503 && didSendTcpDueSize() && !retriedOverUdp) {
        retryOverUdp(*response);
        return;
    }
    SipProxyTransaction::processResponse(std::move(response));
}

void ProxyClientTransaction::retryOverUdp(const sipstack::SipMessage& response)
{
    VDC_TRACE(TGroup::SIP, TLevel::WARNING, "processResponse", logId,
              "Failed sending SIP/TCP due size, must fallback to UDP with big message for " +
                  SipUtils::brief(response));
    retriedOverUdp = true;
    sipstack::Via top = forwardedRequest->topVia();
    top.setTransport("UDP");
    forwardedRequest->setTopVia(top);
    target.removeParam("transport");
    // Sent directly, not through sendRequest: sentOverTcp is still set, and sendRequest would put
    // TCP back into the Via and the target.
    if (sipstack::SipStack* stack = stackFor(*forwardedRequest, "processResponse")) {
        stack->sendTo(*forwardedRequest, target);
    }
}

// In "tcp" mode there is no fallback: only "auto" may change the transport.
bool ProxyClientTransaction::didSendTcpDueSize() const
{
    return sentOverTcp && settings.signalingMode == "auto" && forwardedRequest != nullptr && isServer(target);
}

void ProxyClientTransaction::sendCancel()
{
    // Nothing has been forwarded yet, so there is nothing to cancel.
    if (forwardedRequest == nullptr) {
        return;
    }
    std::unique_ptr<sipstack::SipMessage> cancelMessage = sipstack::Helper::makeCancel(*forwardedRequest);
    shiftCSeq(*cancelMessage, cseqOffset);
    sendRequest(*cancelMessage);
}

void ProxyClientTransaction::preprocessRoute(sipstack::SipMessage& message)
{
    SipProxyTransaction::preprocessRoute(message);
    if (!cameFromServer()) {
        return;
    }
    std::vector<sipstack::NameAddr> routes = message.routes();
    if (routes.size() > 1) {
        const sipstack::Uri second = routes[1].uri();
        if (isMyAddress(second.host(), second.port())) {
            // The entry before the proxy's own goes too: routes A, own, B become B. Otherwise the
            // request could be routed back here.
            routes.erase(routes.begin(), routes.begin() + 2);
            message.setRoutes(routes);
        }
    }
}

void ProxyClientTransaction::determineRequestTarget()
{
    // Whatever address a softphone's request names, it goes to the server. Only the server's own
    // requests may choose a route or a registered contact.
    if (!cameFromServer()) {
        target = proxy.getServerUri();
        return;
    }
    const std::vector<sipstack::NameAddr> routes = request->routes();
    target = !routes.empty() ? routes.front().uri() : targetFromServer();
}

// A request from the server goes to the softphone registered for it.
sipstack::Uri ProxyClientTransaction::targetFromServer() const
{
    const sipstack::Uri requestUri = request->requestUri();
    const RegistrationTable& table = registrationTable();
    // A named host must belong to a registered user. There is no direct routing as a fallback, so
    // an unknown one ends in 480.
    if (!SipUtils::isNumericIp(requestUri)) {
        const std::string aor = requestUri.getAorNoPort();
        if (const UdpRegistration* registration = table.get(aor)) {
            return registration->getContactUri();
        }
        throw RequestFailedException(480, "No user " + aor + " here");
    }
    const sipstack::Uri& own = proxy.getOwnUri();
    if (requestUri.host() == own.host() && requestUri.port() == own.port()) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "determineRequestTarget", logId,
                  "My own uri in request-Uri " + requestUri.toString() + ", looking up to.");
        // The request-URI names only the proxy, so the To header has to tell which user is meant.
        const std::string aor = request->to().uri().getAorNoPort();
        if (const UdpRegistration* registration = table.get(aor)) {
            return registration->getContactUri();
        }
        throw RequestFailedException(480, "Self in URI and no to-user " + aor + " here");
    }
    // For another numeric address a registration is preferred, but none is required: the address
    // can be reached as it stands.
    if (const UdpRegistration* registration = table.get(requestUri.getAorNoPort())) {
        return registration->getContactUri();
    }
    VDC_TRACE(TGroup::SIP, TLevel::INFO, "determineRequestTarget", logId,
              "No registration on " + requestUri.toString() + ", routing directly.");
    return requestUri;
}

void ProxyClientTransaction::forwardRequest()
{
    // Formatting works on a copy, because cameFromServer still reads the sender's Via from the
    // original.
    forwardedRequest = std::make_unique<sipstack::SipMessage>(*request);
    formatRequest(*forwardedRequest);
    // Neither an ACK nor a BENOTIFY gets an answer, so the transaction is over once it is sent.
    done = request->method() == sipstack::ACK || isBenotify(*request);
    if (!done && !settings.serviceLocked) {
        // Entered after formatting, when the message carries the proxy's branch, and before
        // sending, so that a quick answer finds its transaction.
        proxy.getRequestMap().put(*forwardedRequest, this);
    }
    sendRequest(*forwardedRequest);
    if (!done) {
        sendTrying();
    }
}

// Once set, sentOverTcp stays set, so a short CANCEL follows a long INVITE onto TCP. In "auto"
// mode only a message over the limit switches: with a limit of 1300, 1300 bytes stay on UDP and
// 1301 go over TCP.
void ProxyClientTransaction::chooseTcp(const sipstack::SipMessage& message)
{
    if (settings.iceEnabled || settings.signalingMode == "tcp") {
        sentOverTcp = true;
        return;
    }
    if (settings.signalingMode != "auto" || sentOverTcp) {
        return;
    }
    const std::size_t length = SipUtils::toString(message).size();
    if (length > settings.maxUdpPacketSize) {
        VDC_TRACE(TGroup::SIP, TLevel::INFO, "sendRequest", logId,
                  "Message size of " + n2s(length) + " exceeds max UDP packet size of " +
                      n2s(settings.maxUdpPacketSize) + ", must send on TCP for " + SipUtils::brief(message));
        sentOverTcp = true;
    }
}

void ProxyClientTransaction::sendRequest(sipstack::SipMessage& message)
{
    // Size and mode are weighed only towards the server, not towards a softphone.
    if (isServer(target)) {
        chooseTcp(message);
    }
    if (sentOverTcp) {
        // Target and Via must name the same transport: one steers the sending, the other tells the
        // receiver how the message came.
        target.setParam("transport", "tcp");
        sipstack::Via top = message.topVia();
        top.setTransport("TCP");
        message.setTopVia(top);
    }
    VDC_TRACE(TGroup::SIP, SipUtils::getTraceLevel(message), "sendRequest", logId,
              "Sending msg to " + target.toString() + " :\r\n" + dumpSip(&message));
    if (sipstack::SipStack* stack = stackFor(message, "sendRequest")) {
        stack->sendTo(message, target);
    }
}

void ProxyClientTransaction::formatRequest(sipstack::SipMessage& message)
{
    SipProxyTransaction::formatRequest(message);
    sipstack::Via own;
    // Computed before the own Via is pushed, since it reads the top Via, which must still be the
    // sender's.
    own.setBranchTransactionId(ownBranchFor(message));
    own.setSentHost(proxy.getOwnUri().host());
    own.setSentPort(proxy.getOwnUri().port());
    own.setTransport("UDP");
    // Towards a softphone the address of record is replaced by the contact it registered. Towards
    // the server it stays, as the server has to look it up.
    if (!isServer(target) && isAor(message.requestUri())) {
        own.removeParam("rport");
        message.setRequestUri(target);
    }
    message.pushVia(own);
    if (doRecordRoute(message.method())) {
        sipstack::Uri recordRoute = proxy.getOwnUri();
        recordRoute.setParam("lr");
        std::vector<sipstack::NameAddr> recordRoutes = message.recordRoutes();
        // Put first, as the latest proxy on the path must be, so later requests of the dialog pass
        // through here.
        recordRoutes.insert(recordRoutes.begin(), sipstack::NameAddr(recordRoute));
        message.setRecordRoutes(recordRoutes);
    }
    shiftCSeq(message, cseqOffset);
}

void ProxyClientTransaction::formatResponse(sipstack::SipMessage& response)
{
    SipProxyTransaction::formatResponse(response);
    fixOldLoopbackRecordRoute(response);
    // Undoes the shift of formatRequest: with an offset of 2, CSeq 5 goes out as 7 and the
    // answer's 7 returns as 5, the number the sender waits for.
    shiftCSeq(response, -cseqOffset);
}

// An RFC 2543 softphone on loopback only knows the proxy by its loopback address.
void ProxyClientTransaction::fixOldLoopbackRecordRoute(sipstack::SipMessage& response) const
{
    std::vector<sipstack::NameAddr> recordRoutes = response.recordRoutes();
    if (recordRoutes.empty() || !response.hasVia()) {
        return;
    }
    const sipstack::Via top = response.topVia();
    sipstack::Uri last = recordRoutes.back().uri();
    if (top.hasParam("branch") || top.sentHost() != "127.0.0.1" || last != proxy.getOwnUri() || top.hasParam("tag")) {
        return;
    }
    VDC_TRACE(TGroup::SIP, TLevel::INFO, "formatResponse", logId,
              "Old sip client sends from loopback, must convert response to loopback too.");
    last.setHost("127.0.0.1");
    // Only the last entry is changed, the one of the proxy nearest to the caller. Those before it
    // belong to later hops.
    recordRoutes.back().setUri(last);
    response.setRecordRoutes(recordRoutes);
}

void ProxyClientTransaction::shiftCSeq(sipstack::SipMessage& message, int by) const
{
    if (by != 0) {
        // Added as signed numbers, so that a negative shift subtracts instead of wrapping round.
        message.setCSeqSequence(static_cast<unsigned long>(static_cast<long long>(message.cseqSequence()) + by));
    }
}

bool ProxyClientTransaction::isMyAddress(const std::string& host, int port) const
{
    const sipstack::Uri& own = proxy.getOwnUri();
    // A missing port means 5060, so it matches only a proxy on that port: with own port 5070, a
    // URI without a port is not ours.
    const bool myPort = port == own.port() || (port <= 0 && own.port() == DEFAULT_SIP_PORT);
    return myPort && (host == own.host() || NetUtil::isLocalAddress(host.c_str()));
}
