#pragma once

#include "stun/UdpNatType.h"
#include "stun/stun.h"

#include <string>

// What the discovery states do their work through: the client that owns the socket, the
// outstanding request, the server list and the results.
class StunDiscoveryStateOwner {
public:
    virtual ~StunDiscoveryStateOwner() = default;

    // Opens the socket on first use; false when there is none to open.
    virtual bool init() = 0;
    // Replaces the outstanding request by a new Binding Request and sends it.
    virtual void sendBindingRequest(bool changeIp, bool changePort, const ourstun::StunAddress4& destination) = 0;
    // Sends the outstanding request again and waits interval milliseconds for its answer.
    virtual void retransmitLastRequest(int interval) = 0;
    virtual void gotNatType(UdpNatType type) = 0;
    virtual void gotPublicAddress(const ourstun::StunAddress4& address) = 0;
    virtual bool sameAsPublicAddress(const ourstun::StunAddress4& address) = 0;
    virtual ourstun::StunAddress4 getPrimaryServerAddress() = 0;
    // The socket's own address and port: no NAT in between.
    virtual bool isLocalAddress(const ourstun::StunAddress4& address) = 0;
    virtual void storeChangedAddress(const ourstun::StunAddress4& address) = 0;
    virtual ourstun::StunAddress4 getChangedServerAddress() = 0;
    virtual void stopRetransmitTimer() = 0;
    virtual bool hasMoreServers() = 0;
    // Makes the next usable entry the primary server; false when it is not usable.
    virtual bool useNextServer() = 0;
    // Empty in the new STUN mode.
    virtual std::string getUserName() = 0;
    virtual void notifyUdpConnectivity(bool udpWorks) = 0;
    virtual void updateRoundTripTime() = 0;
    // Asks the STUN manager to redo discovery in the old STUN mode.
    virtual void requestOldStunMode() = 0;
    // What tells this owner's trace lines from another's.
    virtual const std::string& logId() const = 0;
};
