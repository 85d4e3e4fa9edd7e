#include "sip/call/ByeTransaction.h"

#include "sip/call/Call.h"
#include "sipstack/SipMessage.h"

const char* const ByeTransaction::CLASSNAME = "ByeTransaction";

ByeTransaction::ByeTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings,
                               RegistrationTable* table, bool fromServer, Call* call)
    : CallClientTransaction(std::move(request), proxy, std::move(settings), table, fromServer, call, CLASSNAME)
{
}

void ByeTransaction::processRequest()
{
    if (Call* current = liveCall()) {
        current->handleBye(request.get());
    }
    cseqOffset = forwardingOffset();
    SipProxyTransaction::processRequest();
}

void ByeTransaction::processResponse(std::unique_ptr<sipstack::SipMessage> response)
{
    setCall(getCall(*response));
    if (Call* current = liveCall()) {
        current->handleByeResponse(response.get());
    }
    ProxyClientTransaction::processResponse(std::move(response));
}
