/*
 * Gives call transactions that forward others' requests their shared handling of orphans and their
 * log text. The request goes to the leg, while the call side gets the table and the call. When the
 * call is gone, abandonUnanswered() decides whether the request still needs an answer, sends it
 * through rejectOrphan() and takes the transaction out of the request map.
 */
#include "sip/call/ForwardedCallTransaction.h"

#include "sip/CProxy.h"
#include "sip/RequestMap.h"
#include "sip/SipUtils.h"
#include "sipstack/SipMessage.h"

template <class Forwarding>
ForwardedCallTransaction<Forwarding>::ForwardedCallTransaction(std::unique_ptr<sipstack::SipMessage> request,
                                                               CProxy& proxy, ProxySettings settings,
                                                               RegistrationTable* table, bool fromServer, Call* call,
                                                               const char* className)
    : CallTransaction(table, fromServer, call),
      Leg(std::move(request), proxy, std::move(settings), table, fromServer),
      className(className)
{
}

template <class Forwarding>
std::string ForwardedCallTransaction<Forwarding>::toString() const
{
    return className + SipUtils::brief(*this->request);
}

template <class Forwarding>
bool ForwardedCallTransaction<Forwarding>::isFiled() const
{
    return this->proxy.getRequestMap().holds(*this);
}

template <class Forwarding>
bool ForwardedCallTransaction<Forwarding>::abandonUnanswered()
{
    // Once forwarded, the request gets its answer from the other side; finished or answered, it
    // needs none. False tells the caller that nothing was sent or removed.
    if (this->forwardedRequest != nullptr || this->done || answered) {
        return false;
    }
    rejectOrphan();
    this->proxy.getRequestMap().remove(this);
    return true;
}

template <class Forwarding>
void ForwardedCallTransaction<Forwarding>::rejectOrphan()
{
    // The qualified call bypasses a derived class's own reject(), such as the INVITE's, so
    // `answered` stays as it was and `done` alone marks the end.
    SipProxyTransaction::reject(481, std::string());
    this->done = true;
}

// The member bodies are in this file only and the header declares both instances extern, so
// another Forwarding needs its line in both places.
template class ForwardedCallTransaction<ProxyClientTransaction>;
template class ForwardedCallTransaction<TunnelProxyTransaction>;
