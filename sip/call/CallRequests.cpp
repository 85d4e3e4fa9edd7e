// The call's own requests inside the dialog, the transactions of the requests it receives, and
// the responses and ACKs it makes itself.
#include "sip/call/Call.h"

#include "sip/CProxy.h"
#include "sip/OwnBranch.h"
#include "sip/RequestFailedException.h"
#include "sip/SipUtils.h"
#include "sip/call/ByeTransaction.h"
#include "sip/call/CallEnvironment.h"
#include "sip/call/CallState.h"
#include "sip/call/CallTransaction.h"
#include "sip/call/InfoTransaction.h"
#include "sip/call/InviteHandler.h"
#include "sip/call/InviteTransaction.h"
#include "sip/call/OwnRequestTransaction.h"
#include "sipstack/Helper.h"
#include "sipstack/SdpContents.h"
#include "sipstack/SipMessage.h"
#include "sipstack/SipStack.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

#include <sstream>

std::unique_ptr<SipProxyTransaction> Call::getRequestHandler(std::unique_ptr<sipstack::SipMessage>& request,
                                                             CProxy& owner, const ProxySettings& settings,
                                                             RegistrationTable* table, bool fromServer)
{
    // Each case hands ownership of the request to the new transaction, so the caller's pointer is
    // empty afterwards. The default case throws before any move, so the caller still holds the
    // request it has to answer with 500.
    switch (request->method()) {
    case sipstack::INVITE:
        return std::make_unique<InviteTransaction>(std::move(request), owner, settings, table, fromServer, this);
    case sipstack::BYE:
        return std::make_unique<ByeTransaction>(std::move(request), owner, settings, table, fromServer, this);
    case sipstack::INFO:
        return std::make_unique<InfoTransaction>(std::move(request), owner, settings, table, fromServer, this);
    default:
        throw RequestFailedException(500, "Not supporting call-requests for " + SipUtils::brief(*request));
    }
}

void Call::noteClientSource(std::string address, bool fromStranger)
{
    // While a call is running, a later request may update the address but not the stranger mark,
    // which stays as it was when the call began.
    if (startsWithNextInvite()) {
        byStranger = fromStranger;
    }
    clientSource = std::move(address);
}

bool Call::startsWithNextInvite() const
{
    return state == CallState::Idle || state == CallState::Ending;
}

// The Via is the proxy's own: it answers for the request, and only towards the service does it
// ask for the answer at the port it came from.
std::unique_ptr<sipstack::SipMessage> Call::createRequest(bool towardsCaller, sipstack::MethodTypes method)
{
    // The other party goes into From, so the request looks to its receiver as if the far end of
    // the dialog had sent it.
    const sipstack::NameAddr& target = towardsCaller ? callerAddr : calleeAddr;
    const sipstack::NameAddr& other = towardsCaller ? calleeAddr : callerAddr;
    const std::vector<sipstack::NameAddr>& route = towardsCaller ? callerRoute : calleeRoute;
    const sipstack::Uri& own = proxy->getOwnUri();
    std::unique_ptr<sipstack::SipMessage> request =
        sipstack::Helper::makeRequest(target, other, sipstack::NameAddr(own), method);
    request->setFrom(other);

    sipstack::Via via;
    // The branch is derived from the transaction id that makeRequest gave the request, so this
    // must follow its creation.
    via.setBranchTransactionId(OwnBranch::transactionIdFor(request->getTransactionId()));
    via.setSentHost(own.host());
    via.setSentPort(own.port());
    via.setTransport("UDP");
    // The two flags are equal exactly when the request goes to the local client: towards the
    // caller when the local user called, towards the callee when not.
    if (towardsCaller == localUserIsCaller) {
        via.removeParam("rport");
    }
    request->setTopVia(via);
    request->setCallId(callIdentifier);

    // The number continues from the last one seen from the party this request speaks for. With
    // lastCalledCseq at 7 and no addition yet, the first request towards the caller gets 8 and the
    // next 9. The addition is kept per direction, because each side of a dialog counts on its own.
    const unsigned sequence =
        towardsCaller ? ++cseqAdditionToCaller + lastCalledCseq : ++cseqAdditionToCallee + lastCallerCseq;
    request->setCSeqSequence(sequence);

    // The last route entry becomes the request URI and those before it become the Route headers:
    // from A, B, C the request goes to C by way of A and B. With an empty route the URI set by
    // makeRequest stays.
    if (!route.empty()) {
        request->setRequestUri(route.back().uri());
        request->setRoutes(std::vector<sipstack::NameAddr>(route.begin(), route.end() - 1));
    }
    return request;
}

void Call::sendBye(bool towardsCaller)
{
    sendOwnRequest(createRequest(towardsCaller, sipstack::BYE), towardsCaller == localUserIsCaller);
}

void Call::sendOwnRequest(std::unique_ptr<sipstack::SipMessage> request, bool towardsClient)
{
    OwnRequestTransaction::send(std::move(request), *proxy, proxy->readSettings(), towardsClient, this);
}

void Call::reallySendReInvite()
{
    // On the local client's behalf, towards the far side, whichever of the two called.
    const bool localCaller = isLocalUserCaller();
    std::unique_ptr<sipstack::SipMessage> request = createRequest(!localCaller, sipstack::INVITE);
    // needsRelay reads this flag, so from here on the call's media is judged as for an INVITE that
    // the client sent itself.
    setLastInviteFromClient(true);
    const std::vector<sipstack::NameAddr>& clientRoute = localCaller ? callerRoute : calleeRoute;
    if (!clientRoute.empty()) {
        std::vector<sipstack::NameAddr> contacts = request->contacts();
        if (!contacts.empty()) {
            contacts.front().setUri((localCaller ? clientRoute.front() : clientRoute.back()).uri());
            request->setContacts(contacts);
        }
    }
    // The proxy's own address goes in front of the Record-Route entries, marked as a loose router,
    // so that later requests of the dialog keep passing through it.
    sipstack::Uri recordRoute = proxy->getOwnUri();
    recordRoute.setParam("lr");
    std::vector<sipstack::NameAddr> recordRoutes = request->recordRoutes();
    recordRoutes.insert(recordRoutes.begin(), sipstack::NameAddr(recordRoute));
    request->setRecordRoutes(recordRoutes);
    // With no client SDP stored, the INVITE goes out without an offer set here.
    if (clientSdp != nullptr) {
        replaceAddressesToRemote(*clientSdp);
        std::ostringstream text;
        text << *clientSdp;
        VDC_TRACE(TGroup::SIP, TLevel::INFO, "reallySendReInvite", callIdentifier,
                  "Sending re-invite for ICE with SDP: " + text.str());
        request->setSdp(*clientSdp);
    }
    sendOwnRequest(std::move(request), false);
}

// The 183 keeps every Via of the INVITE: it must find its way back to the INVITE's sender.
void Call::sendEarlyMediaResponse()
{
    // Only a held INVITE can be answered with a 183; without a handler nothing is sent.
    if (inviteHandler == nullptr) {
        return;
    }
    std::unique_ptr<sipstack::SipMessage> response =
        sipstack::Helper::makeResponse(inviteHandler->getHeldInvite(), 183);
    if (lastSdp != nullptr) {
        // The addresses are rewritten in a copy, so lastSdp keeps those it was stored with.
        sipstack::SdpContents body = *lastSdp;
        replaceAddressesToRemote(body);
        response->setSdp(body);
    }
    response->addToken(sipstack::TokenHeader::Allow, "UPDATE");
    inviteHandler->sendOwnResponse(*response);
}

// A 2xx to the proxy's own INVITE is acknowledged end to end by a new request; a failure was
// acknowledged already by the stack's client transaction.
void Call::sendAck(CallTransaction* transaction, const sipstack::SipMessage& response)
{
    const sipstack::SipMessage* invite = transaction->getOriginalRequest();
    // Provisional answers (1xx) take no ACK.
    if (invite == nullptr || response.statusCode() < 200) {
        return;
    }
    if (response.statusCode() > 299) {
        VDC_TRACE(TGroup::SIP, TLevel::DEBUG, "sendAck", callIdentifier,
                  "Failure to my own request acknowledged by the stack: " + SipUtils::brief(response));
        return;
    }
    // The ACK follows the INVITE's direction: one that travelled from the service's side was sent
    // to the local client, and so is its ACK.
    sendAckFor2xx(*invite, response, transaction->isFromServer());
}

void Call::sendAckFor2xx(const sipstack::SipMessage& invite, const sipstack::SipMessage& response, bool towardsClient)
{
    const sipstack::Uri& own = proxy->getOwnUri();
    // To comes from the response, because it carries the tag that the answering side added; From,
    // Call-ID, sequence number, URI and routes come from the INVITE. The ACK must repeat the
    // INVITE's sequence number, but is a transaction of its own and so gets a new branch below.
    std::unique_ptr<sipstack::SipMessage> ack =
        sipstack::Helper::makeRequest(response.to(), invite.from(), sipstack::NameAddr(own), sipstack::ACK);
    ack->setFrom(invite.from());
    ack->setCallId(invite.callId());
    ack->setCSeqSequence(invite.cseqSequence());
    ack->setRequestUri(invite.requestUri());
    ack->setRoutes(invite.routes());
    sipstack::Via via = ack->topVia();
    via.setBranchTransactionId(OwnBranch::transactionIdFor(ack->getTransactionId()));
    via.setSentHost(own.host());
    via.setSentPort(own.port());
    if (towardsClient) {
        via.removeParam("rport");
    }
    ack->setTopVia(via);
    VDC_TRACE(TGroup::SIP, TLevel::INFO, "sendAck", callIdentifier, "Acknowledging " + SipUtils::brief(response));
    sendOwnAck(*ack, towardsClient);
    // The ACK is kept with its direction, after sending, so that acknowledgeAgain can repeat it
    // when the same 2xx arrives once more.
    lastOwnAck = std::move(ack);
    lastOwnAckTowardsClient = towardsClient;
}

bool Call::acknowledgeAgain(const sipstack::SipMessage& response)
{
    // The response must be a 2xx to an INVITE with the kept ACK's sequence number and both its
    // dialog tags. A 200 to INVITE 8 from another branch of a fork has a different To tag, so it
    // returns false and gets no copy of this ACK.
    if (lastOwnAck == nullptr || response.statusCode() < 200 || response.statusCode() > 299 ||
        response.cseqMethod() != sipstack::INVITE || response.cseqSequence() != lastOwnAck->cseqSequence() ||
        response.to().param("tag") != lastOwnAck->to().param("tag") ||
        response.from().param("tag") != lastOwnAck->from().param("tag")) {
        return false;
    }
    VDC_TRACE(TGroup::SIP, TLevel::INFO, "sendAck", callIdentifier,
              "Acknowledging a repeated " + SipUtils::brief(response));
    // The stored ACK goes out unchanged, with the same branch, as a repetition and not a new
    // request.
    sendOwnAck(*lastOwnAck, lastOwnAckTowardsClient);
    return true;
}

void Call::sendOwnAck(const sipstack::SipMessage& ack, bool towardsClient)
{
    const sipstack::Uri target = OwnRequestTransaction::targetOf(ack, towardsClient, proxy->getServerUri());
    // Without a stack the ACK is dropped silently; the callers do not learn of it.
    if (sipstack::SipStack* stack = proxy->getStack()) {
        stack->sendTo(ack, target);
    }
}
