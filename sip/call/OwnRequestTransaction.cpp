/*
 * Sends requests that the proxy originates inside a call and hands their answers back to that
 * call. The static send builds a transaction, picks the target, forwards the request and then
 * leaves the object alive only if the request map holds it. Later responses enter through
 * processResponse, which tells the call first and then settles whether the transaction is done.
 * One template serves both the direct and the tunnelled road.
 */
#include "sip/call/OwnRequestTransaction.h"

#include "sip/CProxy.h"
#include "sip/RequestMap.h"
#include "sip/SipUtils.h"
#include "sip/call/Call.h"
#include "sipstack/SipMessage.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

template <class Forwarding>
BasicOwnRequestTransaction<Forwarding>::BasicOwnRequestTransaction(std::unique_ptr<sipstack::SipMessage> request,
                                                                   CProxy& proxy, ProxySettings settings,
                                                                   bool towardsClient, Call* call)
    : Leg(std::move(request), proxy, std::move(settings), &proxy.getRegistrations(), towardsClient),
      CallTransaction(&proxy.getRegistrations(), towardsClient, call)
{
    // The request has no outside sender waiting for a 100 Trying, so it counts as sent from the
    // start.
    this->tryingSent = true;
}

template <class Forwarding>
void BasicOwnRequestTransaction<Forwarding>::send(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy,
                                                  const ProxySettings& settings, bool towardsClient, Call* call)
{
    auto transaction =
        std::make_unique<BasicOwnRequestTransaction>(std::move(request), proxy, settings, towardsClient, call);
    transaction->sendRequest();
    // Asked only after sending, because forwarding is what files the transaction. Once filed, the
    // pointer is released and the object outlives this scope; otherwise the unique_ptr deletes it
    // here.
    if (transaction->isFiled()) {
        (void)transaction.release();
    }
}

template <class Forwarding>
sipstack::Uri BasicOwnRequestTransaction<Forwarding>::targetOf(const sipstack::SipMessage& request, bool towardsClient,
                                                               const sipstack::Uri& serviceUri)
{
    if (!towardsClient) {
        return serviceUri;
    }
    const std::vector<sipstack::NameAddr> routes = request.routes();
    // Only the first Route counts: with routes A and B the request goes to A, and with none to the
    // request-URI.
    return routes.empty() ? request.requestUri() : routes.front().uri();
}

template <class Forwarding>
void BasicOwnRequestTransaction<Forwarding>::sendRequest()
{
    determineRequestTarget();
    this->forwardRequest();
}

// Towards the service a tunnelled request goes into the tunnel, whatever the target says.
template <class Forwarding>
void BasicOwnRequestTransaction<Forwarding>::determineRequestTarget()
{
    const sipstack::Uri& serviceUri = Leg::throughTunnel ? this->proxy.getOwnUri() : this->proxy.getServerUri();
    // fromServer holds the constructor's towardsClient: a request going to the client is treated
    // as coming from the service's side.
    this->target = targetOf(*this->request, fromServer, serviceUri);
}

template <class Forwarding>
void BasicOwnRequestTransaction<Forwarding>::processResponse(std::unique_ptr<sipstack::SipMessage> response)
{
    const int status = response->statusCode();
    if (status > 299) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "processResponse", this->logId,
                  "Error response to my request! \r\n" + SipUtils::toString(*response));
    }
    // The call only borrows the response, which is destroyed when this method returns. Without a
    // call the answer is dropped, yet done is still updated below.
    if (Call* call = getCall(*response)) {
        call->ownRequestResponse(response.get(), this);
    }
    // A 180 leaves the transaction open for the final answer; 200 and 486 both finish it.
    this->done = status > 199;
    if constexpr (Leg::throughTunnel) {
        if (this->done) {
            this->stopAnswerTimer();
        }
    }
}

template <class Forwarding>
void BasicOwnRequestTransaction<Forwarding>::ack(std::unique_ptr<sipstack::SipMessage> ackMessage)
{
    // The qualified name runs exactly this base version, whatever the classes in between override.
    SipProxyTransaction::ack(std::move(ackMessage));
}

// Through the tunnel a rejection (the tunnel's 408) has nobody to go to: the request is the
// proxy's own.
template <class Forwarding>
void BasicOwnRequestTransaction<Forwarding>::sendResponse(std::unique_ptr<sipstack::SipMessage> response)
{
    if constexpr (!Leg::throughTunnel) {
        Forwarding::sendResponse(std::move(response));
    }
}

template <class Forwarding>
bool BasicOwnRequestTransaction<Forwarding>::isFiled() const
{
    return this->proxy.getRequestMap().holds(*this);
}

template <class Forwarding>
std::string BasicOwnRequestTransaction<Forwarding>::toString() const
{
    return std::string(CLASSNAME) + ": " + SipUtils::brief(*this->request);
}

// The header declares these two instantiations extern, so their code must be emitted here. A
// further Forwarding type would need its own line in both places.
template class BasicOwnRequestTransaction<ProxyClientTransaction>;
template class BasicOwnRequestTransaction<TunnelProxyTransaction>;
