#pragma once

#include "net/InetAddr.h"
#include "stun/TurnClientTransaction.h"

#include <cstdint>

// The Allocate that obtains the relay: it learns the relay and mapped addresses and the
// lifetime, and follows up to four ALTERNATE-SERVER redirects with a fresh schedule each.
class TurnClientTransactionInitialAllocate : public TurnClientTransaction {
public:
    static const int MAX_FRESH_REDIRECTS = 4;

    // oldPortFormat picks the REQUESTED-PORT form the TURN servers of the account expect.
    TurnClientTransactionInitialAllocate(TurnClientTransactionListener* listener, TurnClientSocket& socket,
                                         std::uint16_t requestedPort, bool oldPortFormat);

    // The REQUESTED-PORT value for a port (0: any).
    static std::uint32_t requestedPortValue(std::uint16_t port, bool oldPortFormat);
    // Whether the STUN manager asks for the old REQUESTED-PORT form; the new one without a manager.
    static bool managerWantsOldPortFormat();

    InetAddr relayAddress() const { return relayAddress_; }
    InetAddr mappedAddress() const { return mappedAddress_; }
    std::uint32_t lifetime() const { return lifetime_; }
    int redirectCount() const { return redirectCount_; }

protected:
    void handleServerReply(ourstun::StunMessage& msg) override;

private:
    void takeAllocation(const ourstun::StunMessage& msg);
    void followRedirect(const ourstun::StunMessage& msg);

    InetAddr relayAddress_;
    InetAddr mappedAddress_;
    std::uint32_t lifetime_ = 0;
    int redirectCount_ = 0;
};
