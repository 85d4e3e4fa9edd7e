/*
 * Parks a request for a limited time: processRequest joins the proxy's held list and starts a
 * one-shot timer, and then either reprocess or onTimeout ends the wait. Both stop the timer before
 * they let go of the request.
 */
#include "sip/DelayedRequestHandler.h"
#include "sip/DumpSip.h"

#include "sip/CProxy.h"
#include "sip/SipUtils.h"
#include "sipstack/SipMessage.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/Timer.h"
#include "util/TraceFunctor.h"

const char* const DelayedRequestHandler::CLASSNAME = "DelayedRequestHandler";

DelayedRequestHandler::DelayedRequestHandler(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy,
                                             ProxySettings settings)
    : SipProxyTransaction(std::move(request), proxy, std::move(settings))
{
}

DelayedRequestHandler::~DelayedRequestHandler() = default;

void DelayedRequestHandler::processRequest()
{
    sendTrying();
    VDC_TRACE(TGroup::SIP, TLevel::INFO, "processRequest", logId,
              "Tunnel's not up, holding request til it is or in 5 secs: " + SipUtils::brief(*request));
    proxy.addDelayedTransaction(this);
    holdTimer = std::make_unique<Timer>(static_cast<TimeoutListener*>(this), settings.holdSeconds, Timer::ONCE);
}

void DelayedRequestHandler::reprocess()
{
    // Stopped before the request is moved out, because onTimeout reads the request and would find
    // none.
    holdTimer.reset();
    proxy.reprocess(std::move(request), false);
}

void DelayedRequestHandler::onTimeout(const void* /*arg*/)
{
    VDC_TRACE(TGroup::SIP, TLevel::WARNING, "onTimeout", logId,
              "Tunnel's not established in 5 seconds, rejecting request " + dumpSip(&*request));
    holdTimer.reset();
    reject(500, "Failed to establish control tunnel.");
    // Comes last: the proxy owns this object and may delete it here, so no member may be used
    // afterwards.
    proxy.removeDelayedTransaction(this);
}
