/*
 * Drives the checks of a priority-ordered list of candidate pairs and decides when enough have
 * succeeded. Pairs enter through the add methods, scheduleCheck starts them, and iceStateChange
 * takes an outcome, unfreezes related pairs and schedules again, so the cycle feeds itself until
 * isCompleted holds or the grace timer ends. The list owns its pairs and hands out raw pointers,
 * which last until the pair is erased. checkCompleted may delete the list, so no member is touched
 * after it.
 */
#include "media/IceCheckList.h"

#include "media/CandidatePredicates.h"
#include "media/IceCheckListListener.h"
#include "media/TransportPair.h"
#include "net/InetAddr.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

#include <algorithm>

const char* const IceCheckList::CLASSNAME = "IceCheckList";

namespace {

bool isNominatedRtp(const TransportPair& pair)
{
    return pair.getLocalAlternate().component == 1 && pair.isNominated();
}

bool isSucceededRtp(const TransportPair& pair)
{
    return pair.getLocalAlternate().component == 1 && pair.getIceState() == Succeded;
}

bool isNominatedRtcp(const TransportPair& pair)
{
    return pair.getLocalAlternate().component == 2 && pair.isNominated();
}

bool isSucceededRtcp(const TransportPair& pair)
{
    return pair.getLocalAlternate().component == 2 && pair.getIceState() == Succeded;
}

// Two peer-reflexive remotes match even when their foundations differ: such candidates are learned
// from checks, not from the peer's SDP, so their foundations need not agree.
bool sameFoundations(const TransportPair& a, const TransportPair& b)
{
    const AlternateMediaAddress& remoteA = a.getRemoteAlternate();
    const AlternateMediaAddress& remoteB = b.getRemoteAlternate();
    return a.getLocalAlternate().foundation == b.getLocalAlternate().foundation &&
           (remoteA.foundation == remoteB.foundation || bothPeerReflexive(remoteA, remoteB));
}

} // namespace

IceCheckList::IceCheckList(IceCheckListListener* listener, StunClock& clock, const std::string* id)
    : listener_(listener),
      clock_(clock),
      id_(id)
{
}

// Defined here, where TransportPair is a complete type, because destroying the owned pairs needs
// it.
IceCheckList::~IceCheckList() = default;

void IceCheckList::sortByPriority()
{
    // Stable, so pairs of equal priority keep their order; only the owning pointers move, not the
    // pairs themselves.
    std::stable_sort(pairs_.begin(), pairs_.end(),
                     [](const auto& a, const auto& b) { return a->pairPriority() > b->pairPriority(); });
}

TransportPair* IceCheckList::add(std::unique_ptr<TransportPair> pair)
{
    const pairEqual equal;
    for (const auto& listed : pairs_) {
        if (equal(*listed, *pair)) {
            // The fresh stamp marks the listed pair as still wanted, so it outlives the next prune
            // with its check state intact.
            listed->setPruneCounter(pruneCounter_);
            return listed.get();
        }
    }
    pair->setPruneCounter(pruneCounter_);
    TransportPair* added = pair.get();
    pairs_.push_back(std::move(pair));
    sortByPriority();
    return added;
}

TransportPair* IceCheckList::addTriggered(std::unique_ptr<TransportPair> pair)
{
    TransportPair* listed = add(std::move(pair));
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "addTriggered", idText(), "Triggered Pair:" + listed->dump());
    if (listed->getIceState() == Waiting || listed->getIceState() == Frozen)
        listed->checkConnectivity();
    dumpCheckList();
    return listed;
}

TransportPair* IceCheckList::addValid(std::unique_ptr<TransportPair> pair)
{
    TransportPair* listed = add(std::move(pair));
    // add may have answered an equal pair whose check is still running, so that check is withdrawn
    // before the pair is marked succeeded.
    listed->cancel();
    listed->setIceState(Succeded);
    return listed;
}

bool IceCheckList::scheduleCheck()
{
    bool started = false;
    bool anyInProgress = false;
    TransportPair* firstFrozen = nullptr;
    // Copied: a check that cannot start does not report, but the list is not walked while it
    // changes either way.
    std::vector<TransportPair*> walk;
    for (const auto& pair : pairs_)
        walk.push_back(pair.get());
    for (TransportPair* pair : walk) {
        if (pair->getIceState() == InProgress)
            anyInProgress = true;
        if (pair->getIceState() == Waiting) {
            pair->checkConnectivity();
            started = true;
        } else if (pair->getIceState() == Frozen && firstFrozen == nullptr) {
            firstFrozen = pair;
        }
    }
    // A frozen pair starts only when nothing else is moving: [Failed, Frozen, Frozen] starts the
    // second pair, [Frozen, InProgress] starts none.
    if (!started && !anyInProgress && firstFrozen != nullptr) {
        firstFrozen->checkConnectivity();
        started = true;
    }
    dumpCheckList();
    if (isCompleted() && listener_ != nullptr)
        listener_->checkCompleted(); // may delete this list
    return started;
}

int IceCheckList::firstFrom(size_t from, PairTest test) const
{
    for (size_t i = from; i < pairs_.size(); ++i)
        if (test(*pairs_[i]))
            return static_cast<int>(i);
    return -1;
}

int IceCheckList::nextValidCandidate(int after, unsigned component) const
{
    const size_t from = static_cast<size_t>(after + 1);
    const int nominated = firstFrom(from, component == 1 ? isNominatedRtp : isNominatedRtcp);
    return nominated >= 0 ? nominated : firstFrom(from, component == 1 ? isSucceededRtp : isSucceededRtcp);
}

int IceCheckList::countAllComponents(const TransportPair& reference) const
{
    const allComponents valid(reference);
    return static_cast<int>(std::count_if(pairs_.begin(), pairs_.end(), [&](const auto& p) { return valid(*p); }));
}

TransportPair* IceCheckList::getValidRtpPair() const
{
    for (int at = nextValidCandidate(-1, 1); at >= 0; at = nextValidCandidate(at, 1))
        if (countAllComponents(*pairs_[static_cast<size_t>(at)]) == 2)
            return pairs_[static_cast<size_t>(at)].get();
    return nullptr;
}

// RTCP is chosen to fit the RTP pair, so without a valid RTP pair the answer is null even if RTCP
// pairs succeeded.
TransportPair* IceCheckList::getValidRtcpPair() const
{
    const TransportPair* rtp = getValidRtpPair();
    if (rtp == nullptr)
        return nullptr;
    for (int at = nextValidCandidate(-1, 2); at >= 0; at = nextValidCandidate(at, 2))
        if (sameFoundations(*pairs_[static_cast<size_t>(at)], *rtp))
            return pairs_[static_cast<size_t>(at)].get();
    return nullptr;
}

// checksBefore tells whether a Waiting or InProgress pair ranks above the one found; Frozen and
// Failed pairs do not count. With [InProgress, Succeded, Succeded], the last two being matching
// RTP and RTCP, it answers 1 and sets checksBefore; with Failed in front it answers 1 and leaves
// it false.
int IceCheckList::firstFullySucceeded(bool& checksBefore) const
{
    checksBefore = false;
    for (size_t i = 0; i < pairs_.size(); ++i) {
        const TransportPair& pair = *pairs_[i];
        if (pair.getIceState() == Waiting || pair.getIceState() == InProgress)
            checksBefore = true;
        if (pair.getIceState() == Succeded && countAllComponents(pair) == 2)
            return static_cast<int>(i);
    }
    return -1;
}

// Complete at once when a nominated RTP pair has its RTCP partner, or when no better pair is still
// being checked. Otherwise a full success only starts the grace timer and the answer stays false.
bool IceCheckList::isCompleted()
{
    const TransportPair* rtp = getValidRtpPair();
    if (rtp != nullptr && rtp->isNominated() && getValidRtcpPair() != nullptr)
        return true;
    bool checksBefore = false;
    const int found = firstFullySucceeded(checksBefore);
    if (found < 0)
        return false;
    if (!checksBefore)
        return true;
    // A running grace is not restarted, so the repeated calls from scheduleCheck cannot push its
    // end back.
    if (completionTimer_ != nullptr)
        return false;
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "isCompleted", idText(),
              "Started timer after success on pair:" + pairs_[static_cast<size_t>(found)]->dump());
    completionTimer_ = clock_.startWait(*this, GRACE_MS, "IceCheckList.completion");
    return false;
}

void IceCheckList::onTimeout(const void*)
{
    // Cleared first, since the list may be gone after the listener call, and so that a later
    // isCompleted can start a new grace if no valid couple is left now.
    completionTimer_.reset();
    if (listener_ != nullptr && getValidRtpPair() != nullptr && getValidRtcpPair() != nullptr)
        listener_->checkCompleted(); // may delete this list
}

std::vector<AlternateMediaAddress> IceCheckList::getValidAlternates() const
{
    std::vector<AlternateMediaAddress> valid;
    for (const auto& pair : pairs_) {
        if (pair->getIceState() != Succeded)
            continue;
        const AlternateMediaAddress& local = pair->getLocalAlternate();
        if (std::none_of(valid.begin(), valid.end(), [&](const auto& c) { return sameCandidate(c, local); }))
            valid.push_back(local);
    }
    return valid;
}

// Only the first matching pair is nominated; without a match nothing changes.
void IceCheckList::setNominatedPairFor(const AlternateMediaAddress& local, const AlternateMediaAddress& remote)
{
    const pairForAlternates match(local, remote);
    for (const auto& pair : pairs_) {
        if (match(*pair)) {
            pair->setNominated();
            return;
        }
    }
}

void IceCheckList::erasePairs(const std::function<bool(TransportPair&)>& remove)
{
    // The remaining pairs keep their order, so no new sort is needed. The erased ones are
    // destroyed here, which ends any raw pointer to them.
    pairs_.erase(std::remove_if(pairs_.begin(), pairs_.end(), [&](const auto& pair) { return remove(*pair); }),
                 pairs_.end());
}

// Relies on stepPruneCounter and the adds having run before: with the counter stepped from 0 to 1,
// pairs added again carry 1 and stay, while those still at 0 are stale.
void IceCheckList::prune()
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "prune", idText(),
              "Pairs size before:" + std::to_string(pairs_.size()));
    dumpCheckList();
    erasePairs(pruneCnt(pruneCounter_));
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "prune", idText(),
              "Pairs size after:" + std::to_string(pairs_.size()));
    dumpCheckList();
}

void IceCheckList::removeReleased(const std::vector<AlternateMediaAddress>& released)
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "removeReleased", idText(),
              "Pairs size before:" + std::to_string(pairs_.size()));
    const pairEqLocalCand builtOn;
    for (const AlternateMediaAddress& candidate : released)
        erasePairs([&](TransportPair& pair) { return builtOn(pair, candidate); });
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "removeReleased", idText(),
              "Pairs size after:" + std::to_string(pairs_.size()));
    dumpCheckList();
}

void IceCheckList::removeUsing(const StunDetector* detector)
{
    erasePairs([detector](TransportPair& pair) { return pair.detector() == detector; });
}

void IceCheckList::cancel()
{
    for (const auto& pair : pairs_)
        pair->cancel();
}

void IceCheckList::dumpCheckList() const
{
    // Tested first so that the text of the whole list is not built for nothing, as scheduleCheck
    // comes here on each pass.
    if (!TraceFunctor<TraceWrapper>::isOn(TGroup::MEDIA_CTRL, TLevel::DEBUG))
        return;
    std::string text;
    for (const auto& pair : pairs_)
        text.append("\n").append(pair->dump());
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "dumpCheckList", idText(), text);
}

// A failure must also lead to scheduleCheck, or a list with only frozen pairs left would stall.
// After a success the unfreezing comes first, so that pairs it made Waiting start in the same
// pass.
void IceCheckList::iceStateChange(TransportPair* pair, e_IceState state)
{
    if (state == Succeded) {
        const defreezer unfreeze(*pair);
        for (const auto& listed : pairs_)
            (void)unfreeze(*listed);
        if (listener_ != nullptr)
            listener_->addLocalPrflxCandidate(pair->getLocalAlternate(), pair->getRemoteAlternate(),
                                              pair->getMappedAddress());
    }
    (void)scheduleCheck(); // may delete this list
}

void IceCheckList::bindAccepted(const std::string&, const InetAddr& source, const InetAddr& localAddress,
                                unsigned int priority, bool useCandidate)
{
    const defreezerForRtcp unfreeze;
    for (const auto& pair : pairs_)
        unfreeze(*pair);
    if (listener_ != nullptr)
        listener_->addRemotePrflxCandidate(localAddress, source, priority, useCandidate); // may delete this
}
