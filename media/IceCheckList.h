#pragma once

#include "media/AlternateMediaAddress.h"
#include "media/IceStateListener.h"
#include "stun/StunServerListener.h"
#include "util/StunClock.h"
#include "util/TimeoutListener.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class IceCheckListListener;
class StunDetector;
class TransportPair;

// The pairs of one ICE session, highest pair priority first: which checks start, which pairs
// unfreeze, what the peer's checks tell, which pairs are stale, and when the checks are complete.
// Once a pair of every component of one foundation succeeded while better pairs are still being
// checked, those get a grace of GRACE_MS before completion is declared anyway. The STUN work is
// the agents'; the list only starts checks through them and hears their outcome. Engine thread
// only.
class IceCheckList : public IceStateListener, public StunServerListener, private TimeoutListener {
public:
    static const char* const CLASSNAME;
    static constexpr int GRACE_MS = 3000;

    // The listener (the session) is not owned; the clock times the grace and outlives the list.
    IceCheckList(IceCheckListListener* listener, StunClock& clock, const std::string* id = nullptr);
    ~IceCheckList() override;
    IceCheckList(const IceCheckList&) = delete;
    IceCheckList& operator=(const IceCheckList&) = delete;

    // Each answers the pair that is in the list afterwards: the given one, or the equal one
    // already there (the given one is then dropped). Every add stamps the pair with the current
    // prune generation.
    TransportPair* add(std::unique_ptr<TransportPair> pair);
    // Checks the pair at once unless it is already checked or decided.
    TransportPair* addTriggered(std::unique_ptr<TransportPair> pair);
    // The pair enters valid, without a check of its own.
    TransportPair* addValid(std::unique_ptr<TransportPair> pair);

    // Starts every Waiting check (or, with none running, the best Frozen one); true when one
    // started. Reports completion when the list is complete, as its last act.
    bool scheduleCheck();
    // May start the grace timer.
    [[nodiscard]] bool isCompleted();

    TransportPair* getValidRtpPair() const;
    TransportPair* getValidRtcpPair() const;
    // The local candidates of the succeeded pairs, each once.
    std::vector<AlternateMediaAddress> getValidAlternates() const;
    void setNominatedPairFor(const AlternateMediaAddress& local, const AlternateMediaAddress& remote);

    // Before re-pairing: pairs not added again by the next prune() go (peer-reflexive ones stay).
    void stepPruneCounter() { ++pruneCounter_; }
    void prune();
    // Drops the pairs built on these local candidates.
    void removeReleased(const std::vector<AlternateMediaAddress>& released);
    // Drops the pairs checked through this agent (its sub-session ends).
    void removeUsing(const StunDetector* detector);
    // Withdraws every running check.
    void cancel();
    void dumpCheckList() const;

    // IceStateListener: a check's outcome.
    void iceStateChange(TransportPair* pair, e_IceState state) override;
    // StunServerListener: an agent accepted the peer's check addressed to this list.
    void bindAccepted(const std::string& user, const InetAddr& source, const InetAddr& localAddress,
                      unsigned int priority, bool useCandidate) override;

    const std::vector<std::unique_ptr<TransportPair>>& pairs() const { return pairs_; }
    unsigned pruneCounter() const { return pruneCounter_; }
    bool graceRunning() const { return completionTimer_ != nullptr; }

private:
    // The completion grace ended.
    void onTimeout(const void* arg) override;

    using PairTest = bool (*)(const TransportPair&);
    // The first pair from `from` on passing `test`; -1 when none.
    int firstFrom(size_t from, PairTest test) const;
    // The next candidate of a valid-pair scan after position `after` (-1: from the start):
    // nominated pairs of the component first, else succeeded ones.
    int nextValidCandidate(int after, unsigned component) const;
    int countAllComponents(const TransportPair& reference) const;
    // The first succeeded pair whose foundations work for every component; -1 when none.
    int firstFullySucceeded(bool& checksBefore) const;
    void sortByPriority();
    void erasePairs(const std::function<bool(TransportPair&)>& remove);
    std::string idText() const { return id_ != nullptr ? *id_ : std::string(); }

    std::vector<std::unique_ptr<TransportPair>> pairs_;
    unsigned pruneCounter_ = 0;
    IceCheckListListener* listener_;
    StunClock& clock_;
    std::unique_ptr<StunClock::Wait> completionTimer_;
    const std::string* id_;
};
