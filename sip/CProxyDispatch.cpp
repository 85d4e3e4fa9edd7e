// The proxy's dispatcher: every SIP message from the stack, the tunnel or a held request passes
// here once, to its open transaction or to the handler made for it.
#include "net/NetUtil.h"
#include "sdk/core/Config.h"
#include "sdk/core/ConnectError.h"
#include "sdk/core/Subsystems.h"
#include "sip/CProxyImpl.h"
#include "sip/DelayedRequestHandler.h"
#include "sip/DumpSip.h"
#include "sip/OwnBranch.h"
#include "sip/ProxyClientTransaction.h"
#include "sip/RequestFailedException.h"
#include "sip/RequestRejector.h"
#include "sip/SipUtils.h"
#include "sip/TunnelProxyTransaction.h"
#include "sip/UdpRegistration.h"
#include "sip/UdpRegistrationTransaction.h"
#include "sip/call/Call.h"
#include "sipstack/BaseException.h"
#include "sipstack/Log.h"
#include "sipstack/SipMessage.h"
#include "sipstack/SipStack.h"
#include "stun/StunManager.h"
#include "tunnel/ControlTunnel.h"
#include "tunnel/TunnelMsgUtil.h"
#include "util/NumberFormat.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

#include <algorithm>

namespace {
// A request without Max-Forwards counts as having hops left.
bool hopsSpent(const sipstack::SipMessage& request)
{
    return request.hasMaxForwards() && request.maxForwards() == 0;
}

// The methods looked up in a registration's calls. ACK is left out on purpose of the flow: one
// that matches no transaction goes on to the plain forwarder.
bool isCallMethod(sipstack::MethodTypes method)
{
    return method == sipstack::INVITE || method == sipstack::BYE || method == sipstack::UPDATE ||
           method == sipstack::INFO;
}

// An INVITE refused before it starts its call must not leave that call behind: nothing would
// ever end it, and its registration could never leave. The refusal itself is answered when the
// dispatcher validates the request again.
void dropCallIfRefused(SipProxyTransaction& handler, UdpRegistration& registration, const std::string& callId)
{
    bool refused = false;
    try {
        // A new call's INVITE is validated twice, here and again in routeRequest, so
        // validateRequest has to bear repetition.
        handler.validateRequest();
    } catch (const RequestFailedException&) {
        refused = true;
    } catch (const sipstack::BaseException&) {
        refused = true;
    }
    if (refused) {
        // remove takes the call out of the registration's list and the delete ends it. The handler
        // outlives it and still goes back to routeRequest.
        delete registration.getCalls().remove(callId);
    }
}
} // namespace

// The tunnel's way in: text that parses is dispatched with fromTunnel set, which later sends
// answers back through the tunnel and counts the sender as the server.
void CProxyImpl::receiveSip(std::string text)
{
    std::unique_ptr<sipstack::SipMessage> message = SipUtils::parseSipMessage(text);
    if (message == nullptr) {
        // Bounds what a single bad message can add to the log; the dots show that text was cut.
        constexpr std::size_t shown = 200;
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "receiveSip",
                  "Dropping text from the tunnel that is no SIP message: " +
                      sipstack::Log::oneLine(text.substr(0, shown)) + (text.size() > shown ? "..." : ""));
        return;
    }
    internalProcess(std::move(message), true);
}

// Runs the whole dispatch again, so a held request is judged by the settings and tunnel state of
// now, not by those at its arrival.
void CProxyImpl::reprocess(std::unique_ptr<sipstack::SipMessage> message, bool fromTunnel)
{
    internalProcess(std::move(message), fromTunnel);
}

// Takes a snapshot, so that one request is routed by one set of values even if the configuration
// changes later.
ProxySettings CProxyImpl::readSettings() const
{
    ProxySettings settings;
    settings.productName = config->getProductName();
    settings.iceEnabled = config->getIceEnabled();
    settings.signalingMode = config->getSignalingMode();
    settings.maxUdpPacketSize = config->getMaxUdpPacketSize();
    settings.serviceLocked = Subsystems::isLockedClient();
    settings.onlyAcceptSipFromLocalHost = config->getOnlyAcceptSipFromLocalHost();
    settings.holdSeconds = holdSeconds;
    settings.tunnelAnswerSeconds = tunnelAnswerSeconds;
    settings.maxUsers = config->getMaxUsers();
    settings.registerWithPath = config->getRegisterWithPath();
    settings.stunMediaEnabled = config->enableStunMedia();
    settings.turnMediaEnabled = config->enableTurnMedia();
    settings.tunnelForced = tunnelForced();
    // Without a STUN manager UDP counts as unsupported and the NAT type as Unknown.
    const StunManager* stun = Subsystems::getStunMgr();
    settings.udpSupported = stun != nullptr && stun->isUdpSupported();
    settings.natType = stun != nullptr ? stun->getUdpNatType() : Unknown;
    return settings;
}

// Takes effect through readSettings, so it reaches the snapshots taken from here on.
void CProxyImpl::setTransactionTimeouts(double hold, double tunnelAnswer)
{
    holdSeconds = hold;
    tunnelAnswerSeconds = tunnelAnswer;
}

// Both caps are compared with >= before something is added: a cap of 2 admits two and refuses the
// third, and 0 refuses even the first.
void CProxyImpl::setRequestCaps(std::size_t openTransactions, std::size_t heldRequests)
{
    maxOpenTransactions = openTransactions;
    maxHeldRequests = heldRequests;
}

// Common entry for both roads. Settings are read for requests alone, since a response is handled
// by the transaction that already exists or forwarded without state.
void CProxyImpl::internalProcess(std::unique_ptr<sipstack::SipMessage> message, bool fromTunnel)
{
    if (message == nullptr) {
        return;
    }
    VDC_TRACE(TGroup::SIP, SipUtils::getTraceLevel(*message), "internalProcess",
              std::string("Got SIP message from ") + (fromTunnel ? "tunnel" : "stack") + "! \r\n" +
                  dumpSip(message.get()));
    if (message->isResponse()) {
        dispatchResponse(std::move(message), fromTunnel);
    } else {
        dispatchRequest(std::move(message), fromTunnel, readSettings());
    }
}

void CProxyImpl::dispatchResponse(std::unique_ptr<sipstack::SipMessage> response, bool fromTunnel)
{
    SipProxyTransaction* owner = nullptr;
    try {
        // The map finds the transaction that the response belongs to. From the next call on, the
        // response is the transaction's and must not be touched here.
        owner = requestMap.get(response.get());
        if (owner != nullptr) {
            owner->processResponse(std::move(response));
            // An answer to CANCEL without a transaction ends here, because CANCEL is answered hop
            // by hop and nobody further on waits for it.
            finishIfDone(owner);
        } else if (response->cseqMethod() != sipstack::CANCEL) {
            statelessResponseForward(*response, fromTunnel);
        }
    } catch (const sipstack::BaseException& e) {
        VDC_TRACE(TGroup::SIP, TLevel::SEVERE, "internalProcess",
                  "Trouble parsing/processing SIP message, ignoring " +
                      (response != nullptr ? dumpSip(&*response) : owner->toString()) + ": " +
                      sipstack::Log::oneLine(e.getMessage()));
        // Only the branch with an owner gives the response away, so an empty pointer means owner
        // is set. It may have finished before it threw and would otherwise stay filed.
        if (response == nullptr) {
            finishIfDone(owner);
        }
    }
}

// Unfiles before deleting, or the map would keep a dangling pointer. The caller must not use the
// transaction after this call.
void CProxyImpl::finishIfDone(SipProxyTransaction* transaction)
{
    if (transaction->isDone()) {
        requestMap.remove(transaction);
        delete transaction;
    }
}

// Routes a request and turns whatever is thrown into an answer. routeRequest gets request and
// handler by reference, so after a throw the catch blocks can still see which of them holds the
// message.
void CProxyImpl::dispatchRequest(std::unique_ptr<sipstack::SipMessage> request, bool fromTunnel,
                             const ProxySettings& settings)
{
    std::unique_ptr<SipProxyTransaction> handler;
    try {
        // Applies to the stack's messages only; what comes through the tunnel is not checked for
        // its sender. A refused sender gets no answer at all.
        if (!fromTunnel && settings.onlyAcceptSipFromLocalHost && notFromLocalHostOrZrv(*request)) {
            VDC_TRACE(TGroup::SIP, TLevel::WARNING, "internalProcess",
                      "Ignoring message not from local or proxyserver: " + SipUtils::brief(*request));
            return;
        }
        routeRequest(request, handler, fromTunnel, settings);
        if (handler != nullptr) {
            keepOrDrop(std::move(handler));
        }
    } catch (const RequestFailedException& failure) {
        // Once a handler is made it holds the request and the local pointer is empty. Both are
        // empty when an open transaction took the ACK or CANCEL and then threw; no answer is sent
        // from here in that case.
        const sipstack::SipMessage* failed = handler != nullptr ? &handler->getRequest() : request.get();
        // SIP allows no answer to an ACK, so its failure is only logged.
        if (failed != nullptr && failed->method() == sipstack::ACK) {
            VDC_TRACE(TGroup::SIP, TLevel::WARNING, "internalProcess",
                      "Dropping an ACK that cannot be forwarded due " + sipstack::Log::oneLine(failure.toString()) +
                          ": " + SipUtils::brief(*failed));
        } else if (failed != nullptr) {
            answerFailure(failure, *failed, fromTunnel, settings);
        }
        if (handler != nullptr) {
            // Must come after the answer: failed may point into the request that the handler owns.
            dropFailedHandler(std::move(handler));
        }
    } catch (const sipstack::BaseException& e) {
        const sipstack::SipMessage* failed = handler != nullptr ? &handler->getRequest() : request.get();
        // Errors other than a deliberate refusal become a 400 with the error's text as its body.
        // An ACK, or a message already handed on, is just logged.
        if (failed != nullptr && failed->method() != sipstack::ACK) {
            tryToReject(*failed, fromTunnel, 400, e.getMessage());
        } else {
            VDC_TRACE(TGroup::SIP, TLevel::SEVERE, "internalProcess",
                      "Trouble parsing/processing SIP message, ignoring " +
                          (failed != nullptr ? dumpSip(&*failed) : std::string("a message handed on")) + ": " +
                          sipstack::Log::oneLine(e.getMessage()));
        }
        if (handler != nullptr) {
            dropFailedHandler(std::move(handler));
        }
    }
}

// Settles ACK and CANCEL first, as they belong to an earlier INVITE, and then makes a handler for
// the rest. handler is an out-argument so that it survives a throw from validateRequest or
// processRequest and dispatchRequest can answer with its request.
void CProxyImpl::routeRequest(std::unique_ptr<sipstack::SipMessage>& request, std::unique_ptr<SipProxyTransaction>& handler,
                          bool fromTunnel, const ProxySettings& settings)
{
    const sipstack::MethodTypes method = request->method();
    if (method == sipstack::ACK && request->isAbsorbedAck()) {
        // A tunnelled call's INVITE outlives the failure it passed on: the client's ACK ends it.
        if (passToTransaction(request)) {
            return;
        }
        // The stack's client transaction already acknowledged the failure upstream; the call
        // still waits for it.
        VDC_TRACE(TGroup::SIP, TLevel::DEBUG, "internalProcess",
                  "ACK of a failure answer absorbed by the stack, not forwarded: " + SipUtils::brief(*request));
        handAbsorbedAckToCall(*request, fromTunnel);
        return;
    }
    // This check stands before the search for a transaction, so that a spent ACK or CANCEL does
    // not reach one. The throw becomes a 483 for CANCEL and a log line for ACK.
    if ((method == sipstack::ACK || method == sipstack::CANCEL) && hopsSpent(*request)) {
        // Not forwarded, not even to an open transaction; an ACK gets no answer.
        throw RequestFailedException(483, "Too many hops!");
    }
    if (method == sipstack::ACK || method == sipstack::CANCEL) {
        if (passToTransaction(request)) {
            return;
        }
        // A CANCEL that matches nothing has nothing to cancel and gets 481. The return matters:
        // falling through would forward it as a request of its own.
        if (method == sipstack::CANCEL) {
            handler =
                std::make_unique<RequestRejector>(std::move(request), *this, settings, fromTunnel, 481, std::string());
            handler->processRequest();
            return;
        }
        VDC_TRACE(TGroup::SIP, TLevel::INFO, "internalProcess",
                  "Found no transaction for ACK on " + sipstack::Log::oneLine(request->getTransactionId()) +
                      ", forwarding statelessly.");
    }
    // request is empty from here on. An ACK without a transaction, as for a 2xx, also comes this
    // way and ends in forwarder.
    handler = getRequestHandler(std::move(request), fromTunnel, settings);
    if (handler == nullptr) {
        return; // refused without state
    }
    // Validation comes first so that a bad request is refused before processRequest acts on it.
    handler->validateRequest();
    handler->processRequest();
}

// Lets the call see an ACK that is not forwarded. The lookup follows the direction: from the
// server it is the registration the ACK is meant for, from a client the one it was sent by.
void CProxyImpl::handAbsorbedAckToCall(sipstack::SipMessage& ack, bool fromTunnel)
{
    const bool fromServer = fromTunnel || requestFromProxyServer(ack);
    UdpRegistration* registration =
        fromServer ? registrations.findRegistrationDestinedTo(ack) : registrations.findRegistrationRequestCameFrom(ack);
    // false means look up only: an ACK must not create a call.
    if (Call* call = registration != nullptr ? registration->getCall(ack.callId(), false) : nullptr) {
        call->handleAck(&ack, !fromServer);
    }
}

// Hands an ACK or CANCEL to its open transaction. On false the request is untouched and the caller
// goes on with it; on true it is gone, and the transaction may be deleted too.
bool CProxyImpl::passToTransaction(std::unique_ptr<sipstack::SipMessage>& request)
{
    SipProxyTransaction* owner = requestMap.get(request.get());
    if (owner == nullptr) {
        return false;
    }
    try {
        if (request->method() == sipstack::ACK) {
            owner->ack(std::move(request));
        } else {
            owner->cancel(std::move(request));
        }
    } catch (const sipstack::BaseException&) {
        // A transaction that ended on the way must not stay filed.
        finishIfDone(owner);
        // The caller still has to learn of the failure, so cleaning up does not swallow it.
        throw;
    }
    finishIfDone(owner);
    return true;
}

// Decides who owns a handler once it has run. If it is done, or nobody else keeps it, it is
// destroyed on return; otherwise this pointer lets go and the other holder answers for it.
void CProxyImpl::keepOrDrop(std::unique_ptr<SipProxyTransaction> handler)
{
    if (handler->isDone()) {
        return;
    }
    // addDelayedTransaction made a second owning pointer from the raw one while this one still
    // owned the handler. Without the release below it would be deleted twice.
    const auto held = std::find_if(delayedTransactions.begin(), delayedTransactions.end(),
                                   [&handler](const auto& entry) { return entry.get() == handler.get(); });
    // A call's transaction that waits unforwarded lives on with its call.
    if (held != delayedTransactions.end() || requestMap.holds(*handler) || !handler->heldByMapAlone()) {
        (void)handler.release();
    }
}

// Removes every trace of a handler that threw, whether it had already filed itself or not. It
// leaves the map first, so that no later message finds a deleted transaction.
void CProxyImpl::dropFailedHandler(std::unique_ptr<SipProxyTransaction> handler)
{
    requestMap.remove(handler.get());
    const auto held = std::find_if(delayedTransactions.begin(), delayedTransactions.end(),
                                   [&handler](const auto& entry) { return entry.get() == handler.get(); });
    // The list owns the handler too: this pointer lets go and the erase does the one delete.
    if (held != delayedTransactions.end()) {
        (void)handler.release();
        delayedTransactions.erase(held);
    }
}

// Builds the refusal the exception describes and sends it back. It runs inside a catch block of
// dispatchRequest, so sipstack errors are caught here instead of escaping from there.
void CProxyImpl::answerFailure(const RequestFailedException& failure, const sipstack::SipMessage& request, bool fromTunnel,
                           const ProxySettings& settings)
{
    try {
        const std::unique_ptr<sipstack::SipMessage> answer = failure.createReject(request, settings.productName);
        // Ordinary refusals are logged in full. Those at a bound can come in floods, so
        // logsRefusal decides which of them get a line; the answer is sent either way.
        if (!failure.isBoundMet()) {
            VDC_TRACE(TGroup::SIP, TLevel::WARNING, "internalProcess",
                      "Trouble processing request, rejecting due " + sipstack::Log::oneLine(failure.toString()) +
                          "\r\n" + dumpSip(answer.get()));
        } else if (logsRefusal(refusedAtBound)) {
            VDC_TRACE(TGroup::SIP, TLevel::WARNING, "internalProcess",
                      "Rejecting at a bound (" + n2s(refusedAtBound) + " so far): " +
                          sipstack::Log::oneLine(failure.toString()) + ": " + SipUtils::brief(request));
        }
        // An answer goes back the way its request came.
        if (fromTunnel) {
            sendToTunnel(*answer);
        } else {
            sendToStack(*answer);
        }
    } catch (const sipstack::BaseException& e) {
        // A request without From, To, Call-ID or CSeq cannot be answered at all.
        VDC_TRACE(TGroup::SIP, TLevel::SEVERE, "internalProcess",
                  "Failed to reject SIP message due error, ignoring " + SipUtils::brief(request) + ": " +
                      sipstack::Log::oneLine(e.getMessage()));
    }
}

// Picks the handler by method: REGISTER has its own path, call methods go to their call when a
// registration has one, and everything left is forwarded. The result may be null when the request
// was refused over a cap.
std::unique_ptr<SipProxyTransaction> CProxyImpl::getRequestHandler(std::unique_ptr<sipstack::SipMessage> request,
                                                               bool fromTunnel, const ProxySettings& settings)
{
    const sipstack::MethodTypes method = request->method();
    if (method == sipstack::REGISTER) {
        return registerHandler(std::move(request), fromTunnel, settings);
    }
    if (isCallMethod(method)) {
        const bool fromServer = fromTunnel || requestFromProxyServer(*request);
        // A request from the server is meant for one of our users, one from a client was sent by
        // one. Using the wrong lookup would miss the registration or find the other party's.
        UdpRegistration* registration = fromServer ? registrations.findRegistrationDestinedTo(*request)
                                                   : registrations.findRegistrationRequestCameFrom(*request);
        // Only an INVITE needs a registration. A BYE, UPDATE or INFO without one is still
        // forwarded, as its call may be unknown here.
        if (registration == nullptr && method == sipstack::INVITE) {
            // Built before the request is moved into the rejector.
            std::string text = request->to().uri().getAorNoPort() + " is not registered.";
            return std::make_unique<RequestRejector>(std::move(request), *this, settings, fromTunnel, 404,
                                                     std::move(text));
        }
        // Copied now, because the request may have moved into the handler by the time
        // dropCallIfRefused needs it.
        const std::string callId = request->callId();
        // Must be asked before the next getCall, which creates the call for an INVITE. For a
        // re-INVITE the call is found and newCall is false, so a refused re-INVITE does not end
        // the running call.
        const bool newCall =
            method == sipstack::INVITE && registration != nullptr && registration->getCall(callId, false) == nullptr;
        Call* call = registration != nullptr ? registration->getCall(callId, method == sipstack::INVITE) : nullptr;
        if (call != nullptr) {
            std::unique_ptr<SipProxyTransaction> handler =
                callHandler(*call, request, fromTunnel, fromServer, settings);
            if (newCall) {
                dropCallIfRefused(*handler, *registration, callId);
            }
            return handler;
        }
    }
    return forwarder(std::move(request), fromTunnel, settings);
}

// A request the call refuses is answered with the refusal's code, back the way it came.
std::unique_ptr<SipProxyTransaction> CProxyImpl::callHandler(Call& call, std::unique_ptr<sipstack::SipMessage>& request,
                                                         bool fromTunnel, bool fromServer,
                                                         const ProxySettings& settings)
{
    try {
        // The request goes in by reference so that it can still be answered here if the call
        // refuses it.
        return call.getRequestHandler(request, *this, settings, &registrations, fromServer);
    } catch (const RequestFailedException& failure) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "getRequestHandler",
                  "Trouble processing request, rejecting due " + sipstack::Log::oneLine(failure.toString()));
        return std::make_unique<RequestRejector>(std::move(request), *this, settings, fromTunnel, failure.getCode(),
                                                 std::string());
    }
}

// Chooses the road for a registration: direct when no tunnel is needed, through the tunnel when it
// is up, held while it is still coming up, and refused once connecting has failed.
std::unique_ptr<SipProxyTransaction> CProxyImpl::registerHandler(std::unique_ptr<sipstack::SipMessage> request,
                                                             bool fromTunnel, const ProxySettings& settings)
{
    // A REGISTER out of the tunnel is forwarded like any other request and opens no registration
    // here.
    if (fromTunnel) {
        return forwarder(std::move(request), fromTunnel, settings);
    }
    if (!needControlTunnel()) {
        return std::make_unique<UdpRegistrationTransaction>(std::move(request), *this, settings, &registrations);
    }
    if (controlTunnel != nullptr) {
        if (requestMap.openCount() >= maxOpenTransactions) {
            return refuseOverCap(std::move(request), fromTunnel, settings, "open transactions");
        }
        return admitToTunnel(std::move(request), settings);
    }
    // No tunnel and no error means the connection is still pending. With a cap of 2, two
    // registrations wait for replayHeldRequests and a third is refused at once.
    if (currentConnectError == nullptr && delayedTransactions.size() >= maxHeldRequests) {
        return refuseOverCap(std::move(request), fromTunnel, settings, "held requests");
    }
    if (currentConnectError == nullptr) {
        return std::make_unique<DelayedRequestHandler>(std::move(request), *this, settings);
    }
    VDC_TRACE(TGroup::SIP, TLevel::WARNING, "getRequestHandler",
              "Need to tunnel, but connection is down due " + currentConnectError->toString() +
                  ". Must reject registration with 503 Service Unavailable: " + SipUtils::brief(*request));
    // With an error on record there is no telling when the tunnel returns, so the client gets 503
    // instead of being left waiting.
    return std::make_unique<RequestRejector>(std::move(request), *this, settings, false, 503, std::string());
}

// Handles what needs neither a registration nor a call, after the cap on open transactions.
std::unique_ptr<SipProxyTransaction> CProxyImpl::forwarder(std::unique_ptr<sipstack::SipMessage> request, bool fromTunnel,
                                                       const ProxySettings& settings)
{
    // An ACK opens nothing, and an answer to it would be wrong. The cap holds on the UDP road
    // too: there an unanswered request keeps its stack transaction for 64xT1, and a flood whose
    // answers the kernel drops would otherwise pile them up without bound.
    if (request->method() != sipstack::ACK && requestMap.openCount() >= maxOpenTransactions) {
        return refuseOverCap(std::move(request), fromTunnel, settings, "open transactions");
    }
    // From the stack with no tunnel up: the request goes on over plain SIP.
    if (!fromTunnel && controlTunnel == nullptr) {
        return std::make_unique<ProxyClientTransaction>(std::move(request), *this, settings, &registrations);
    }
    if (!fromTunnel && request->method() != sipstack::ACK) {
        return admitToTunnel(std::move(request), settings);
    }
    // What remains is everything that came out of the tunnel, and an ACK on its way into it, which
    // skips admitToTunnel.
    return std::make_unique<TunnelProxyTransaction>(std::move(request), *this, settings, &registrations, fromTunnel);
}

// Judges by the topmost Via, the last hop. A match with the server's host and port settles it.
// Otherwise a sender that is a registered contact is a client, and an unknown one counts as the
// server when the request is meant for a registered user.
bool CProxyImpl::requestFromProxyServer(const sipstack::SipMessage& message) const
{
    if (!message.hasVia()) {
        return false;
    }
    const sipstack::Via top = message.topVia();
    const std::string host = ProxyClientTransaction::senderHost(top);
    const int port = top.sentPort();
    if (host == serverUri.host() && port == serverUri.port()) {
        return true;
    }
    if (registrations.getByContactAddress(host, port) == nullptr) {
        return registrations.findRegistrationDestinedTo(message) != nullptr;
    }
    return false;
}

// True means refuse. On an open connection a request of the server passes even from an address
// other than the configured one. A message without Via passes too, as there is no sender to judge.
bool CProxyImpl::notFromLocalHostOrZrv(const sipstack::SipMessage& message) const
{
    const StunManager* stun = Subsystems::getStunMgr();
    if (stun != nullptr && stun->getUdpNatType() == OpenInternet && requestFromProxyServer(message)) {
        return false;
    }
    if (!message.hasVia()) {
        return false;
    }
    const std::string host = ProxyClientTransaction::senderHost(message.topVia());
    // One match is enough to pass: own host, server host, a loopback address or an address of this
    // machine.
    return host != ownUri.host() && host != serverUri.host() && !NetUtil::isLoopbackAddress(host) &&
           !NetUtil::isLocalAddress(host.c_str());
}

// Needs a Via, which the caller checks first. The branch is tried before the address, so a Via we
// made is recognised whatever address it names. A Via without a port reads as 0 and matches only
// if we use DEFAULT_SIP_PORT.
bool CProxyImpl::isOwnVia(const sipstack::SipMessage& response) const
{
    const sipstack::Via top = response.topVia();
    if (OwnBranch::isOwn(top)) {
        return true;
    }
    const int port = top.sentPort();
    return top.sentHost() == ownUri.host() &&
           (port == ownUri.port() || (port == 0 && ownUri.port() == DEFAULT_SIP_PORT));
}

// Forwards a response that no open transaction claims, using nothing but its Via headers, and
// changes it in place.
void CProxyImpl::statelessResponseForward(sipstack::SipMessage& response, bool fromTunnel)
{
    if (!response.isResponse()) {
        return;
    }
    // Our Via must go so that the next one names the receiver: with ours above the client's, the
    // client's is left on top.
    if (response.hasVia() && isOwnVia(response)) {
        response.popVia();
    }
    // Only the proxy's own requests carry its Via alone: a repeated 2xx to its INVITE.
    if (!response.hasVia() && registrations.acknowledgeAgain(response)) {
        return;
    }
    if (!response.hasVia()) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "statelessResponseForward",
                  "Response has no Via (other than me)?! Have no idea of where to send \r\n" + dumpSip(&response));
        return;
    }
    // A response from the stack travels into the tunnel while one is up, if
    // tunnelTakesStrayResponse agrees, and is dropped otherwise. From the tunnel, or with no
    // tunnel, it goes out through the stack.
    if (controlTunnel != nullptr && !fromTunnel) {
        if (tunnelTakesStrayResponse(response)) {
            (void)sendToTunnel(response);
        }
    } else if (sipstack::SipStack* stack = getStack()) {
        stack->send(response);
    }
}

// Last resort for a request that broke the dispatch. It is called from a catch block and the
// request may be malformed, so it catches std::exception, wider than answerFailure does.
void CProxyImpl::tryToReject(const sipstack::SipMessage& request, bool fromTunnel, unsigned code, const std::string& reason)
{
    try {
        const std::unique_ptr<sipstack::SipMessage> answer =
            SipUtils::makeResponse(request, static_cast<int>(code), config->getProductName());
        if (!reason.empty()) {
            answer->setTextBody(reason);
        }
        VDC_TRACE(TGroup::SIP, TLevel::SEVERE, "tryToReject",
                  "Trouble handling a message! Rejecing " + dumpSip(&request) + " due " +
                      sipstack::Log::oneLine(reason));
        if (fromTunnel) {
            sendToTunnel(*answer);
        } else {
            sendToStack(*answer);
        }
    } catch (const std::exception& e) {
        VDC_TRACE(TGroup::SIP, TLevel::SEVERE, "tryToReject",
                  "Failed to reject SIP message due error, ignoring " + SipUtils::brief(request) + ": " +
                      sipstack::Log::oneLine(e.what()));
    }
}

// Without a stack the message is dropped with a warning; the caller is not told.
void CProxyImpl::sendToStack(const sipstack::SipMessage& message)
{
    VDC_TRACE(TGroup::SIP, SipUtils::getTraceLevel(message), "sendToStack",
              "Sending msg to stack:\r\n" + dumpSip(&message));
    if (sipstack::SipStack* stack = getStack()) {
        stack->send(message);
    } else {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "sendToStack",
                  "No SIP stack (the SIP port is not bound), not sending " + SipUtils::brief(message));
    }
}

bool CProxyImpl::sendToTunnel(const sipstack::SipMessage& message)
{
    if (controlTunnel == nullptr) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "sendToTunnel",
                  "Whops, Tunnel's down! Can't send message " + dumpSip(&message));
        return false;
    }
    // A message without Call-ID is sent under an empty one.
    const std::string callId = message.hasCallId() ? message.callId() : std::string();
    const std::string text = SipUtils::toString(message);
    // The test needs the finished text, since the frame has to carry it together with the Call-ID.
    if (!TunnelMsgUtil::sipRequestFits(callId, text)) {
        VDC_TRACE(TGroup::SIP, TLevel::SEVERE, "sendToTunnel",
                  "Too large for a tunnel frame (" + n2s(text.size()) + " bytes), dropping " +
                      SipUtils::brief(message) + " of Call-ID " + sipstack::Log::oneLine(callId));
        return false;
    }
    VDC_TRACE(TGroup::SIP, SipUtils::getTraceLevel(message), "sendToTunnel",
              "Sending msg with callID " + sipstack::Log::oneLine(callId) + " to tunnel:\r\n" + dumpSip(&message));
    return controlTunnel->sendSipMsg(callId, text);
}

// Takes ownership of a raw pointer, so a handler must not be added twice: each entry would delete
// it.
void CProxyImpl::addDelayedTransaction(DelayedRequestHandler* handler)
{
    delayedTransactions.emplace_back(handler);
}

void CProxyImpl::removeDelayedTransaction(DelayedRequestHandler* handler)
{
    const auto held = std::find_if(delayedTransactions.begin(), delayedTransactions.end(),
                                   [handler](const auto& entry) { return entry.get() == handler; });
    // Erasing deletes the handler, so one that calls this on itself must not touch its members
    // afterwards. During replayHeldRequests the list has been emptied and this finds nothing.
    if (held != delayedTransactions.end()) {
        delayedTransactions.erase(held);
    }
}

// Sends every held request through the dispatcher again, in the order they were held.
void CProxyImpl::replayHeldRequests()
{
    if (delayedTransactions.empty()) {
        return;
    }
    VDC_TRACE(TGroup::SIP, TLevel::INFO, "tunnelIsUp",
              "Forking " + n2s(delayedTransactions.size()) + " held requests.");
    std::vector<std::unique_ptr<DelayedRequestHandler>> held;
    // Replaying can hold a request anew, which adds to delayedTransactions and would break a loop
    // over it. After the swap such additions wait for the next replay, and each handler stays
    // alive until held goes out of scope, even if it asks to be removed while it runs.
    held.swap(delayedTransactions);
    for (const std::unique_ptr<DelayedRequestHandler>& handler : held) {
        handler->reprocess();
    }
}
