/*
 * Lets the call act on a BYE, and later on its response, before either one is forwarded, and skips
 * the call when none is live.
 */
#include "sip/call/ByeTransaction.h"

#include "sip/call/Call.h"
#include "sipstack/SipMessage.h"

template <class Forwarding>
BasicByeTransaction<Forwarding>::BasicByeTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy,
                                                     ProxySettings settings, RegistrationTable* table, bool fromServer,
                                                     Call* call)
    : ForwardedCallTransaction<Forwarding>(std::move(request), proxy, std::move(settings), table, fromServer, call,
                                           CLASSNAME)
{
}

template <class Forwarding>
void BasicByeTransaction<Forwarding>::processRequest()
{
    if (Call* current = this->liveCall()) {
        current->handleBye(this->request.get());
    }
    // Set between the call's handling of the BYE and the base class's processing, which forwards
    // the request.
    this->cseqOffset = this->forwardingOffset();
    SipProxyTransaction::processRequest();
}

template <class Forwarding>
void BasicByeTransaction<Forwarding>::processResponse(std::unique_ptr<sipstack::SipMessage> response)
{
    this->setCall(this->getCall(*response));
    if (Call* current = this->liveCall()) {
        // The call only borrows the response. This must precede the move below, which leaves the
        // pointer null.
        current->handleByeResponse(response.get());
    }
    Forwarding::processResponse(std::move(response));
}

// The member bodies are visible in this file alone, so another Forwarding type needs its own
// instantiation here and its extern line in the header.
template class BasicByeTransaction<ProxyClientTransaction>;
template class BasicByeTransaction<TunnelProxyTransaction>;
