/*
 * Starts a discovery run: opens the socket through the owner, picks the primary server, sends the
 * first Binding Request and hands over to Test I. If the socket or a server is lacking, the run
 * ends at once with Unknown.
 */
#include "stun/StunDiscoveryStateIdle.h"

#include "stun/StunDiscoveryStateTest1.h"
#include "util/TraceFunctor.h"

namespace {
const char* const CLASSNAME = "StunDiscovery-Idle";
}

const StunDiscoveryState& StunDiscoveryStateIdle::discover(StunDiscoveryStateOwner& owner) const
{
    if (!owner.init()) {
        VDC_TRACE(TGroup::STUN, TLevel::SEVERE, "discover", owner.logId(), "Failed binding to local port!!");
        return report(owner, Unknown);
    }
    const ourstun::StunAddress4 server = owner.getPrimaryServerAddress();
    // An ip of 0 stands for no server; nothing has been sent at this point.
    if (server.ip == 0) {
        VDC_TRACE(TGroup::STUN, TLevel::INFO, "discover", owner.logId(),
                  "Have no STUN servers to try, holding STUN detection.");
        return report(owner, Unknown);
    }
    // A run takes the alternate address only from its own Test I answer.
    owner.storeChangedAddress(ourstun::StunAddress4{});
    owner.sendBindingRequest(false, false, server);
    return Test1;
}

// Only traced: with no test running there is no result to report.
const StunDiscoveryState& StunDiscoveryStateIdle::socketError(StunDiscoveryStateOwner& owner, std::string& text) const
{
    VDC_TRACE(TGroup::STUN, TLevel::WARNING, "socketError", owner.logId(),
              std::string("Ignoring socket-error in ") + name() + ": " + text);
    return *this;
}
