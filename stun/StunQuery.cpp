/*
 * Hands a NAT type to one listener and leaves an expired wait to the client.
 */
#include "stun/StunQuery.h"

#include "stun/StunClient.h"
#include "stun/StunResultListener.h"

StunQuery::StunQuery(StunClient& client, StunResultListener* listener, bool keep, unsigned long serial)
    : DiscoveryQuery(client, listener, keep, serial, "StunQuery")
{
}

void StunQuery::onResult(UdpNatType type)
{
    // Comes first because the query may be gone after the listener call.
    cancelTimeout();
    listener_->stunResultObtained(type);
}

void StunQuery::onTimeout(const void*)
{
    client_.queryTimedOut(*this);
}
