#include "sip/call/OwnRequestTransaction.h"

#include "sip/CProxy.h"
#include "sip/SipUtils.h"
#include "sip/call/Call.h"
#include "sipstack/SipMessage.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

const char* const OwnRequestTransaction::CLASSNAME = "OwnRequestTransaction";

OwnRequestTransaction::OwnRequestTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy,
                                             ProxySettings settings, bool towardsClient, Call* call)
    : ProxyClientTransaction(std::move(request), proxy, std::move(settings), &proxy.getRegistrations()),
      CallTransaction(&proxy.getRegistrations(), towardsClient, call)
{
    tryingSent = true;
}

void OwnRequestTransaction::send(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy,
                                 const ProxySettings& settings, bool towardsClient, Call* call)
{
    auto transaction =
        std::make_unique<OwnRequestTransaction>(std::move(request), proxy, settings, towardsClient, call);
    transaction->sendRequest();
    if (transaction->isFiled()) {
        (void)transaction.release();
    }
}

sipstack::Uri OwnRequestTransaction::targetOf(const sipstack::SipMessage& request, bool towardsClient,
                                              const sipstack::Uri& serverUri)
{
    if (!towardsClient) {
        return serverUri;
    }
    const std::vector<sipstack::NameAddr> routes = request.routes();
    return routes.empty() ? request.requestUri() : routes.front().uri();
}

void OwnRequestTransaction::sendRequest()
{
    determineRequestTarget();
    forwardRequest();
}

void OwnRequestTransaction::determineRequestTarget()
{
    target = targetOf(*request, fromServer, proxy.getServerUri());
}

void OwnRequestTransaction::processResponse(std::unique_ptr<sipstack::SipMessage> response)
{
    const int status = response->statusCode();
    if (status > 299) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "processResponse", logId,
                  "Error response to my request! \r\n" + SipUtils::toString(*response));
    }
    if (Call* call = getCall(*response)) {
        call->ownRequestResponse(response.get(), this);
    }
    done = status > 199;
}

void OwnRequestTransaction::ack(std::unique_ptr<sipstack::SipMessage> ackMessage)
{
    SipProxyTransaction::ack(std::move(ackMessage));
}

bool OwnRequestTransaction::isFiled() const
{
    return proxy.getRequestMap().holds(*this);
}

std::string OwnRequestTransaction::toString() const
{
    return std::string(CLASSNAME) + ": " + SipUtils::brief(*request);
}
