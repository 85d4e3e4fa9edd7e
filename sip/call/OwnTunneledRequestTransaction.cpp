/*
 * Carries the proxy's own requests of a tunnelled call and reports the answers to the call.
 * Sending sets the target before forwarding, and the request map then decides whether the
 * transaction lives on. A final answer marks it done and stops its answer timer, after the call
 * has been told.
 */
#include "sip/call/OwnTunneledRequestTransaction.h"

#include "sip/CProxy.h"
#include "sip/RequestMap.h"
#include "sip/SipUtils.h"
#include "sip/call/Call.h"
#include "sip/call/OwnRequestTransaction.h"
#include "sipstack/SipMessage.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

const char* const OwnTunneledRequestTransaction::CLASSNAME = "OwnTunneledRequestTransaction";

OwnTunneledRequestTransaction::OwnTunneledRequestTransaction(std::unique_ptr<sipstack::SipMessage> request,
                                                             CProxy& proxy, ProxySettings settings,
                                                             bool towardsClient, Call* call)
    : TunnelProxyTransaction(std::move(request), proxy, std::move(settings), &proxy.getRegistrations(),
                             towardsClient),
      CallTransaction(&proxy.getRegistrations(), towardsClient, call)
{
    // Nobody outside sent this request, so no 100 Trying is owed for it.
    tryingSent = true;
}

void OwnTunneledRequestTransaction::send(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy,
                                         const ProxySettings& settings, bool towardsClient, Call* call)
{
    auto transaction =
        std::make_unique<OwnTunneledRequestTransaction>(std::move(request), proxy, settings, towardsClient, call);
    transaction->sendRequest();
    // A filed transaction must survive this function, so ownership is given up; an unfiled one is
    // deleted on return.
    if (transaction->isFiled()) {
        (void)transaction.release();
    }
}

void OwnTunneledRequestTransaction::sendRequest()
{
    determineRequestTarget();
    forwardRequest();
}

// Towards the service the request goes into the tunnel, whatever the target says.
void OwnTunneledRequestTransaction::determineRequestTarget()
{
    // Shares the target rule of the direct variant, with the proxy's own URI standing for the
    // service's side. fromServer carries the towardsClient value given at construction.
    target = OwnRequestTransaction::targetOf(*request, fromServer, proxy.getOwnUri());
}

void OwnTunneledRequestTransaction::processResponse(std::unique_ptr<sipstack::SipMessage> response)
{
    const int status = response->statusCode();
    if (status > 299) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "processResponse", logId,
                  "Error response to my request! \r\n" + SipUtils::toString(*response));
    }
    // The call sees every answer, provisional and failed ones included, and may acknowledge it
    // through the transaction passed along.
    if (Call* call = getCall(*response)) {
        call->ownRequestResponse(response.get(), this);
    }
    done = status > 199;
    // A 183 keeps the answer timer untouched, while a 200 or a 408 stops it.
    if (done) {
        stopAnswerTimer();
    }
}

void OwnTunneledRequestTransaction::ack(std::unique_ptr<sipstack::SipMessage> ackMessage)
{
    SipProxyTransaction::ack(std::move(ackMessage));
}

bool OwnTunneledRequestTransaction::isFiled() const
{
    return proxy.getRequestMap().holds(*this);
}

std::string OwnTunneledRequestTransaction::toString() const
{
    return std::string(CLASSNAME) + ": " + SipUtils::brief(*request);
}
