/*
 * Carries an INVITE between the local client and the service while the call's state decides each
 * step. processRequest hands the INVITE to the call, which forwards it later through passOnInvite;
 * processResponse likewise parks a response in heldResponse until passOnResponse releases it. ACK
 * and CANCEL are shown to the live call first, and what happens next depends on whether an
 * acceptance was passed on or the INVITE was forwarded at all. The request map must follow these
 * steps, since it is how a CANCEL finds a waiting INVITE.
 */
#include "sip/call/TunneledInviteTransaction.h"

#include "sip/CProxy.h"
#include "sip/RequestMap.h"
#include "sip/SipUtils.h"
#include "sip/call/Call.h"
#include "sip/call/NotWhileReInvitingException.h"
#include "sip/call/OwnTunneledRequestTransaction.h"
#include "sipstack/Helper.h"
#include "sipstack/SdpContents.h"
#include "sipstack/SipMessage.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

const char* const TunneledInviteTransaction::CLASSNAME = "TunneledInviteTransaction";

TunneledInviteTransaction::TunneledInviteTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy,
                                                     ProxySettings settings, RegistrationTable* table,
                                                     bool fromServer, Call* call)
    : TunnelCallTransaction(std::move(request), proxy, std::move(settings), table, fromServer, call, CLASSNAME)
{
}

// Both the request map and the call hold plain pointers to this transaction, so both must drop
// them before it goes.
TunneledInviteTransaction::~TunneledInviteTransaction()
{
    unfileHeld();
    if (Call* current = liveCall()) {
        current->forgetInviteHandler(this);
    }
}

void TunneledInviteTransaction::fileWhileHeld()
{
    // Once a forwarded request exists the map files the transaction under that one's key, and a
    // second entry would be left over.
    if (forwardedRequest == nullptr && !settings.serviceLocked) {
        proxy.getRequestMap().put(*request, this);
    }
}

void TunneledInviteTransaction::unfileHeld()
{
    RequestMap& map = proxy.getRequestMap();
    // Removes the entry if it is this transaction's own. The key may be unfiled already or belong
    // to another, so repeated calls do no harm.
    if (map.get(RequestMap::getKey(*request)) == this) {
        map.remove(*request);
    }
}

void TunneledInviteTransaction::processRequest()
{
    Call* current = liveCall();
    if (current == nullptr) {
        rejectOrphan();
        return;
    }
    // Filed before the call sees the INVITE, so a CANCEL can find it whether the call holds it or
    // the exception below gets it cached.
    fileWhileHeld();
    try {
        current->handleInvite(request.get(), !fromServer, this);
    } catch (const NotWhileReInvitingException&) {
        current->cacheTransaction(this);
    }
}

// Forwards the INVITE when the call says so. A null sdp leaves the body as it came; a null media
// clears any direct-media value, so formatRequest adds no header.
void TunneledInviteTransaction::passOnInvite(const sipstack::SdpContents* sdp, const std::string* media)
{
    directMedia = media != nullptr ? std::optional<std::string>(*media) : std::nullopt;
    if (sdp != nullptr) {
        const sipstack::SdpContents body = *sdp; // it may be the request's own
        request->setSdp(body);
    }
    // Both steps come before the base class forwards: the offset goes into the forwarded request,
    // and the waiting entry must give way to the forwarded one.
    cseqOffset = forwardingOffset();
    unfileHeld();
    SipProxyTransaction::processRequest();
}

void TunneledInviteTransaction::processResponse(std::unique_ptr<sipstack::SipMessage> response)
{
    setCall(getCall(*response));
    // The value set for the request must not leak into the answer; passOnResponse sets a new one
    // if the call wants it.
    directMedia.reset();
    Call* current = liveCall();
    if (current == nullptr) {
        passOnAnswer(std::move(response));
        return;
    }
    // Stored before the call is told, because the call may answer with passOnResponse at once, and
    // that does nothing without a held response.
    heldResponse = std::move(response);
    current->handleInviteResponse(heldResponse.get(), !fromServer);
}

// The service's side of the tunnel keeps no transaction of its own for the proxy's INVITE: its
// failure is acknowledged with the INVITE as forwarded (same branch and CSeq), not as the client
// will acknowledge it.
std::unique_ptr<sipstack::SipMessage> TunneledInviteTransaction::makeOwnFailureAck() const
{
    // A 180 or 200 from the service gives null here, a 486 gives an ACK. heldResponse must still
    // be set, so this runs before the response is moved on.
    if (fromServer || heldResponse->statusCode() <= 299) {
        return nullptr;
    }
    const sipstack::SipMessage& invite = forwardedRequest != nullptr ? *forwardedRequest : *request;
    return sipstack::Helper::makeFailureAck(invite, *heldResponse);
}

void TunneledInviteTransaction::passOnResponse(const sipstack::SdpContents* sdp, const std::string* media)
{
    // Passing on moves the response out, so a second call for the same response ends here.
    if (heldResponse == nullptr) {
        return;
    }
    directMedia = media != nullptr ? std::optional<std::string>(*media) : std::nullopt;
    if (sdp != nullptr) {
        // Copied first, since sdp may point into the very response whose body is being replaced.
        const sipstack::SdpContents body = *sdp;
        heldResponse->setSdp(body);
    }
    std::unique_ptr<sipstack::SipMessage> ownAck = makeOwnFailureAck();
    passOnAnswer(std::move(heldResponse));
    // The client's ACK ends it, for a failure as for an acceptance.
    done = false;
    if (ownAck != nullptr) {
        sendRequest(*ownAck);
        if (Call* current = liveCall()) {
            current->forgetInviteHandler(this);
        }
    }
}

void TunneledInviteTransaction::passOnAnswer(std::unique_ptr<sipstack::SipMessage> response)
{
    // Read before the response is moved away. A 200 sets the flag; a 183 or a 486 leaves it as it
    // was.
    const int status = response->statusCode();
    if (status >= 200 && status <= 299) {
        acceptancePassedOn = true;
    }
    TunnelProxyTransaction::processResponse(std::move(response));
}

// Ends the transaction whether or not the ACK goes further: after an acceptance it is forwarded,
// after a failure it stops here, as makeOwnFailureAck has already served the service's side.
void TunneledInviteTransaction::ack(std::unique_ptr<sipstack::SipMessage> ackMessage)
{
    Call* current = liveCall();
    if (current != nullptr && getCall(*ackMessage) != nullptr) {
        current->handleAck(ackMessage.get(), !fromServer);
    }
    if (acceptancePassedOn) {
        SipProxyTransaction::ack(std::move(ackMessage));
    }
    done = true;
}

// A CANCEL has three ways to end. If the call still had the INVITE cached, both are answered here;
// if the INVITE was not yet forwarded, the CANCEL alone gets its 200; otherwise it follows the
// forwarded INVITE.
void TunneledInviteTransaction::cancel(std::unique_ptr<sipstack::SipMessage> cancelMessage)
{
    Call* current = liveCall();
    if (current != nullptr && getCall(*cancelMessage) == current) {
        if (current->removeCachedTransaction(this)) {
            answerCachedCancel(*cancelMessage);
            return;
        }
        current->handleCancel(cancelMessage.get(), !fromServer);
    }
    if (forwardedRequest == nullptr) {
        // Nothing went on to cancel; the CANCEL itself is still answered.
        const std::unique_ptr<sipstack::SipMessage> ok =
            SipUtils::makeResponse(*cancelMessage, 200, settings.productName);
        sendResponse(*ok);
        return;
    }
    SipProxyTransaction::cancel(std::move(cancelMessage));
}

// The INVITE never left: the CANCEL ends it here and goes no further.
void TunneledInviteTransaction::answerCachedCancel(const sipstack::SipMessage& cancelMessage)
{
    VDC_TRACE(TGroup::SIP, TLevel::MAIN, "cancel", logId,
              "Cancelling a held request, accepting without passing on CANCEL.");
    const std::unique_ptr<sipstack::SipMessage> ok = SipUtils::makeResponse(cancelMessage, 200, settings.productName);
    sendResponse(*ok);
    // The 200 answers the CANCEL; the INVITE is a request of its own and needs this final answer
    // too.
    const std::unique_ptr<sipstack::SipMessage> terminated = makeAnswer(487);
    sendResponse(*terminated);
    done = true;
}

void TunneledInviteTransaction::sendCancel()
{
    if (forwardedRequest == nullptr) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "sendCancel", logId,
                  "Can't send Cancel: Has no cloned (forwarded) request!");
        return;
    }
    // Built from the INVITE as forwarded, because the next hop matches a CANCEL by that request's
    // branch, not by the one received.
    OwnTunneledRequestTransaction::send(sipstack::Helper::makeCancel(*forwardedRequest), proxy, settings, fromServer,
                                        nullptr);
}

// False means nothing was forwarded and nothing changed. After true the map no longer knows the
// transaction, and isDone() stays false even once ack() has set done.
bool TunneledInviteTransaction::removeFromRequestMap()
{
    if (forwardedRequest == nullptr) {
        return false;
    }
    proxy.getRequestMap().remove(this);
    handedToCall = true;
    return true;
}

void TunneledInviteTransaction::formatRequest(sipstack::SipMessage& message)
{
    TunnelProxyTransaction::formatRequest(message);
    if (fromServer) {
        message.removeHeader(SipUtils::DirectMediaHeader);
        SipUtils::removeRequire(message, SipUtils::DirectMedia);
    } else if (directMedia.has_value() && message.method() != sipstack::ACK) {
        // Removed before it is added, so the header appears once, with the call's value rather
        // than the client's.
        message.removeHeader(SipUtils::DirectMediaHeader);
        message.pushFrontHeader(SipUtils::DirectMediaHeader, *directMedia);
    }
}

void TunneledInviteTransaction::formatResponse(sipstack::SipMessage& response)
{
    TunnelProxyTransaction::formatResponse(response);
    response.removeHeader(SipUtils::DirectMediaHeader);
    // The answer to an INVITE from the service travels back to the service, the one direction in
    // which the header may go.
    if (fromServer && directMedia.has_value()) {
        response.pushFrontHeader(SipUtils::DirectMediaHeader, *directMedia);
    }
}
