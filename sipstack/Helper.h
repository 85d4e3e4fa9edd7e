#pragma once

#include "sipstack/MethodTypes.h"
#include "sipstack/NameAddr.h"
#include "sipstack/SipMessage.h"

#include <memory>
#include <string>

namespace sipstack {

// Builders of the messages a SIP element makes itself (RFC 3261 8.1.1, 8.2.6, 9.1, 17.1.1.3).
class Helper {
public:
    // A response to the request: every Via in order, From, To, Call-ID, CSeq; a To tag of our own
    // for codes above 100 when the request's To has none; Record-Route for 101 to 299; the
    // Timestamp for 100; Content-Length 0. An empty reason takes the standard phrase.
    static std::unique_ptr<SipMessage> makeResponse(const SipMessage& request, int code,
                                                    const std::string& reason = {});
    // The CANCEL of an INVITE: Request-URI, Call-ID, From, To and CSeq number of the INVITE with
    // method CANCEL, only its top Via, its Route entries and Max-Forwards 70.
    static std::unique_ptr<SipMessage> makeCancel(const SipMessage& invite);
    // The ACK of a final failure response: Request-URI, top Via, From, Call-ID and Route entries
    // of the request, the response's To, the request's CSeq number with method ACK.
    static std::unique_ptr<SipMessage> makeFailureAck(const SipMessage& request, const SipMessage& response);
    // A new request to the target: To the target, From with a fresh tag, a fresh Call-ID, CSeq 1,
    // the Contact, Max-Forwards 70 and a new Via with a fresh branch.
    static std::unique_ptr<SipMessage> makeRequest(const NameAddr& target, const NameAddr& from,
                                                   const NameAddr& contact, MethodTypes method);

    // The standard reason phrase of a status code.
    static std::string reasonPhrase(int code);

private:
    static std::unique_ptr<SipMessage> makeHopRequest(MethodTypes method, const SipMessage& request,
                                                      const NameAddr& to);
};

} // namespace sipstack
