#include "sip/call/InviteTransaction.h"

#include "sip/CProxy.h"
#include "sip/DumpSip.h"
#include "sip/RequestMap.h"
#include "sip/SipUtils.h"
#include "sip/call/Call.h"
#include "sip/call/NotWhileReInvitingException.h"
#include "sip/call/OwnRequestTransaction.h"
#include "sipstack/Helper.h"
#include "sipstack/SdpContents.h"
#include "sipstack/SipMessage.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

const char* const InviteTransaction::CLASSNAME = "InviteTransaction";

InviteTransaction::InviteTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy,
                                     ProxySettings settings, RegistrationTable* table, bool fromServer, Call* call)
    : CallClientTransaction(std::move(request), proxy, std::move(settings), table, fromServer, call, CLASSNAME)
{
}

InviteTransaction::~InviteTransaction()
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

void InviteTransaction::fileWhileHeld()
{
    if (forwardedRequest == nullptr && !settings.serviceLocked) {
        proxy.getRequestMap().put(*request, this);
    }
}

void InviteTransaction::unfileHeld()
{
    RequestMap& map = proxy.getRequestMap();
    if (map.get(RequestMap::getKey(*request)) == this) {
        map.remove(*request);
    }
}

void InviteTransaction::processRequest()
{
    Call* current = liveCall();
    if (current == nullptr) {
        rejectOrphan();
        return;
    }
    fileWhileHeld();
    try {
        current->handleInvite(request.get(), !fromServer, this);
    } catch (const NotWhileReInvitingException&) {
        current->cacheTransaction(this);
        return;
    }
    // An ICE call's checks take a while before the INVITE goes on: the client hears at once.
    if (current->isUsingIce()) {
        sendTrying();
    }
}

void InviteTransaction::passOnInvite(const sipstack::SdpContents* sdp, const std::string*)
{
    if (sdp != nullptr) {
        const sipstack::SdpContents body = *sdp; // it may be the request's own
        request->setSdp(body);
    }
    cseqOffset = forwardingOffset();
    unfileHeld();
    SipProxyTransaction::processRequest();
}

void InviteTransaction::processResponse(std::unique_ptr<sipstack::SipMessage> response)
{
    if (response->statusCode() == 503 && didSendTcpDueSize()) {
        ProxyClientTransaction::processResponse(std::move(response));
        return;
    }
    setCall(getCall(*response));
    Call* current = liveCall();
    if (current == nullptr) {
        ProxyClientTransaction::processResponse(std::move(response));
        return;
    }
    if (heldResponse != nullptr) {
        current->forgetSdp(heldResponse->getSdp());
    }
    heldResponse = std::move(response);
    current->handleInviteResponse(heldResponse.get(), !fromServer);
}

void InviteTransaction::passOnResponse(const sipstack::SdpContents* sdp, const std::string*)
{
    if (heldResponse == nullptr) {
        return;
    }
    if (sdp != nullptr) {
        const sipstack::SdpContents body = *sdp;
        heldResponse->setSdp(body);
    }
    const int status = heldResponse->statusCode();
    ProxyClientTransaction::processResponse(std::move(heldResponse));
    // An accepted INVITE waits for its ACK; a failure ends it here.
    done = status > 299;
    if (status > 299) {
        if (Call* current = liveCall()) {
            current->forgetInviteHandler(this);
        }
    }
}

void InviteTransaction::sendOwnResponse(sipstack::SipMessage& response)
{
    answered = answered || response.statusCode() >= 200;
    sendResponse(response);
}

void InviteTransaction::reject(int code, const std::string& text)
{
    answered = answered || code >= 200;
    SipProxyTransaction::reject(code, text);
}

void InviteTransaction::ack(std::unique_ptr<sipstack::SipMessage> ackMessage)
{
    Call* current = liveCall();
    if (current != nullptr && getCall(*ackMessage) == current) {
        current->handleAck(ackMessage.get(), !fromServer);
    }
    SipProxyTransaction::ack(std::move(ackMessage));
}

void InviteTransaction::cancel(std::unique_ptr<sipstack::SipMessage> cancelMessage)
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
        // Nothing went upstream to cancel; the CANCEL itself is still answered.
        const std::unique_ptr<sipstack::SipMessage> ok =
            SipUtils::makeResponse(*cancelMessage, 200, settings.productName);
        sendResponse(*ok);
        return;
    }
    SipProxyTransaction::cancel(std::move(cancelMessage));
}

// The INVITE never left: the CANCEL ends it here and goes no further.
void InviteTransaction::answerCachedCancel(const sipstack::SipMessage& cancelMessage)
{
    VDC_TRACE(TGroup::SIP, TLevel::MAIN, "cancel", logId,
              "Cancelling a held request, accepting without passing on CANCEL.");
    const std::unique_ptr<sipstack::SipMessage> ok = SipUtils::makeResponse(cancelMessage, 200, settings.productName);
    sendResponse(*ok);
    const std::unique_ptr<sipstack::SipMessage> terminated = makeAnswer(487);
    sendResponse(*terminated);
    done = true;
}

void InviteTransaction::sendCancel()
{
    if (forwardedRequest == nullptr) {
        VDC_TRACE(TGroup::SIP, TLevel::WARNING, "sendCancel", logId,
                  "Can't send Cancel: Has no cloned (forwarded) request!");
        return;
    }
    // The CANCEL goes where its INVITE went: a client's to the server, a server's to the client.
    OwnRequestTransaction::send(sipstack::Helper::makeCancel(*forwardedRequest), proxy, settings, fromServer, nullptr);
}

bool InviteTransaction::removeFromRequestMap()
{
    if (forwardedRequest == nullptr) {
        return false;
    }
    proxy.getRequestMap().remove(this);
    handedToCall = true;
    return true;
}
