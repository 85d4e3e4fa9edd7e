/*
 * Lets the call hear a BYE and its answer before each is forwarded through the tunnel.
 */
#include "sip/call/TunneledByeTransaction.h"

#include "sip/call/Call.h"
#include "sipstack/SipMessage.h"

const char* const TunneledByeTransaction::CLASSNAME = "TunneledByeTransaction";

TunneledByeTransaction::TunneledByeTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy,
                                               ProxySettings settings, RegistrationTable* table, bool fromServer,
                                               Call* call)
    : TunnelCallTransaction(std::move(request), proxy, std::move(settings), table, fromServer, call, CLASSNAME)
{
}

void TunneledByeTransaction::processRequest()
{
    // Without a live call the BYE still goes on, so the other side can end its dialog.
    if (Call* current = liveCall()) {
        current->handleBye(request.get());
    }
    // Set before forwarding, which happens in the next step.
    cseqOffset = forwardingOffset();
    SipProxyTransaction::processRequest();
}

void TunneledByeTransaction::processResponse(std::unique_ptr<sipstack::SipMessage> response)
{
    // The call is looked up afresh from the response, then told while the response is still owned
    // here.
    setCall(getCall(*response));
    if (Call* current = liveCall()) {
        current->handleByeResponse(response.get());
    }
    TunnelProxyTransaction::processResponse(std::move(response));
}
