#include "stun/StunDiscoveryStateTest2.h"

#include "stun/StunDiscoveryStateIdle.h"
#include "stun/StunDiscoveryStateTest1ChangedServer.h"
#include "util/TraceFunctor.h"

namespace {
const char* const CLASSNAME = "StunDiscovery-Test2";
}

const StunDiscoveryState& StunDiscoveryStateTest2::timeout(StunDiscoveryStateOwner& owner, unsigned timeouts) const
{
    if (retransmitWithin(owner, timeouts, maxTimeouts))
        return *this;
    // Idle clears the changed address at the start of a run, so ip 0 means that Test I's answer
    // named none and there is no second server to compare with.
    if (owner.getChangedServerAddress().ip == 0)
        return report(owner, SymmetricNat);
    return testChangedServer(owner);
}

const StunDiscoveryState& StunDiscoveryStateTest2::response(StunDiscoveryStateOwner& owner, ourstun::StunMessage*,
                                                            unsigned timeouts) const
{
    acceptResponse(owner, timeouts);
    return report(owner, FullConeNat);
}

const StunDiscoveryState& StunDiscoveryStateTest2::socketError(StunDiscoveryStateOwner& owner, std::string& text) const
{
    VDC_TRACE(TGroup::STUN, TLevel::WARNING, "socketError", owner.logId(),
              socketErrorText(text, "server 2's unreachable."));
    return report(owner, UdpBlocked);
}

const StunDiscoveryState& StunDiscoveryStateTest2::errorSending(StunDiscoveryStateOwner& owner, QoxIcmpError,
                                                                std::string& text) const
{
    VDC_TRACE(TGroup::STUN, TLevel::WARNING, "errorSending", owner.logId(),
              sendErrorText(text) + ", ->redoing test1 to changed address ");
    return testChangedServer(owner);
}

const StunDiscoveryState& StunDiscoveryStateTest2::testChangedServer(StunDiscoveryStateOwner& owner)
{
    // The timer still belongs to the Test II request, so it is stopped before that request is
    // replaced.
    owner.stopRetransmitTimer();
    owner.sendBindingRequest(false, false, owner.getChangedServerAddress());
    return Test1ChangedServer;
}
