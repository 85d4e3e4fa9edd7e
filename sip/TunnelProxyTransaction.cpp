#include "sip/TunnelProxyTransaction.h"

#include "sip/CProxy.h"
#include "sip/RequestMap.h"
#include "sip/SipUtils.h"
#include "sipstack/SipMessage.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/Timer.h"
#include "util/TraceFunctor.h"

const char* const TunnelProxyTransaction::CLASSNAME = "TunnelProxyTransaction";

namespace {
// After a provisional answer an INVITE waits for its final one as long as Timer C (RFC 3261 16.6).
constexpr double PROVISIONAL_INVITE_SECONDS = 180.0;
} // namespace

TunnelProxyTransaction::TunnelProxyTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy,
                                               ProxySettings settings, RegistrationTable* registrations,
                                               bool fromTunnel)
    : ProxyClientTransaction(std::move(request), proxy, std::move(settings), registrations),
      fromTunnel(fromTunnel),
      release([this] { delete this; })
{
}

TunnelProxyTransaction::~TunnelProxyTransaction() = default;

std::string TunnelProxyTransaction::toString() const
{
    return "TunnelProxyTransaction" + SipUtils::brief(*request);
}

void TunnelProxyTransaction::determineRequestTarget()
{
    if (fromTunnel) {
        ProxyClientTransaction::determineRequestTarget();
    } else {
        target = proxy.getServerUri();
    }
}

void TunnelProxyTransaction::forwardRequest()
{
    ProxyClientTransaction::forwardRequest();
    // From the tunnel the request goes through the stack, whose own timers end it.
    if (!fromTunnel && !done && proxy.getRequestMap().holds(*this)) {
        answerTimer =
            std::make_unique<Timer>(static_cast<TimeoutListener*>(this), settings.tunnelAnswerSeconds, Timer::ONCE);
    }
}

void TunnelProxyTransaction::sendRequest(sipstack::SipMessage& message)
{
    if (fromTunnel) {
        ProxyClientTransaction::sendRequest(message);
    } else {
        proxy.sendToTunnel(message);
    }
}

void TunnelProxyTransaction::formatRequest(sipstack::SipMessage& message)
{
    ProxyClientTransaction::formatRequest(message);
    message.removeHeader(SipUtils::TunnelUserHeader);
}

void TunnelProxyTransaction::sendResponse(std::unique_ptr<sipstack::SipMessage> response)
{
    if (fromTunnel) {
        proxy.sendToTunnel(*response);
    } else {
        SipProxyTransaction::sendResponse(std::move(response));
    }
}

void TunnelProxyTransaction::processResponse(std::unique_ptr<sipstack::SipMessage> response)
{
    const bool provisional = response->statusCode() > 100 && response->statusCode() < 200;
    ProxyClientTransaction::processResponse(std::move(response));
    if (done) {
        answerTimer.reset();
    } else if (provisional && answerTimer != nullptr && request->method() == sipstack::INVITE) {
        // Someone is ringing: the answer may take as long as the callee does.
        answerTimer =
            std::make_unique<Timer>(static_cast<TimeoutListener*>(this), PROVISIONAL_INVITE_SECONDS, Timer::ONCE);
    }
}

void TunnelProxyTransaction::stopAnswerTimer()
{
    answerTimer.reset();
}

void TunnelProxyTransaction::finishNow()
{
    done = true;
    answerTimer.reset();
    proxy.getRequestMap().remove(this);
    release.release();
}

void TunnelProxyTransaction::onTimeout(const void* /*arg*/)
{
    VDC_TRACE(TGroup::SIP, TLevel::WARNING, "onTimeout", logId,
              "No final answer through the tunnel, answering 408: " + SipUtils::brief(*request));
    if (hearsItsOwnTimeout() && forwardedRequest != nullptr) {
        processResponse(SipUtils::makeResponse(*forwardedRequest, 408, settings.productName));
        if (!done) {
            return; // it waits, filed, for the client's ACK
        }
    } else {
        done = true;
        reject(408, std::string());
    }
    proxy.getRequestMap().remove(this);
    if (heldByMapAlone()) {
        release.release();
    } else {
        unfiled();
    }
}
