/*
 * Joins a call's transaction to proxy forwarding and settles requests that the call gives up. A
 * transaction with no forwarded request and no final answer yet can be abandoned: it is rejected,
 * marked done, then taken out of the proxy's request map.
 */
#include "sip/call/CallClientTransaction.h"

#include "sip/CProxy.h"
#include "sip/RequestMap.h"
#include "sip/SipUtils.h"
#include "sipstack/SipMessage.h"

CallClientTransaction::CallClientTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy,
                                             ProxySettings settings, RegistrationTable* table, bool fromServer,
                                             Call* call, const char* className)
    : CallTransaction(table, fromServer, call),
      ProxyClientTransaction(std::move(request), proxy, std::move(settings), table),
      className(className)
{
}

std::string CallClientTransaction::toString() const
{
    return className + SipUtils::brief(*request);
}

bool CallClientTransaction::isFiled() const
{
    return proxy.getRequestMap().holds(*this);
}

bool CallClientTransaction::abandonUnanswered()
{
    // Returning false leaves the transaction untouched, since a forwarded or finished request must
    // not get a second final answer.
    if (forwardedRequest != nullptr || done || answered) {
        return false;
    }
    rejectOrphan();
    proxy.getRequestMap().remove(this);
    return true;
}

void CallClientTransaction::rejectOrphan()
{
    SipProxyTransaction::reject(481, std::string());
    done = true;
}
