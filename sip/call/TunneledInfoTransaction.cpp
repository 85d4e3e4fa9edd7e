/*
 * Shows an INFO to its live call before forwarding it through the base class. If that work throws
 * NotWhileReInvitingException, the call caches the transaction instead. Without a live call the
 * INFO is forwarded without being shown to one.
 */
#include "sip/call/TunneledInfoTransaction.h"

#include "sip/call/Call.h"
#include "sip/call/NotWhileReInvitingException.h"
#include "sipstack/SipMessage.h"

const char* const TunneledInfoTransaction::CLASSNAME = "TunneledInfoTransaction";

TunneledInfoTransaction::TunneledInfoTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy,
                                                 ProxySettings settings, RegistrationTable* table, bool fromServer,
                                                 Call* call)
    : TunnelCallTransaction(std::move(request), proxy, std::move(settings), table, fromServer, call, CLASSNAME)
{
}

void TunneledInfoTransaction::processRequest()
{
    Call* current = liveCall();
    try {
        if (current != nullptr) {
            current->handleInfo(request.get(), !fromServer);
        }
        // Taken after handleInfo, so an INFO held back there has no offset fixed yet.
        cseqOffset = forwardingOffset();
        SipProxyTransaction::processRequest();
    } catch (const NotWhileReInvitingException&) {
        current->cacheTransaction(this);
    }
}
