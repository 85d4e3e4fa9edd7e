#pragma once

#include "net/InetAddr.h"
#include "stun/StunFailureReason.h"
#include "util/DeferredRelease.h"
#include "util/StateMachine.h"
#include "util/StunClock.h"
#include "util/TimeoutListener.h"

#include <functional>
#include <iterator>
#include <memory>
#include <string>

namespace ourstun {
struct StunMessage;
struct UInt128;
} // namespace ourstun
class StunDetector;
class StunTransactionListener;

// One probe of an agent: a Binding Request sent to one destination and retransmitted until an
// answer or the give-up. It frees itself when it ends; nobody else deletes it. It reports to
// its listener only after leaving the agent's map, so the listener may delete the agent then.
class StunTransaction : private TimeoutListener {
public:
    // IDLE: nothing sent yet. FINISHED: ended, the listener told or not; freed once the
    // current call has returned.
    enum State { IDLE = 0, WAITING = 1, FINISHED = 2 };
    static const char* stateName(State s);

    // Waits in ms before each resend; the probe gives up after the last one.
    static constexpr int RETRANSMIT_WAITS_MS[] = {100, 200, 400, 800, 1600, 1600, 1600, 1600, 1600};
    static constexpr int SENDS = static_cast<int>(std::size(RETRANSMIT_WAITS_MS));

    // Nothing is sent until sendRequest().
    StunTransaction(StunTransactionListener* listener, StunDetector* detector, const std::string& user,
                    const std::string& password, const InetAddr& destination, unsigned int priority, bool useCandidate);
    StunTransaction(const StunTransaction&) = delete;
    StunTransaction& operator=(const StunTransaction&) = delete;

    // Builds the request on the first call. False when it could not be encoded: the listener
    // has then heard probeFailed(400) and the transaction is gone.
    bool sendRequest();
    // Ends the probe with an answer the agent matched to it.
    void responseReceived(const ourstun::StunMessage& response);
    // Ends the probe without telling the listener; also safe inside the listener's own call.
    void cancel();
    // The agent closes and has already dropped it from its map: the listener hears
    // probeFailed(0).
    void detectorClosed();

    // The transaction id as 32 lower-case hex digits; empty before the first send.
    const std::string& key() const { return key_; }
    static std::string keyOf(const ourstun::UInt128& id);
    const InetAddr& destination() const { return destination_; }
    // Whether an answer's MESSAGE-INTEGRITY holds with the key of the request.
    bool integrityHolds(const char* data, int length) const;

private:
    ~StunTransaction() override;

    void onTimeout(const void* arg) override;
    void buildRequest();
    void stopAndRemoveFromDetector();
    void reportSuccess(const ourstun::StunMessage& response);
    void reportErrorResponse(const ourstun::StunMessage& response);
    // Leaves the agent, tells the listener and frees itself once the call has returned.
    void finish(const std::function<void(StunTransactionListener&)>& report);

    StunTransactionListener* listener_;
    StunDetector* detector_; // null once out of the agent's map
    std::string user_;
    std::string password_;
    InetAddr destination_;
    int sendCount_ = 0;
    std::unique_ptr<StunClock::Wait> wait_;
    std::unique_ptr<ourstun::StunMessage> request_;
    std::string key_;
    unsigned int priority_;
    bool useCandidate_;
    StateMachine<State> state_;
    DeferredRelease release_{[this] { delete this; }};
};
