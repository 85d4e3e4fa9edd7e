/*
 * Ends a request without answering it: processing writes one SEVERE trace line with the request's
 * brief form and the given text, and isDone holds from the start because no response will follow.
 */
#include "sip/RequestIgnorer.h"

#include "sip/SipUtils.h"
#include "sipstack/SipMessage.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

const char* const RequestIgnorer::CLASSNAME = "RequestIgnorer";

RequestIgnorer::RequestIgnorer(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, std::string text)
    : SipProxyTransaction(std::move(request), proxy, ProxySettings()),
      text(std::move(text))
{
}

void RequestIgnorer::processRequest()
{
    VDC_TRACE(TGroup::SIP, TLevel::SEVERE, "processRequest", logId,
              "Ignoring " + SipUtils::brief(*request) + ": " + text);
}
