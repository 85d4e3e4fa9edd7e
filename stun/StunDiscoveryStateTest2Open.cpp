/*
 * Decides, with no NAT in between, whether datagrams from an address not yet contacted reach the
 * socket: an answer from the server's other address and port gives OpenInternet, and lasting
 * silence or an error gives SymmetricUdpFirewall. Either way the run ends here, without a further
 * test.
 */
#include "stun/StunDiscoveryStateTest2Open.h"

#include "stun/StunDiscoveryStateIdle.h"
#include "util/TraceFunctor.h"

namespace {
const char* const CLASSNAME = "StunDiscovery-Test2-Open";
}

const StunDiscoveryState& StunDiscoveryStateTest2Open::timeout(StunDiscoveryStateOwner& owner, unsigned timeouts) const
{
    // Counts 0 to 4 resend, with waits from 100 to 1600 ms; at 5 the silence counts as filtering.
    if (retransmitWithin(owner, timeouts, maxTimeouts))
        return *this;
    return report(owner, SymmetricUdpFirewall);
}

const StunDiscoveryState& StunDiscoveryStateTest2Open::response(StunDiscoveryStateOwner& owner, ourstun::StunMessage*,
                                                                unsigned timeouts) const
{
    // Arrival alone decides; the message's content is not read.
    acceptResponse(owner, timeouts);
    return report(owner, OpenInternet);
}

const StunDiscoveryState& StunDiscoveryStateTest2Open::socketError(StunDiscoveryStateOwner& owner,
                                                                   std::string& text) const
{
    VDC_TRACE(TGroup::STUN, TLevel::WARNING, "socketError", owner.logId(),
              socketErrorText(text, "server 2's unreachable."));
    return report(owner, SymmetricUdpFirewall);
}

const StunDiscoveryState& StunDiscoveryStateTest2Open::errorSending(StunDiscoveryStateOwner& owner, QoxIcmpError,
                                                                    std::string& text) const
{
    VDC_TRACE(TGroup::STUN, TLevel::WARNING, "errorSending", owner.logId(),
              sendErrorText(text) + ", ->SymmetricUdpFirewall");
    return report(owner, SymmetricUdpFirewall);
}
