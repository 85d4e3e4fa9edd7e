/*
 * Joins the call side and the tunnel leg of a transaction, and answers requests whose call is
 * gone.
 */
#include "sip/call/TunnelCallTransaction.h"

#include "sip/CProxy.h"
#include "sip/RequestMap.h"
#include "sip/SipUtils.h"
#include "sipstack/SipMessage.h"

TunnelCallTransaction::TunnelCallTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy,
                                             ProxySettings settings, RegistrationTable* table, bool fromServer,
                                             Call* call, const char* className)
    : CallTransaction(table, fromServer, call),
      TunnelProxyTransaction(std::move(request), proxy, std::move(settings), table, fromServer),
      className(className)
{
}

std::string TunnelCallTransaction::toString() const
{
    return className + SipUtils::brief(*request);
}

bool TunnelCallTransaction::isFiled() const
{
    return proxy.getRequestMap().holds(*this);
}

void TunnelCallTransaction::rejectOrphan()
{
    // The qualified call uses the base's reject directly, and done then makes isFinished report
    // the end.
    SipProxyTransaction::reject(481, std::string());
    done = true;
}
