#pragma once

#include "net/InetAddr.h"
#include "stun/TurnClientTransactionClose.h"
#include "stun/TurnClientTransactionInitialAllocate.h"
#include "stun/TurnClientTransactionListener.h"
#include "stun/TurnClientTransactionReAllocate.h"
#include "stun/TurnClientTransactionSAD.h"
#include "stun/stun.h"
#include "util/DeferredRelease.h"
#include "util/StateMachine.h"

#include <cstdint>
#include <memory>

class TurnClientSocketListener;

// A relayed transport address on a TURN server and the protocol that keeps it: the Allocate
// with its redirects and refreshes, Send and Data indications, one Set Active Destination after
// the first media from a peer, and the closing Allocate. Only the TURN server it talks to (the
// redirect target once there is one) is believed: TURN messages and relayed datagrams from any
// other address are dropped. The subclass supplies the wire towards the server and the user of
// the relayed data.
//
// The object ends itself: the owner calls kill() and forgets it. kill() on an established relay
// closes it first; any other kill() ends it at once, or when the call that is running on its
// behalf returns. Reactor thread only.
class TurnClientSocket : public TurnClientTransactionListener {
public:
    enum e_RelayState {
        RELAY_IDLE = 0,
        RELAY_ALLOCATING = 1,
        RELAY_ESTABLISHED = 2,
        RELAY_FAILED = 3,
        RELAY_CLOSING = 4
    };
    static const char* stateName(e_RelayState s);
    static const unsigned int MAX_RELAYED_LENGTH = 4096;

    // timeDivisor shortens every wait of the protocol by that factor: 1 in the engine.
    TurnClientSocket(TurnClientSocketListener* listener, const InetAddr& turnServer, int requestedPort,
                     unsigned int timeDivisor = 1);
    ~TurnClientSocket() override;
    TurnClientSocket(const TurnClientSocket&) = delete;
    TurnClientSocket& operator=(const TurnClientSocket&) = delete;

    void onSuccess() override;
    void onError(StunFailureReason reason) override;

    // One encoded message to the TURN server (the redirect target once there is one).
    virtual bool sendData(const char* data, unsigned int length) = 0;
    // Every datagram the local socket receives.
    virtual void recvData(char* data, unsigned int length, const InetAddr& from);
    virtual void recvTurnData(char* data, unsigned int length, const InetAddr& from);
    // Relayed data to the user, as coming from the peer.
    virtual bool passData(char* data, unsigned int length, const InetAddr& from) = 0;
    // Starts the Allocate from RELAY_IDLE; true when its first send went out.
    virtual bool getRelay();
    virtual void kill();

    InetAddr getRelayAddress() const { return allocate_.relayAddress(); }
    InetAddr getMappedAddress() const { return allocate_.mappedAddress(); }
    InetAddr getServerAddress() const { return alternateSet_ ? alternateServer_ : turnServer_; }
    void setAlternateServer(const InetAddr& server);
    unsigned int timeDivisor() const { return timeDivisor_; }
    // What tells this relay's trace lines (and its transactions') from another's.
    const std::string& logId() const { return logId_; }

    // Holds back the end of this object while its own work is on the stack.
    DeferredRelease& deferredRelease() { return release_; }

protected:
    // One datagram to a peer: raw to the confirmed active destination, else framed in a Send
    // indication; false for more than MAX_RELAYED_LENGTH bytes.
    bool relayTo(const char* data, int length, const InetAddr& to);

private:
    void tellEstablished();
    void tellFailed(StunFailureReason reason);
    bool fromServer(const InetAddr& from) const { return from == getServerAddress(); }
    void onEstablishedInput(ourstun::StunMessage& msg);
    void onDataIndication(ourstun::StunMessage& msg);

    TurnClientSocketListener* listener_;
    const std::string logId_; // before state_, which logs with it
    InetAddr turnServer_;
    bool alternateSet_ = false;
    InetAddr alternateServer_;
    StateMachine<e_RelayState> state_;
    std::uint16_t requestedPort_;
    unsigned int timeDivisor_;
    TurnClientTransactionInitialAllocate allocate_;
    TurnClientTransactionReAllocate refresh_;
    bool activeDestinationConfirmed_ = false;
    InetAddr activeDestination_;
    TurnClientTransactionSAD setActiveDestination_;
    TurnClientTransactionClose close_;
    bool firstDataSeen_ = false;
    // Scratch records: too large for the stack of every relayed datagram.
    std::unique_ptr<ourstun::StunMessage> received_;
    std::unique_ptr<ourstun::StunMessage> sendIndication_;
    std::unique_ptr<char[]> sendBuffer_;
    DeferredRelease release_{[this] { delete this; }};
};
