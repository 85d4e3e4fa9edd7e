/*
 * Forwards an INFO after telling its call, which may refuse it for the moment by throwing. A
 * refused INFO is cached by the call, and reprocess() later runs processRequest() again from the
 * start.
 */
#include "sip/call/InfoTransaction.h"

#include "sip/call/Call.h"
#include "sip/call/NotWhileReInvitingException.h"
#include "sipstack/SipMessage.h"

template <class Forwarding>
BasicInfoTransaction<Forwarding>::BasicInfoTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy,
                                                       ProxySettings settings, RegistrationTable* table,
                                                       bool fromServer, Call* call)
    : ForwardedCallTransaction<Forwarding>(std::move(request), proxy, std::move(settings), table, fromServer, call,
                                           CLASSNAME)
{
}

template <class Forwarding>
void BasicInfoTransaction<Forwarding>::processRequest()
{
    Call* current = this->liveCall();
    try {
        // Without a live call the INFO is still forwarded; there is just nobody to tell.
        if (current != nullptr) {
            current->handleInfo(this->request.get(), !this->fromServer);
        }
        // Read after handleInfo(), since the call counts this INFO there, and before the
        // forwarding that uses it.
        this->cseqOffset = this->forwardingOffset();
        SipProxyTransaction::processRequest();
    } catch (const NotWhileReInvitingException&) {
        current->cacheTransaction(this);
    }
}

template class BasicInfoTransaction<ProxyClientTransaction>;
template class BasicInfoTransaction<TunnelProxyTransaction>;
