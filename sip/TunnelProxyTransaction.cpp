/*
 * Carries one SIP request between a softphone and the service, with the control tunnel on one side
 * and the SIP stack on the other; fromTunnel picks the road for the request, its answers and the
 * size check. Forwarding first measures a formatted copy and only then lets the base class send.
 * An oversized request, one the tunnel does not take and one left without an answer get a final
 * answer made here, except that an oversized ACK is dropped. A transaction that hears its own
 * timeout takes that answer through processResponse, as if the service had sent it; others reject
 * the request.
 */
#include "sip/TunnelProxyTransaction.h"

#include "sip/CProxy.h"
#include "sip/RequestMap.h"
#include "sip/SipUtils.h"
#include "sipstack/SipMessage.h"
#include "tunnel/TunnelMsgUtil.h"
#include "util/NextPass.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/Timer.h"
#include "util/TraceFunctor.h"

const char* const TunnelProxyTransaction::CLASSNAME = "TunnelProxyTransaction";

namespace {
// After a provisional answer an INVITE waits for its final one as long as Timer C (RFC 3261 16.6).
constexpr double PROVISIONAL_INVITE_SECONDS = 180.0;
} // namespace

// The release deletes the object, so it must be created with new.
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
    // Measured before anything is sent or filed, so a refusal leaves nothing to take back.
    if (std::unique_ptr<sipstack::SipMessage> formatted = fromTunnel ? tooLargeForDatagram() : tooLargeForTunnel()) {
        refuseTooLarge(std::move(formatted), fromTunnel ? "a UDP datagram" : "a tunnel frame");
        return;
    }
    // The send inside may fail and set done or unsent, hence the tests that follow: a request
    // already answered must not get a 408 as well.
    ProxyClientTransaction::forwardRequest();
    // From the tunnel the request goes through the stack, whose own timers end it.
    if (!fromTunnel && !done && !unsent && proxy.getRequestMap().holds(*this)) {
        answerTimer =
            std::make_unique<Timer>(static_cast<TimeoutListener*>(this), settings.tunnelAnswerSeconds, Timer::ONCE);
    }
}

void TunnelProxyTransaction::sendRequest(sipstack::SipMessage& message)
{
    // An ACK or CANCEL for a request the service never saw would mean nothing to it.
    if (refusedTooLarge || unsent) {
        VDC_TRACE(TGroup::SIP, TLevel::INFO, "sendRequest", logId,
                  "The request was never forwarded, not sending " + SipUtils::brief(message));
    } else if (fromTunnel) {
        ProxyClientTransaction::sendRequest(message);
    } else if (!proxy.sendToTunnel(message)) {
        failUnsent(message);
    }
}

// A transport error is a 503 to the transaction (RFC 3261 8.1.3.1), now: no answer can come for
// what the service never got. What follows the request (an ACK, a CANCEL) is not answered.
void TunnelProxyTransaction::failUnsent(const sipstack::SipMessage& message)
{
    // Compared by address: only the forwarded request itself earns a 503, and only once, since
    // done or unsent marks one already settled.
    if (&message != forwardedRequest.get() || done || unsent) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "sendRequest", logId,
                  "The tunnel did not take " + SipUtils::brief(message) + ", dropped");
        return;
    }
    unsent = true;
    VDC_TRACE(TGroup::SIP, TLevel::WARNING, "sendRequest", logId,
              "The tunnel did not take the request, answering 503: " + SipUtils::brief(*request));
    // Forwarding is still on the stack here, so the answer waits for the next pass; unsent, set
    // above, keeps the answer timer from starting meanwhile.
    if (hearsItsOwnTimeout()) {
        refusal = std::make_unique<NextPass>(
            nullptr, [this] { answerInPlaceOfService(503); }, "TunnelProxyTransaction.unsent");
        refusal->schedule();
        return;
    }
    done = true;
    proxy.getRequestMap().remove(this);
    reject(503, std::string());
}

void TunnelProxyTransaction::formatRequest(sipstack::SipMessage& message)
{
    ProxyClientTransaction::formatRequest(message);
    // The size checks format their copies through here too, so they measure the text without this
    // header.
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

// Formatted as forwarding would: the proxy's Via, Record-Route and whatever the transaction adds.
std::unique_ptr<sipstack::SipMessage> TunnelProxyTransaction::tooLargeForTunnel()
{
    // A copy, because the request itself must stay unformatted for the forwarding that follows
    // when it fits.
    auto formatted = std::make_unique<sipstack::SipMessage>(*request);
    formatRequest(*formatted);
    const std::string callId = formatted->hasCallId() ? formatted->callId() : std::string();
    // The Call-ID is passed beside the text; a request without one is measured with an empty one.
    if (TunnelMsgUtil::sipRequestFits(callId, SipUtils::toString(*formatted))) {
        return nullptr;
    }
    return formatted;
}

// Toward a softphone on UDP, the service's request as the stack would send it; null when that fits
// into one datagram.
std::unique_ptr<sipstack::SipMessage> TunnelProxyTransaction::tooLargeForDatagram()
{
    // Reads the target, which must be determined by now. Any transport but tcp, also none at all,
    // is measured as UDP: 65507 bytes still pass, 65508 are refused.
    const std::string transport = target.param("transport");
    if (transport == "tcp" || transport == "TCP") {
        return nullptr;
    }
    auto formatted = std::make_unique<sipstack::SipMessage>(*request);
    formatRequest(*formatted);
    if (SipUtils::toString(*formatted).size() <= MAX_UDP_DATAGRAM) {
        return nullptr;
    }
    return formatted;
}

void TunnelProxyTransaction::refuseTooLarge(std::unique_ptr<sipstack::SipMessage> formatted, const char* road)
{
    refusedTooLarge = true;
    if (request->method() == sipstack::ACK) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "forwardRequest", logId,
                  std::string("Too large for ") + road + ", dropping " + SipUtils::brief(*request));
        done = true;
        return;
    }
    VDC_TRACE(TGroup::SIP, TLevel::WARNING, "forwardRequest", logId,
              std::string("Too large for ") + road + ", answering 513: " + SipUtils::brief(*request));
    if (!hearsItsOwnTimeout()) {
        done = true;
        reject(513, std::string());
        return;
    }
    // Filed as a forwarded request is, so that the client's ACK of the refusal ends here.
    forwardedRequest = std::move(formatted);
    // The reference stays valid after the move, because the map is given the message the
    // transaction now owns; answerInPlaceOfService builds the 513 from that same message.
    if (!settings.serviceLocked) {
        proxy.getRequestMap().put(*forwardedRequest, this);
    }
    refusal = std::make_unique<NextPass>(
        nullptr, [this] { answerInPlaceOfService(513); }, "TunnelProxyTransaction.refusal");
    refusal->schedule();
}

void TunnelProxyTransaction::processResponse(std::unique_ptr<sipstack::SipMessage> response)
{
    // Read before the response is moved away. A 100 does not count, as it only says the request
    // arrived: a 180 restarts the wait at three minutes, a 100 leaves the first timer running.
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
    // It stays stopped when a provisional answer follows, since processResponse renews only a
    // timer that still exists.
    answerTimer.reset();
}

void TunnelProxyTransaction::finishNow()
{
    done = true;
    answerTimer.reset();
    // Drops a 513 or 503 still waiting for its pass, which would otherwise run on a transaction
    // that has ended.
    refusal.reset();
    proxy.getRequestMap().remove(this);
    // Last, because the object may be gone when this returns.
    release.release();
}

void TunnelProxyTransaction::onTimeout(const void* /*arg*/)
{
    VDC_TRACE(TGroup::SIP, TLevel::WARNING, "onTimeout", logId,
              "No final answer through the tunnel, answering 408: " + SipUtils::brief(*request));
    answerInPlaceOfService(408);
}

void TunnelProxyTransaction::answerInPlaceOfService(int code)
{
    // The answer is built from the forwarded request, as the service's would be, so it takes the
    // same way through processResponse. Without a forwarded request there is nothing to build it
    // from, and the request is rejected directly.
    if (hearsItsOwnTimeout() && forwardedRequest != nullptr) {
        processResponse(SipUtils::makeResponse(*forwardedRequest, code, settings.productName));
        if (!done) {
            return; // it waits, filed, for the client's ACK
        }
    } else {
        done = true;
        reject(code, std::string());
    }
    proxy.getRequestMap().remove(this);
    // Out of the map, the transaction has no owner left if the map alone held it, and so ends
    // itself; any other holder is told through unfiled and decides when it goes.
    if (heldByMapAlone()) {
        release.release();
    } else {
        unfiled();
    }
}
