// The proxy's refusals at its bounds: what a flood meets is answered without state, and logged
// once in so many.
#include "sip/CProxyImpl.h"
#include "sip/SipProxyTransaction.h"
#include "sip/SipUtils.h"
#include "sip/TunnelAdmission.h"
#include "sip/TunnelProxyTransaction.h"
#include "sip/TunnelRegistrationTransaction.h"
#include "sipstack/SipMessage.h"
#include "sipstack/SipStack.h"
#include "tunnel/ControlTunnel.h"
#include "util/NumberFormat.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

#include <algorithm>

// True on calls 1, 1001, 2001 and so on for a given counter, since the count is tested before it
// is raised. A log line built after a true result therefore already counts the refusal it reports:
// the first says 1 so far, the next 1001.
bool CProxyImpl::logsRefusal(unsigned long& refusedSoFar)
{
    constexpr unsigned long logEvery = 1000;
    return refusedSoFar++ % logEvery == 0;
}

// Answers the request with 503 and gives back null, so the caller has no transaction to keep. The
// request itself is freed on return.
std::unique_ptr<SipProxyTransaction> CProxyImpl::refuseOverCap(std::unique_ptr<sipstack::SipMessage> request,
                                                               bool fromTunnel, const ProxySettings& settings,
                                                               const char* what)
{
    if (logsRefusal(refusedOverCap)) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "getRequestHandler",
                  std::string("Too many ") + what + ", rejecting with 503 Service Unavailable (" + n2s(refusedOverCap) +
                      " so far): " + SipUtils::brief(*request));
    }
    // Kept nowhere: a flood past the cap must cost no memory, in the proxy or in the stack.
    std::unique_ptr<sipstack::SipMessage> answer = SipUtils::makeResponse(*request, 503, settings.productName);
    // Set before the send, which takes the answer away.
    answer->setHeader("Retry-After", std::to_string(overCapRetryAfterSeconds));
    // The answer goes back the way the request came. With no stack to send it, it is dropped
    // without a word.
    if (fromTunnel) {
        (void)sendToTunnel(*answer);
    } else if (sipstack::SipStack* stack = getStack()) {
        stack->sendStateless(std::move(answer));
    }
    return nullptr;
}

// Null means that the request was refused and refusedByTunnel has already answered it, so the
// caller must not answer again.
std::unique_ptr<SipProxyTransaction> CProxyImpl::admitToTunnel(std::unique_ptr<sipstack::SipMessage> request,
                                                               const ProxySettings& settings)
{
    const TunnelAdmission::Sender sender = TunnelAdmission::senderOf(*request, registrations);
    if (refusedByTunnel(*request, sender, settings)) {
        return nullptr;
    }
    // Looked up while the request is still here, as it is moved into the handler below. The
    // reference is to a counter of the proxy and outlives the move.
    const ShareCount& share = strangersShareOf(*request);
    std::unique_ptr<TunnelProxyTransaction> handler;
    if (request->method() == sipstack::REGISTER) {
        handler = std::make_unique<TunnelRegistrationTransaction>(std::move(request), *this, settings, &registrations);
    } else {
        handler = std::make_unique<TunnelProxyTransaction>(std::move(request), *this, settings, &registrations, false);
    }
    // Taken after the admission check, so a refused request does not add to the count that check
    // reads. Requests of other senders leave the strangers' counts alone.
    if (sender == TunnelAdmission::Sender::STRANGER) {
        handler->holdShare(share.hold());
    }
    return handler;
}

// REGISTERs are counted apart from other requests, so strangers who fill one share leave the other
// open. The check and the hold both come here and so use the same counter.
const ShareCount& CProxyImpl::strangersShareOf(const sipstack::SipMessage& request) const
{
    return request.method() == sipstack::REGISTER ? strangersRegistersInTunnel : strangersInTunnel;
}

// Refuses on either of two grounds: strangers already hold their share, or the tunnel's backlog is
// too large for this kind of sender. True means that the 503 has been dealt with here. The control
// tunnel must be set before the call.
bool CProxyImpl::refusedByTunnel(const sipstack::SipMessage& request, TunnelAdmission::Sender sender,
                                 const ProxySettings& settings)
{
    const ControlTunnel::Backlog backlog = controlTunnel->getBacklog();
    // The division rounds down, so a small cap could leave strangers nothing: a cap of 3 and a
    // divisor of 4 give 0, which is raised to 1.
    const std::size_t strangersShare = std::max<std::size_t>(1, maxOpenTransactions / strangersShareDivisor);
    const std::size_t strangersWaiting = strangersShareOf(request).held();
    // The request at hand is not yet counted: with a share of 10, it passes while 9 are held and
    // is refused at 10.
    const bool strangersFull = sender == TunnelAdmission::Sender::STRANGER && strangersWaiting >= strangersShare;
    if (!strangersFull && TunnelAdmission::admits(sender, backlog)) {
        return false;
    }
    if (logsRefusal(refusedByTunnelCount)) {
        const char* kind = request.method() == sipstack::REGISTER ? " REGISTERs" : "";
        // When both grounds hold, the log names the strangers' share.
        const std::string reason =
            strangersFull ? "strangers' share of the tunnel's requests met (" + n2s(strangersWaiting) + kind +
                                " wait for an answer)"
                          : "tunnel congested (" + n2s(backlog.bytes) + " of " + n2s(backlog.limit) + " bytes kept)";
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "getRequestHandler",
                  "Admission: " + reason + ", rejecting " + TunnelAdmission::nameOf(sender) +
                      "' new requests with 503 Service Unavailable (" + n2s(refusedByTunnelCount) +
                      " so far): " + SipUtils::brief(request));
    }
    std::unique_ptr<sipstack::SipMessage> answer = SipUtils::makeResponse(request, 503, settings.productName);
    answer->setHeader("Retry-After", std::to_string(overCapRetryAfterSeconds));
    if (sipstack::SipStack* stack = getStack()) {
        stack->sendStateless(std::move(answer));
    }
    return true;
}

// An answer no transaction holds is a retransmission at best, and anyone can send one: it takes
// no more of a congested tunnel than a softphone's new request would.
bool CProxyImpl::tunnelTakesStrayResponse(const sipstack::SipMessage& response)
{
    const ControlTunnel::Backlog backlog = controlTunnel->getBacklog();
    // Any stray answer is measured as a softphone's, whoever sent it, so no sender has to be
    // looked up.
    if (TunnelAdmission::admits(TunnelAdmission::Sender::SOFTPHONE, backlog)) {
        return true;
    }
    if (logsRefusal(droppedForCongestion)) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "statelessResponseForward",
                  "Admission: tunnel congested (" + n2s(backlog.bytes) + " of " + n2s(backlog.limit) +
                      " bytes kept), dropping answers without a transaction (" + n2s(droppedForCongestion) +
                      " so far): " + SipUtils::brief(response));
    }
    // The caller is to drop the answer. Nothing goes back to its sender, since SIP has no reply to
    // a response.
    return false;
}
