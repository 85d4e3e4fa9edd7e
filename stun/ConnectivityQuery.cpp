/*
 * Passes UDP-connectivity results on to one listener, dropping repeats, while a time-out goes back
 * to the client to handle.
 */
#include "stun/ConnectivityQuery.h"

#include "stun/ConnectivityListener.h"
#include "stun/StunClient.h"

ConnectivityQuery::ConnectivityQuery(StunClient& client, ConnectivityListener* listener, bool keep,
                                     unsigned long serial)
    : DiscoveryQuery(client, listener, keep, serial, "ConnectivityQuery")
{
}

void ConnectivityQuery::onResult(bool udpWorks)
{
    cancelTimeout();
    const Reported now = udpWorks ? YES : NO;
    if (now == lastReported_)
        return;
    // Stored before the call, because the listener may destroy this query inside it.
    lastReported_ = now;
    listener_->onConnectivityResult(udpWorks);
}

void ConnectivityQuery::onTimeout(const void*)
{
    client_.queryTimedOut(*this);
}
