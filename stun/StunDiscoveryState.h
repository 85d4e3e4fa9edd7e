#pragma once

#include "net/UdpListener.h"
#include "stun/StunDiscoveryStateOwner.h"
#include "stun/UdpNatType.h"
#include "stun/stun.h"

#include <string>

class StunDiscoveryStateIdle;
class StunDiscoveryStateTest1;
class StunDiscoveryStateTest2;
class StunDiscoveryStateTest2Open;
class StunDiscoveryStateTest1ChangedServer;
class StunDiscoveryStateTest3;

// One step of the classic NAT test sequence. The states hold nothing but their name: every
// handler works through the owner and answers the state to go to, so one set of singletons
// serves every client.
class StunDiscoveryState {
public:
    // The states' numbers, for the owner's table of allowed moves.
    enum Id { IDLE, TEST1, TEST2, TEST2_OPEN, TEST1_CHANGED_SERVER, TEST3 };

    // Retransmission intervals in ms, indexed by the number of time-outs so far.
    static constexpr int timeoutValues[] = {100, 200, 400, 800, 1600, 1600};
    static constexpr unsigned maxTimeouts = 5;
    // Test I towards the changed server gives up sooner.
    static constexpr unsigned maxTimeoutsChangedServer = 3;

    static const StunDiscoveryStateIdle Idle;
    static const StunDiscoveryStateTest1 Test1;
    static const StunDiscoveryStateTest2 Test2;
    static const StunDiscoveryStateTest2Open Test2Open;
    static const StunDiscoveryStateTest1ChangedServer Test1ChangedServer;
    static const StunDiscoveryStateTest3 Test3;

    static const StunDiscoveryState& of(Id id);

    constexpr StunDiscoveryState(Id id, const char* name) : id_(id), name_(name) {}
    virtual ~StunDiscoveryState() = default;
    StunDiscoveryState(const StunDiscoveryState&) = delete;
    StunDiscoveryState& operator=(const StunDiscoveryState&) = delete;

    Id id() const { return id_; }
    const char* name() const { return name_; }

    // Outside a run every event but discover is ignored.
    virtual const StunDiscoveryState& discover(StunDiscoveryStateOwner& owner) const;
    virtual const StunDiscoveryState& timeout(StunDiscoveryStateOwner& owner, unsigned timeouts) const;
    virtual const StunDiscoveryState& response(StunDiscoveryStateOwner& owner, ourstun::StunMessage* msg,
                                               unsigned timeouts) const;
    virtual const StunDiscoveryState& socketError(StunDiscoveryStateOwner& owner, std::string& text) const;
    virtual const StunDiscoveryState& errorSending(StunDiscoveryStateOwner& owner, QoxIcmpError error,
                                                   std::string& text) const;

protected:
    // What every response handler does first.
    static void acceptResponse(StunDiscoveryStateOwner& owner, unsigned timeouts);
    // Ends the run with a result.
    static const StunDiscoveryState& report(StunDiscoveryStateOwner& owner, UdpNatType type);
    // Retransmits while fewer than `limit` time-outs happened; false once the test gives up.
    static bool retransmitWithin(StunDiscoveryStateOwner& owner, unsigned timeouts, unsigned limit);

    std::string socketErrorText(const std::string& text, const char* server) const;
    std::string sendErrorText(const std::string& text) const;

private:
    Id id_;
    const char* name_;
};
