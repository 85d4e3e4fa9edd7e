/*
 * Holds the shared state objects, the mapping from id to object and the steps that the tests have
 * in common. An event goes to a state's handler, which acts on the owner and returns the state to
 * go to. The defaults here return the same state, so a test overrides just the events it reacts
 * to.
 */
#include "stun/StunDiscoveryState.h"

#include "stun/StunDiscoveryStateIdle.h"
#include "stun/StunDiscoveryStateTest1.h"
#include "stun/StunDiscoveryStateTest1ChangedServer.h"
#include "stun/StunDiscoveryStateTest2.h"
#include "stun/StunDiscoveryStateTest2Open.h"
#include "stun/StunDiscoveryStateTest3.h"

// Constexpr constructors with constant arguments let these be initialised before any dynamic
// initialiser runs, so other globals may use them during their own construction.
const StunDiscoveryStateIdle StunDiscoveryState::Idle;
const StunDiscoveryStateTest1 StunDiscoveryState::Test1;
const StunDiscoveryStateTest2 StunDiscoveryState::Test2;
const StunDiscoveryStateTest2Open StunDiscoveryState::Test2Open;
const StunDiscoveryStateTest1ChangedServer StunDiscoveryState::Test1ChangedServer;
const StunDiscoveryStateTest3 StunDiscoveryState::Test3;

const StunDiscoveryState& StunDiscoveryState::of(Id id)
{
    switch (id) {
    case TEST1:
        return Test1;
    case TEST2:
        return Test2;
    case TEST2_OPEN:
        return Test2Open;
    case TEST1_CHANGED_SERVER:
        return Test1ChangedServer;
    case TEST3:
        return Test3;
    case IDLE:
        break;
    }
    // IDLE leaves the switch by break, so a value outside the enum ends in Idle too.
    return Idle;
}

const StunDiscoveryState& StunDiscoveryState::discover(StunDiscoveryStateOwner&) const
{
    return *this;
}

const StunDiscoveryState& StunDiscoveryState::timeout(StunDiscoveryStateOwner&, unsigned) const
{
    return *this;
}

const StunDiscoveryState& StunDiscoveryState::response(StunDiscoveryStateOwner&, ourstun::StunMessage*, unsigned) const
{
    return *this;
}

const StunDiscoveryState& StunDiscoveryState::socketError(StunDiscoveryStateOwner&, std::string&) const
{
    return *this;
}

const StunDiscoveryState& StunDiscoveryState::errorSending(StunDiscoveryStateOwner&, QoxIcmpError, std::string&) const
{
    return *this;
}

void StunDiscoveryState::acceptResponse(StunDiscoveryStateOwner& owner, unsigned timeouts)
{
    owner.stopRetransmitTimer();
    // Only an answer to the first transmission says how long the way is.
    if (timeouts == 0)
        owner.updateRoundTripTime();
    owner.notifyUdpConnectivity(true);
}

// gotNatType runs inside the handler, before Idle reaches the caller.
const StunDiscoveryState& StunDiscoveryState::report(StunDiscoveryStateOwner& owner, UdpNatType type)
{
    owner.stopRetransmitTimer();
    owner.gotNatType(type);
    return Idle;
}

// The count picks the wait: with limit 5, a count of 1 resends with 200 ms, and a count of 5
// returns false without touching the owner. A limit must not exceed the six entries of
// timeoutValues.
bool StunDiscoveryState::retransmitWithin(StunDiscoveryStateOwner& owner, unsigned timeouts, unsigned limit)
{
    if (timeouts >= limit)
        return false;
    owner.retransmitLastRequest(timeoutValues[timeouts]);
    return true;
}

std::string StunDiscoveryState::socketErrorText(const std::string& text, const char* server) const
{
    return std::string("Socket-error in ") + name_ + ": " + text + server;
}

std::string StunDiscoveryState::sendErrorText(const std::string& text) const
{
    return std::string("Error sending request to server in ") + name_ + ": " + text;
}
