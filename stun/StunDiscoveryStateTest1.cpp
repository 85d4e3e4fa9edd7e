/*
 * Runs Test I: resends or moves on to the next server until one answers, then uses the mapped
 * address to choose between the NAT form and the open form of Test II. Both forms wait for the
 * same request; only the reading of its outcome differs. When the servers stay silent, the user
 * name decides between UdpBlocked and another try in the old mode.
 */
#include "stun/StunDiscoveryStateTest1.h"

#include "stun/StunDiscoveryStateIdle.h"
#include "stun/StunDiscoveryStateTest2.h"
#include "stun/StunDiscoveryStateTest2Open.h"
#include "util/TraceFunctor.h"

namespace {
const char* const CLASSNAME = "StunDiscovery-Test1";
}

const StunDiscoveryState& StunDiscoveryStateTest1::timeout(StunDiscoveryStateOwner& owner, unsigned timeouts) const
{
    // The order matters: resends to the current server are used up first, at counts 0 to 4, and
    // from 5 on the next server is tried.
    if (retransmitWithin(owner, timeouts, maxTimeouts) || tryNextServer(owner))
        return *this;
    // Old-mode servers ignore requests without the old-mode user name: in the new mode a silent
    // list is asked again in the old one before UDP counts as blocked.
    if (!owner.getUserName().empty())
        return report(owner, UdpBlocked);
    owner.stopRetransmitTimer();
    owner.requestOldStunMode();
    return Idle;
}

const StunDiscoveryState& StunDiscoveryStateTest1::response(StunDiscoveryStateOwner& owner, ourstun::StunMessage* msg,
                                                            unsigned timeouts) const
{
    acceptResponse(owner, timeouts);
    if (msg->hasChangedAddress)
        owner.storeChangedAddress(msg->changedAddress.address);
    if (!msg->hasMappedAddress)
        return report(owner, UdpBlocked);
    const ourstun::StunAddress4 mapped = msg->mappedAddress.address;
    owner.gotPublicAddress(mapped);
    owner.sendBindingRequest(true, true, owner.getPrimaryServerAddress());
    if (owner.isLocalAddress(mapped))
        return Test2Open;
    return Test2;
}

const StunDiscoveryState& StunDiscoveryStateTest1::socketError(StunDiscoveryStateOwner& owner, std::string& text) const
{
    VDC_TRACE(TGroup::STUN, TLevel::WARNING, "socketError", owner.logId(),
              socketErrorText(text, "server's unreachable."));
    return report(owner, UdpBlocked);
}

const StunDiscoveryState& StunDiscoveryStateTest1::errorSending(StunDiscoveryStateOwner& owner, QoxIcmpError,
                                                                std::string& text) const
{
    // A failed send is not repeated to the same server; the next one gets its turn at once.
    if (tryNextServer(owner))
        return *this;
    VDC_TRACE(TGroup::STUN, TLevel::WARNING, "errorSending", owner.logId(), sendErrorText(text) + ", ->UdpBlocked NAT");
    return report(owner, UdpBlocked);
}

bool StunDiscoveryStateTest1::tryNextServer(StunDiscoveryStateOwner& owner) const
{
    // useNextServer changes the primary server, so the address for the request is read only after
    // it.
    if (!owner.hasMoreServers() || !owner.useNextServer())
        return false;
    owner.stopRetransmitTimer();
    owner.sendBindingRequest(false, false, owner.getPrimaryServerAddress());
    return true;
}
