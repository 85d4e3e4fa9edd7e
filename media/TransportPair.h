#pragma once

#include "media/AlternateMediaAddress.h"
#include "media/IceState.h"
#include "net/InetAddr.h"
#include "stun/StunTransactionListener.h"
#include "util/StateMachine.h"

#include <cstdint>
#include <string>

class IceStateListener;
class StunDetector;
class StunTransaction;

// One candidate pair of the ICE check list and its connectivity check: a Binding request from
// the local candidate's socket (through its STUN agent) to the remote candidate, with the ICE
// credentials of the session, which it reads at each check (credentials that arrive after the
// pair was built are used by its next check). RTP pairs start Waiting, the others Frozen until
// their foundation succeeded. Engine thread only.
class TransportPair : public StunTransactionListener {
public:
    static const char* const CLASSNAME;

    // The credentials are the session's own texts, not copies; they outlive the pair. The agent
    // is not owned; it outlives the pair (the session removes the pairs of a sub-session before
    // ending it).
    TransportPair(IceStateListener* listener, StunDetector* detector, const std::string& localUfrag,
                  const std::string& remoteUfrag, const std::string& remotePassword, const AlternateMediaAddress& local,
                  const AlternateMediaAddress& remote, bool controlling, bool nominated);
    // Cancels a running check.
    ~TransportPair() override;
    TransportPair(const TransportPair&) = delete;
    TransportPair& operator=(const TransportPair&) = delete;

    void checkConnectivity();
    // Withdraws a running check; an InProgress pair is Waiting again.
    void cancel();

    // StunTransactionListener: the outcome of the check, reported on to the listener.
    void probeSucceeded(const std::string& user, const InetAddr& mapped) override;
    void probeFailed(StunFailureReason reason, const std::string& text) override;

    const AlternateMediaAddress& getLocalAlternate() const { return local_; }
    const AlternateMediaAddress& getRemoteAlternate() const { return remote_; }
    const InetAddr& getMappedAddress() const { return mappedAddress_; }
    e_IceState getIceState() const { return state_.get(); }
    // A move the pair states do not allow is refused (and logged).
    void setIceState(e_IceState state) { (void)state_.moveTo(state); }
    unsigned getPruneCounter() const { return pruneCounter_; }
    void setPruneCounter(unsigned counter) { pruneCounter_ = counter; }
    const AlternateMediaAddress& getControllingAlternate() const { return controlling_ ? local_ : remote_; }
    const AlternateMediaAddress& getControlledAlternate() const { return controlling_ ? remote_ : local_; }
    bool isNominated() const { return nominated_; }
    void setNominated() { nominated_ = true; }
    StunDetector* detector() const { return detector_; }
    bool checkRunning() const { return transaction_ != nullptr; }

    // The RFC 5245 pair priority, highest first in the check list. Exact: in a double the
    // lower terms vanish beside 2^32 times a candidate priority, and pairs that differ only
    // there would tie.
    uint64_t pairPriority() const;
    // One line for the logs: both candidates, state, priority, prune stamp and nomination.
    std::string dump() const;

    // Where a check to this candidate goes: the tunnel service's placeholder host is its local
    // pseudo address.
    static InetAddr wireAddress(const AlternateMediaAddress& candidate);

private:
    // A tessar pair answered through the pseudo address while the peer's candidate cannot be
    // reached that way.
    bool tessarMismatch() const;

    StateMachine<e_IceState> state_;
    StunDetector* detector_;
    IceStateListener* listener_;
    AlternateMediaAddress local_;
    AlternateMediaAddress remote_;
    InetAddr mappedAddress_;
    StunTransaction* transaction_ = nullptr;
    bool controlling_;
    unsigned pruneCounter_ = 0;
    const std::string& localUfrag_;
    const std::string& remoteUfrag_;
    const std::string& remotePassword_;
    bool nominated_;
    // The check is being handed to the agent: a failure reported inside that call is kept, not
    // reported, so the check list is never re-entered from its own scheduling pass.
    bool starting_ = false;
    std::string id_;
};
