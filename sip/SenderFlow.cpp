/*
 * Reads a request's sender from its topmost Via, preferring what was seen on arrival over what the
 * sender wrote.
 */
#include "sip/SenderFlow.h"

#include "sipstack/SipMessage.h"
#include "sipstack/Via.h"

#include <cstdlib>

SenderFlow SenderFlow::of(const sipstack::SipMessage& request)
{
    if (!request.hasVia()) {
        return {};
    }
    const sipstack::Via top = request.topVia();
    const std::string received = top.param("received");
    const std::string rport = top.param("rport");
    SenderFlow flow;
    flow.host = received.empty() ? top.sentHost() : received;
    // Chosen apart from the host: sent-by port 5060 with rport=40001 gives 40001.
    flow.port = rport.empty() ? top.sentPort() : std::atoi(rport.c_str());
    return flow;
}

std::string SenderFlow::toString() const
{
    return host + ":" + std::to_string(port);
}
