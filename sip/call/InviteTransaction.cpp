#include "sip/call/InviteTransaction.h"

#include "sip/CProxy.h"
#include "sip/RegistrationTable.h"
#include "sip/RequestFailedException.h"
#include "sip/RequestMap.h"
#include "sip/SenderFlow.h"
#include "sip/SipUtils.h"
#include "sip/call/Call.h"
#include "sip/call/CallEnvironment.h"
#include "sip/call/NotWhileReInvitingException.h"
#include "sip/call/OwnRequestTransaction.h"
#include "sip/call/PendingCallBound.h"
#include "sip/call/RetryAfter.h"
#include "sipstack/Helper.h"
#include "sipstack/SdpContents.h"
#include "sipstack/SipMessage.h"
#include "tunnel/TunnelMsgUtil.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

namespace {
std::optional<std::string> copyOf(const std::string* text)
{
    return text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
}
} // namespace

template <class Forwarding>
BasicInviteTransaction<Forwarding>::BasicInviteTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy,
                                                           ProxySettings settings, RegistrationTable* table,
                                                           bool fromServer, Call* call)
    : Base(std::move(request), proxy, std::move(settings), table, fromServer, call, CLASSNAME)
{
}

// The call may still point at the bodies that go with the messages.
template <class Forwarding>
BasicInviteTransaction<Forwarding>::~BasicInviteTransaction()
{
    unfileHeld();
    if (Call* current = liveCall()) {
        current->forgetSdp(request->getSdp());
        if (heldResponse != nullptr) {
            current->forgetSdp(heldResponse->getSdp());
        }
        current->forgetInviteHandler(this);
    }
}

template <class Forwarding>
void BasicInviteTransaction<Forwarding>::fileWhileHeld()
{
    if (forwardedRequest == nullptr && !settings.serviceLocked) {
        proxy.getRequestMap().put(*request, this);
    }
}

template <class Forwarding>
void BasicInviteTransaction<Forwarding>::unfileHeld()
{
    RequestMap& map = proxy.getRequestMap();
    if (map.get(RequestMap::getKey(*request)) == this) {
        map.remove(*request);
    }
}

template <class Forwarding>
void BasicInviteTransaction<Forwarding>::validateRequest()
{
    SipProxyTransaction::validateRequest();
    Call::refuseUnreadableOffer(*this->request);
    refuseTooLargeForTunnel();
    refuseBeyondPendingBound();
}

template <class Forwarding>
void BasicInviteTransaction<Forwarding>::refuseTooLargeForTunnel() const
{
    if constexpr (Leg::throughTunnel) {
        const Call* current = liveCall();
        if (fromServer || (current != nullptr && !current->startsWithNextInvite())) {
            return;
        }
        // The proxy's Via and Record-Route, the media addresses and candidates of the offer.
        constexpr std::size_t forwardingAdds = 1024;
        sipstack::SipMessage sent(*request);
        sent.removeHeader(SipUtils::TunnelUserHeader);
        const std::size_t frameRoom =
            TunnelMsgUtil::MAX_PAYLOAD - TunnelMsgUtil::sipRequestPayload(request->callId(), std::string()).size();
        if (SipUtils::toString(sent).size() + forwardingAdds > frameRoom) {
            RequestFailedException refusal(513, "Too large for a tunnel frame once forwarded");
            refusal.setBoundMet();
            throw refusal;
        }
    }
}

// A new call of the local client's, or one it starts anew; or a stranger's call offered more
// streams than it holds. Its call may be gone already: the dispatcher drops a refused new call
// before it validates the INVITE again.
template <class Forwarding>
void BasicInviteTransaction<Forwarding>::refuseBeyondPendingBound() const
{
    const Call* current = liveCall();
    if (fromServer) {
        return;
    }
    if (current == nullptr || current->startsWithNextInvite()) {
        PendingCallBound::check(*request, proxy.getRegistrations(), callEnvironment());
    } else if (current->startedByStranger()) {
        PendingCallBound::check(*request, proxy.getRegistrations(), callEnvironment(), current->heldPortPairs());
    }
}

template <class Forwarding>
CallEnvironment& BasicInviteTransaction<Forwarding>::callEnvironment() const
{
    CallEnvironment* environment = proxy.getCallEnvironment();
    return environment != nullptr ? *environment : CallEnvironment::engine();
}

template <class Forwarding>
std::unique_ptr<sipstack::SipMessage> BasicInviteTransaction<Forwarding>::makeRetryLaterAnswer(int code) const
{
    std::unique_ptr<sipstack::SipMessage> answer = this->makeAnswer(code);
    answer->setHeader("Retry-After", std::to_string(RetryAfter::seconds(callEnvironment().random())));
    return answer;
}

template <class Forwarding>
void BasicInviteTransaction<Forwarding>::processRequest()
{
    Call* current = liveCall();
    if (current == nullptr) {
        this->rejectOrphan();
        return;
    }
    fileWhileHeld();
    if (!fromServer) {
        const bool stranger = proxy.getRegistrations().findRegistrationOfFlow(*request) == nullptr;
        current->noteClientSource(SenderFlow::of(*request).host, stranger);
    }
    try {
        current->handleInvite(request.get(), !fromServer, this);
    } catch (const NotWhileReInvitingException&) {
        current->cacheTransaction(this);
        return;
    }
    if (ignoredNewInvite()) {
        refuseIgnored();
        return;
    }
    // An ICE call's checks take a while before the INVITE goes on: a client over the stack hears
    // at once.
    if constexpr (!Leg::throughTunnel) {
        if (current->isUsingIce()) {
            this->sendTrying();
        }
    }
}

// A repeated INVITE (the last one of its side, by CSeq) is ignored as it always was: its first
// copy is answered in its own time.
template <class Forwarding>
bool BasicInviteTransaction<Forwarding>::ignoredNewInvite()
{
    Call* current = liveCall();
    if (answered || forwardedRequest != nullptr || current == nullptr || this->heldByCall()) {
        return false;
    }
    const bool callerSide = current->isLocalUserCaller() != fromServer;
    return request->cseqSequence() != current->getLastInviteCSeq(callerSide);
}

// The call's state took no notice of this INVITE (one came while another is answered, say):
// unanswered it would hang its sender, so it is refused as RFC 3261 14.2 has it, to be tried
// again a little later.
template <class Forwarding>
void BasicInviteTransaction<Forwarding>::refuseIgnored()
{
    VDC_TRACE(TGroup::SIP, TLevel::WARNING, "processRequest", logId,
              "The call's state ignores this INVITE, refusing it with 500: " + SipUtils::brief(*request));
    std::unique_ptr<sipstack::SipMessage> answer = makeRetryLaterAnswer(500);
    answered = true;
    ownFinalAnswer = true;
    done = true;
    unfileHeld();
    sendResponse(std::move(answer));
}

template <class Forwarding>
void BasicInviteTransaction<Forwarding>::passOnInvite(const sipstack::SdpContents* sdp, const std::string* media)
{
    directMedia = copyOf(media);
    if (sdp != nullptr) {
        const sipstack::SdpContents body = *sdp; // it may be the request's own
        request->setSdp(body);
    }
    cseqOffset = this->forwardingOffset();
    unfileHeld();
    SipProxyTransaction::processRequest();
}

template <class Forwarding>
void BasicInviteTransaction<Forwarding>::processResponse(std::unique_ptr<sipstack::SipMessage> response)
{
    // Over the stack, a 503 to an INVITE sent over TCP for its size is the forwarding's own: it
    // retries over UDP.
    if constexpr (!Leg::throughTunnel) {
        if (response->statusCode() == 503 && this->didSendTcpDueSize()) {
            Forwarding::processResponse(std::move(response));
            return;
        }
    }
    this->setCall(getCall(*response));
    directMedia.reset();
    Call* current = liveCall();
    if (current == nullptr) {
        passOnAnswer(std::move(response));
        return;
    }
    if (heldResponse != nullptr) {
        current->forgetSdp(heldResponse->getSdp());
    }
    heldResponse = std::move(response);
    current->handleInviteResponse(heldResponse.get(), !fromServer);
}

template <class Forwarding>
void BasicInviteTransaction<Forwarding>::passOnResponse(const sipstack::SdpContents* sdp, const std::string* media)
{
    if (heldResponse == nullptr) {
        return;
    }
    directMedia = copyOf(media);
    if (sdp != nullptr) {
        const sipstack::SdpContents body = *sdp;
        heldResponse->setSdp(body);
    }
    passOnHeld();
}

template <class Forwarding>
void BasicInviteTransaction<Forwarding>::passOnHeld()
{
    const int status = heldResponse->statusCode();
    if constexpr (Leg::throughTunnel) {
        std::unique_ptr<sipstack::SipMessage> ownAck = makeOwnFailureAck();
        passOnAnswer(std::move(heldResponse));
        // The client's ACK ends it, for a failure as for an acceptance.
        done = false;
        if (status >= 200) {
            this->noteFinalAnswer();
        }
        if (ownAck != nullptr) {
            this->sendRequest(*ownAck);
            forgetHandler();
        }
    } else {
        passOnAnswer(std::move(heldResponse));
        // An accepted INVITE waits for its ACK; a failure ends it here.
        done = status > 299;
        if (status >= 200) {
            this->noteFinalAnswer();
        }
        if (status > 299) {
            forgetHandler();
        }
    }
}

template <class Forwarding>
void BasicInviteTransaction<Forwarding>::forgetHandler()
{
    if (Call* current = liveCall()) {
        current->forgetInviteHandler(this);
    }
}

// The service's side of the tunnel keeps no transaction of its own for the proxy's INVITE: its
// failure is acknowledged with the INVITE as forwarded (same branch and CSeq), not as the client
// will acknowledge it.
template <class Forwarding>
std::unique_ptr<sipstack::SipMessage> BasicInviteTransaction<Forwarding>::makeOwnFailureAck() const
{
    if (fromServer || heldResponse->statusCode() <= 299) {
        return nullptr;
    }
    const sipstack::SipMessage& invite = forwardedRequest != nullptr ? *forwardedRequest : *request;
    return sipstack::Helper::makeFailureAck(invite, *heldResponse);
}

template <class Forwarding>
void BasicInviteTransaction<Forwarding>::passOnAnswer(std::unique_ptr<sipstack::SipMessage> response)
{
    const int status = response->statusCode();
    if (status >= 200 && status <= 299) {
        acceptancePassedOn = true;
    }
    finalPassedOn = finalPassedOn || status >= 200;
    Forwarding::processResponse(std::move(response));
}

template <class Forwarding>
void BasicInviteTransaction<Forwarding>::sendOwnResponse(sipstack::SipMessage& response)
{
    const bool final = response.statusCode() >= 200;
    answered = answered || final;
    ownFinalAnswer = ownFinalAnswer || final;
    sendResponse(std::make_unique<sipstack::SipMessage>(response));
    if (final) {
        this->noteFinalAnswer();
    }
}

template <class Forwarding>
void BasicInviteTransaction<Forwarding>::reject(int code, const std::string& text)
{
    answered = answered || code >= 200;
    ownFinalAnswer = ownFinalAnswer || code >= 200;
    if (code != 503) {
        SipProxyTransaction::reject(code, text);
        return;
    }
    // Out of what comes back with time (media ports): the sender hears when to try again.
    std::unique_ptr<sipstack::SipMessage> answer = makeRetryLaterAnswer(code);
    if (!text.empty()) {
        answer->setTextBody(text);
    }
    sendResponse(std::move(answer));
    this->noteFinalAnswer();
}

// Through the tunnel the ACK of a failure stops here; on either road the ACK of an answer the
// engine made itself stops here. An ACK before any final answer is a stranger's, or crossed a
// CANCEL or time-out elsewhere: it ends nothing, so that the answer still to come reaches the call.
template <class Forwarding>
void BasicInviteTransaction<Forwarding>::ack(std::unique_ptr<sipstack::SipMessage> ackMessage)
{
    if (!finallyAnswered()) {
        VDC_TRACE(TGroup::SIP, TLevel::INFO, "ack", logId,
                  "Dropping an ACK for an INVITE not finally answered yet: " + SipUtils::brief(*ackMessage));
        return;
    }
    if (Call* current = liveCall()) {
        const Call* owner = getCall(*ackMessage);
        if (Leg::throughTunnel ? owner != nullptr : owner == current) {
            current->handleAck(ackMessage.get(), !fromServer);
        }
    }
    if constexpr (Leg::throughTunnel) {
        if (acceptancePassedOn) {
            SipProxyTransaction::ack(std::move(ackMessage));
        }
        done = true;
    } else if (ownFinalAnswer) {
        done = true;
    } else {
        SipProxyTransaction::ack(std::move(ackMessage));
    }
}

template <class Forwarding>
void BasicInviteTransaction<Forwarding>::cancel(std::unique_ptr<sipstack::SipMessage> cancelMessage)
{
    Call* current = liveCall();
    if (current != nullptr && getCall(*cancelMessage) == current) {
        if (current->removeCachedTransaction(this)) {
            answerCachedCancel(*cancelMessage);
            return;
        }
        current->handleCancel(cancelMessage.get(), !fromServer);
    }
    if (forwardedRequest == nullptr && liveCall() == nullptr && !done && !answered) {
        // Held for a call that has gone: nobody else will end the INVITE.
        answerCachedCancel(*cancelMessage);
        return;
    }
    if (forwardedRequest == nullptr) {
        // Nothing went on to cancel; the CANCEL itself is still answered.
        sendResponse(SipUtils::makeResponse(*cancelMessage, 200, settings.productName));
        return;
    }
    SipProxyTransaction::cancel(std::move(cancelMessage));
}

// The INVITE never left: the CANCEL ends it here and goes no further.
template <class Forwarding>
void BasicInviteTransaction<Forwarding>::answerCachedCancel(const sipstack::SipMessage& cancelMessage)
{
    VDC_TRACE(TGroup::SIP, TLevel::MAIN, "cancel", logId,
              "Cancelling a held request, accepting without passing on CANCEL.");
    sendResponse(SipUtils::makeResponse(cancelMessage, 200, settings.productName));
    sendResponse(this->makeAnswer(487));
    done = true;
}

// The CANCEL goes where its INVITE went: a client's to the server, a server's to the client.
template <class Forwarding>
void BasicInviteTransaction<Forwarding>::sendCancel()
{
    if (forwardedRequest == nullptr) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "sendCancel", logId,
                  "Can't send Cancel: Has no cloned (forwarded) request!");
        return;
    }
    BasicOwnRequestTransaction<Forwarding>::send(sipstack::Helper::makeCancel(*forwardedRequest), proxy, settings,
                                                 fromServer, nullptr);
}

template <class Forwarding>
bool BasicInviteTransaction<Forwarding>::removeFromRequestMap()
{
    if (forwardedRequest == nullptr) {
        return false;
    }
    proxy.getRequestMap().remove(this);
    handedToCall = true;
    return true;
}

// Through the tunnel the direct-media header goes towards the service alone.
template <class Forwarding>
void BasicInviteTransaction<Forwarding>::formatRequest(sipstack::SipMessage& message)
{
    Forwarding::formatRequest(message);
    if constexpr (Leg::throughTunnel) {
        if (fromServer) {
            message.removeHeader(SipUtils::DirectMediaHeader);
            SipUtils::removeRequire(message, SipUtils::DirectMedia);
        } else if (directMedia.has_value() && message.method() != sipstack::ACK) {
            message.removeHeader(SipUtils::DirectMediaHeader);
            message.pushFrontHeader(SipUtils::DirectMediaHeader, *directMedia);
        }
    }
}

template <class Forwarding>
void BasicInviteTransaction<Forwarding>::formatResponse(sipstack::SipMessage& response)
{
    Forwarding::formatResponse(response);
    if constexpr (Leg::throughTunnel) {
        response.removeHeader(SipUtils::DirectMediaHeader);
        if (fromServer && directMedia.has_value()) {
            response.pushFrontHeader(SipUtils::DirectMediaHeader, *directMedia);
        }
    }
}

template class BasicInviteTransaction<ProxyClientTransaction>;
template class BasicInviteTransaction<TunnelProxyTransaction>;
