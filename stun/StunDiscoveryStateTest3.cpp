/*
 * Ends the sequence by telling two kinds of NAT apart. The primary server was asked to answer from
 * its other port: if that gets through, the NAT filters by IP address only and the result is
 * RestrictedNat; if not, it filters by port as well and the result is PortRestrictedNat. Errors
 * count like silence.
 */
#include "stun/StunDiscoveryStateTest3.h"

#include "stun/StunDiscoveryStateIdle.h"
#include "util/NumberFormat.h"
#include "util/TraceFunctor.h"

namespace {
const char* const CLASSNAME = "StunDiscovery-Test3";
}

const StunDiscoveryState& StunDiscoveryStateTest3::timeout(StunDiscoveryStateOwner& owner, unsigned timeouts) const
{
    // False once the count reaches 5, so a count that goes up by one makes the trace below read
    // "Timeout # 5".
    if (retransmitWithin(owner, timeouts, maxTimeouts))
        return *this;
    VDC_TRACE(TGroup::STUN, TLevel::WARNING, "timeout", owner.logId(), "Timeout # " + n2s(timeouts) + " in " + name());
    return report(owner, PortRestrictedNat);
}

const StunDiscoveryState& StunDiscoveryStateTest3::response(StunDiscoveryStateOwner& owner, ourstun::StunMessage*,
                                                            unsigned timeouts) const
{
    acceptResponse(owner, timeouts);
    return report(owner, RestrictedNat);
}

const StunDiscoveryState& StunDiscoveryStateTest3::socketError(StunDiscoveryStateOwner& owner, std::string& text) const
{
    VDC_TRACE(TGroup::STUN, TLevel::WARNING, "socketError", owner.logId(),
              socketErrorText(text, "server 2's unreachable."));
    return report(owner, PortRestrictedNat);
}

const StunDiscoveryState& StunDiscoveryStateTest3::errorSending(StunDiscoveryStateOwner& owner, QoxIcmpError,
                                                                std::string& text) const
{
    VDC_TRACE(TGroup::STUN, TLevel::WARNING, "errorSending", owner.logId(),
              sendErrorText(text) + ", ->Port Restricted NAT");
    return report(owner, PortRestrictedNat);
}
