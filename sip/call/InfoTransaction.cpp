#include "sip/call/InfoTransaction.h"

#include "sip/CProxy.h"
#include "sip/SipUtils.h"
#include "sip/call/Call.h"
#include "sip/call/NotWhileReInvitingException.h"
#include "sipstack/SipMessage.h"

const char* const InfoTransaction::CLASSNAME = "InfoTransaction";

InfoTransaction::InfoTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, ProxySettings settings,
                                 RegistrationTable* table, bool fromServer, Call* call)
    : CallTransaction(table, fromServer, call),
      ProxyClientTransaction(std::move(request), proxy, std::move(settings), table)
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

bool InfoTransaction::isFiled() const
{
    return proxy.getRequestMap().holds(*this);
}

void InfoTransaction::rejectOrphan()
{
    SipProxyTransaction::reject(481, std::string());
    done = true;
}

std::string InfoTransaction::toString() const
{
    return CLASSNAME + SipUtils::brief(*request);
}
