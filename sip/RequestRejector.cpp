/*
 * Refuses a request with the code and text fixed at construction, by handing both to reject when
 * the request is processed.
 */
#include "sip/RequestRejector.h"

#include "sipstack/SipMessage.h"

#include "util/NumberFormat.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

const char* const RequestRejector::CLASSNAME = "RequestRejector";

RequestRejector::RequestRejector(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings,
                                 bool fromTunnel, int code, std::string text)
    : TunnelProxyTransaction(std::move(request), proxy, std::move(settings), nullptr, fromTunnel),
      code(code),
      text(std::move(text))
{
}

void RequestRejector::processRequest()
{
    VDC_TRACE(TGroup::SIP, TLevel::INFO, "processRequest", logId, "Rejecting with " + n2s(code));
    // Set before reject is called, so code that runs within that call already finds the
    // transaction marked as done.
    done = true;
    reject(code, text);
}
