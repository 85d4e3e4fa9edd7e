/*
 * Builds the SIP messages an element originates: answers to a request, the CANCEL and failure ACK
 * that go with a request already sent, and new requests. Each builder starts from a blank
 * SipMessage, copies or generates the header fields and hands ownership to the caller. CANCEL and
 * ACK share makeHopRequest and differ only in the method and in whose To they carry. A message of
 * the wrong kind ends in a BaseException before anything is built.
 */
#include "sipstack/Helper.h"

#include "sipstack/BaseException.h"
#include "sipstack/OsipSupport.h"
#include "sipstack/RandomToken.h"

namespace sipstack {

namespace {

constexpr int maxForwardsOfNewRequests = 70;

// Leaves out the CSeq method on purpose: a response repeats the request's method, while CANCEL and
// ACK set their own.
void copyDialogIdentifiers(const SipMessage& request, SipMessage& message)
{
    message.setFrom(request.from());
    message.setCallId(request.callId());
    message.setCSeqSequence(request.cseqSequence());
}

} // namespace

std::unique_ptr<SipMessage> Helper::makeResponse(const SipMessage& request, int code, const std::string& reason)
{
    if (!request.isRequest()) {
        throw BaseException("cannot answer a response");
    }
    std::unique_ptr<SipMessage> response = SipMessage::newResponse(code, reason.empty() ? reasonPhrase(code) : reason);
    const std::vector<Via> vias = request.vias();
    // Pushed from the bottom up, since the last one pushed ends on top: Vias A, B, C go in as C,
    // B, A. The response travels back by the topmost Via, so a changed order would misroute it.
    for (auto via = vias.rbegin(); via != vias.rend(); ++via) {
        response->pushVia(*via);
    }
    copyDialogIdentifiers(request, *response);
    response->setCSeqMethod(request.cseqMethodName());
    NameAddr to = request.to();
    // A tag already present belongs to an existing dialog and must survive. Otherwise each call
    // draws a new random one.
    if (code > 100 && to.param("tag").empty()) {
        to.setParam("tag", RandomToken::hex(8));
    }
    response->setTo(to);
    // The other side takes the route set of a new dialog from these entries, so 180 and 200 copy
    // them, while 302 does not.
    if (code > 100 && code < 300) {
        response->setRecordRoutes(request.recordRoutes());
    }
    if (code == 100 && request.hasHeader("Timestamp")) {
        response->setHeader("Timestamp", request.headerValue("Timestamp"));
    }
    return response;
}

std::unique_ptr<SipMessage> Helper::makeCancel(const SipMessage& invite)
{
    if (!invite.isRequest()) {
        throw BaseException("cannot cancel a response");
    }
    // The INVITE's own To is used, without any tag a response may have brought.
    return makeHopRequest(CANCEL, invite, invite.to());
}

std::unique_ptr<SipMessage> Helper::makeFailureAck(const SipMessage& request, const SipMessage& response)
{
    if (!request.isRequest() || !response.isResponse()) {
        throw BaseException("an ACK needs the request and its response");
    }
    // The response's To carries the tag of the side that answered, which the request may lack.
    return makeHopRequest(ACK, request, response.to());
}

// What a CANCEL and the ACK of a failure take from the request they belong to: Request-URI,
// top Via, Routes, From, Call-ID and CSeq number; the method is their own.
std::unique_ptr<SipMessage> Helper::makeHopRequest(MethodTypes method, const SipMessage& request, const NameAddr& to)
{
    std::unique_ptr<SipMessage> message = SipMessage::newRequest(getMethodName(method), request.requestUri());
    // The same top Via means the same branch, by which the next hop matches this message to the
    // request's transaction. The lower Vias are dropped because the message starts here.
    message->pushVia(request.topVia());
    message->setMaxForwards(maxForwardsOfNewRequests);
    message->setRoutes(request.routes());
    copyDialogIdentifiers(request, *message);
    message->setTo(to);
    // Number and method are set apart: for an INVITE with CSeq 5, the CANCEL says "5 CANCEL" and
    // the ACK "5 ACK".
    message->setCSeqMethod(getMethodName(method));
    return message;
}

std::unique_ptr<SipMessage> Helper::makeRequest(const NameAddr& target, const NameAddr& from, const NameAddr& contact,
                                                MethodTypes method)
{
    const std::string methodName = getMethodName(method);
    if (methodName.empty()) {
        throw BaseException("cannot make a request of an unknown method");
    }
    std::unique_ptr<SipMessage> request = SipMessage::newRequest(methodName, target.uri());
    request->pushVia(Via());
    request->setMaxForwards(maxForwardsOfNewRequests);
    request->setTo(target);
    NameAddr tagged = from;
    tagged.setParam("tag", RandomToken::hex(8));
    request->setFrom(tagged);
    request->setCallId(RandomToken::hex(20));
    request->setCSeqSequence(1);
    request->setCSeqMethod(methodName);
    request->setContacts({contact});
    return request;
}

std::string Helper::reasonPhrase(int code)
{
    Osip::ready();
    // oSIP's own phrase comes first; a code it has none for falls back to its class, so 499 would
    // give 499 / 100 = 4, "Client Error", and 700 gives "Unknown".
    if (const char* phrase = osip_message_get_reason(code)) {
        return phrase;
    }
    switch (code / 100) {
    case 1:
        return "Provisional";
    case 2:
        return "Success";
    case 3:
        return "Redirection";
    case 4:
        return "Client Error";
    case 5:
        return "Server Error";
    case 6:
        return "Global Failure";
    default:
        return "Unknown";
    }
}

} // namespace sipstack
