#include "sip/call/InfoTransaction.h"

#include "sip/call/Call.h"
#include "sip/call/NotWhileReInvitingException.h"
#include "sipstack/SipMessage.h"

const char* const InfoTransaction::CLASSNAME = "InfoTransaction";

InfoTransaction::InfoTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings,
                                 RegistrationTable* table, bool fromServer, Call* call)
    : CallClientTransaction(std::move(request), proxy, std::move(settings), table, fromServer, call, CLASSNAME)
{
}

void InfoTransaction::processRequest()
{
    Call* current = liveCall();
    try {
        if (current != nullptr) {
            current->handleInfo(request.get(), !fromServer);
        }
        cseqOffset = forwardingOffset();
        SipProxyTransaction::processRequest();
    } catch (const NotWhileReInvitingException&) {
        current->cacheTransaction(this);
    }
}
