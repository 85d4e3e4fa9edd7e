/*
 * Checks the mapped address reported by the server's other address against the one from Test I. A
 * NAT that keeps one mapping for both destinations goes on to Test III; a different mapping, none
 * at all, silence or an error ends the run with SymmetricNat.
 */
#include "stun/StunDiscoveryStateTest1ChangedServer.h"

#include "stun/StunDiscoveryStateIdle.h"
#include "stun/StunDiscoveryStateTest3.h"
#include "util/TraceFunctor.h"

namespace {
const char* const CLASSNAME = "StunDiscovery-Test1ChangedServer";
}

const StunDiscoveryState& StunDiscoveryStateTest1ChangedServer::timeout(StunDiscoveryStateOwner& owner,
                                                                        unsigned timeouts) const
{
    // With limit 3, counts 0, 1 and 2 resend with waits of 100, 200 and 400 ms; a count of 3 ends
    // the test.
    if (retransmitWithin(owner, timeouts, maxTimeoutsChangedServer))
        return *this;
    return report(owner, SymmetricNat);
}

const StunDiscoveryState& StunDiscoveryStateTest1ChangedServer::response(StunDiscoveryStateOwner& owner,
                                                                         ourstun::StunMessage* msg,
                                                                         unsigned timeouts) const
{
    acceptResponse(owner, timeouts);
    if (!msg->hasMappedAddress) {
        VDC_TRACE(TGroup::STUN, TLevel::WARNING, "response", owner.logId(), "Funny, resp without mapped-adr?");
        return report(owner, SymmetricNat);
    }
    if (!owner.sameAsPublicAddress(msg->mappedAddress.address))
        return report(owner, SymmetricNat);
    // Goes back to the primary server and asks for an answer from its other port only: the NAT has
    // already seen traffic to that IP address, so just the port is put to the test.
    owner.sendBindingRequest(false, true, owner.getPrimaryServerAddress());
    return Test3;
}

const StunDiscoveryState& StunDiscoveryStateTest1ChangedServer::socketError(StunDiscoveryStateOwner& owner,
                                                                            std::string& text) const
{
    VDC_TRACE(TGroup::STUN, TLevel::WARNING, "socketError", owner.logId(),
              socketErrorText(text, "server 2's unreachable."));
    return report(owner, SymmetricNat);
}

const StunDiscoveryState& StunDiscoveryStateTest1ChangedServer::errorSending(StunDiscoveryStateOwner& owner,
                                                                             QoxIcmpError, std::string& text) const
{
    VDC_TRACE(TGroup::STUN, TLevel::WARNING, "errorSending", owner.logId(), sendErrorText(text));
    return report(owner, SymmetricNat);
}
