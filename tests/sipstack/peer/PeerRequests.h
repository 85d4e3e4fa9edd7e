#pragma once

// Requests the test user sends as a UA would: new ones towards a peer, and the ACK and BYE of
// a dialog its INVITE set up.

#include "sipstack/Helper.h"
#include "sipstack/SipMessage.h"

#include <memory>
#include <string>

namespace sippeer {

// sip:service@127.0.0.1:port, with ;transport=tcp when asked.
inline sipstack::Uri peerUri(int port, bool tcp = false)
{
    return sipstack::Uri("sip:service@127.0.0.1:" + std::to_string(port) + (tcp ? ";transport=tcp" : ""));
}

// The user writes its own Via, as the proxy does: the stack's address, a fresh branch.
inline void setOwnVia(sipstack::SipMessage& request, int ownPort)
{
    sipstack::Via via = request.topVia();
    via.setSentHost("127.0.0.1");
    via.setSentPort(ownPort);
    request.setTopVia(via);
}

inline std::unique_ptr<sipstack::SipMessage> newRequest(sipstack::MethodTypes method, const sipstack::Uri& target,
                                                        int ownPort)
{
    std::unique_ptr<sipstack::SipMessage> request =
        sipstack::Helper::makeRequest(sipstack::NameAddr(target), sipstack::NameAddr("<sip:tu@127.0.0.1>"),
                                      sipstack::NameAddr("<sip:tu@127.0.0.1:" + std::to_string(ownPort) + ">"), method);
    setOwnVia(*request, ownPort);
    return request;
}

// A request inside the dialog the INVITE and its 2xx set up: to the 2xx's Contact, with the To
// tag of the answer and a Via of its own.
inline std::unique_ptr<sipstack::SipMessage> dialogRequest(sipstack::MethodTypes method,
                                                           const sipstack::SipMessage& invite,
                                                           const sipstack::SipMessage& answer, unsigned long sequence)
{
    const std::vector<sipstack::NameAddr> contacts = answer.contacts();
    std::unique_ptr<sipstack::SipMessage> request =
        sipstack::Helper::makeRequest(answer.to(), invite.from(), invite.contacts().front(), method);
    if (!contacts.empty())
        request->setRequestUri(contacts.front().uri());
    request->setFrom(invite.from());
    request->setTo(answer.to());
    request->setCallId(invite.callId());
    request->setCSeqSequence(sequence);
    setOwnVia(*request, invite.topVia().sentPort());
    return request;
}

} // namespace sippeer
