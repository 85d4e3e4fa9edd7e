// The outcome of the checks: learned candidates, the peer's nominations, completion, the choice
// of one sub-session, the end of the others, the answers to the call, and close.

#include "media/CandidatePredicates.h"
#include "media/CompoundMediaSessionImpl.h"
#include "media/CompoundMediaSessionOwner.h"
#include "media/IceCandidatePairing.h"
#include "media/IceSocketPair.h"
#include "media/StunnedRtpSession.h"
#include "media/TransportPair.h"
#include "net/UdpSocket.h"
#include "sdk/core/CallEndReason.h"
#include "stun/StunDetector.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

#include <algorithm>

namespace {

std::string addressText(const InetAddr& address)
{
    return address.get_host_addr() + ":" + std::to_string(address.hport());
}

std::string candidateText(const AlternateMediaAddress& candidate)
{
    return candidate.address + ":" + std::to_string(candidate.port);
}

} // namespace

// The result points into localCandidates_, so it holds until that vector next changes; a caller
// that goes on to learn or select must copy the entry first. Null means that no local candidate
// has this address and port.
const AlternateMediaAddress* CompoundMediaSessionImpl::findLocal(const InetAddr& address) const
{
    const auto found = std::find_if(localCandidates_.begin(), localCandidates_.end(), matchAddr(address));
    return found != localCandidates_.end() ? &*found : nullptr;
}

// Takes in a check that arrived from the peer. Two questions are answered separately: an unknown
// source is learned as a new remote candidate, and a set useCandidate is then followed as a
// nomination. A known source without useCandidate changes nothing.
void CompoundMediaSessionImpl::addRemotePrflxCandidate(const InetAddr& local, const InetAddr& remote, unsigned priority,
                                                       bool useCandidate)
{
    if (closed_)
        return;
    // followPeerNomination() can run through checkCompleted() to the owner, which may close this
    // session. The hold puts off the release until this call has returned, so the members stay
    // usable on the way back.
    DeferredRelease::Hold hold(release_);
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "addRemotePrflxCandidate", id_,
              "Got peer Rflx candidate: " + addressText(remote) + ", prio= " + std::to_string(priority) +
                  ", use-candidate=" + (useCandidate ? "Y" : "N") + " has " + std::to_string(remoteCandidates_.size()) +
                  " remote candidates");
    // A controlling side that has finished keeps its own choice. A controlled side goes on,
    // because the peer's nomination may arrive after the checks here are done.
    if (checkCompleted_ && controlling())
        return;
    const AlternateMediaAddress* localFound = findLocal(local);
    if (localFound == nullptr) {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "addRemotePrflxCandidate", id_,
                  id_ + " internal error: no such local address " + addressText(local));
        return;
    }
    // A copy, because following the nomination can reach rebuildLocalCandidates(), which clears
    // the vector that localFound points into.
    const AlternateMediaAddress localCandidate = *localFound;
    const auto remoteFound = std::find_if(remoteCandidates_.begin(), remoteCandidates_.end(), matchAddr(remote));
    AlternateMediaAddress remoteCandidate;
    if (remoteFound == remoteCandidates_.end()) {
        // The left operand must run for its effect even without a nomination. If it returns false,
        // the limit on learned addresses was reached, and a nomination from that source is dropped
        // as well.
        if (!learnRemoteCandidate(localCandidate, remote, priority, useCandidate) || !useCandidate)
            return;
        // A successful learnRemoteCandidate() has just appended its entry, so the last element is
        // the new candidate.
        remoteCandidate = remoteCandidates_.back();
    } else {
        if (!useCandidate)
            return;
        remoteCandidate = *remoteFound;
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "addRemotePrflxCandidate", id_,
                  "Got peer nominated existing candidate after checkCompleted: " + addressText(remote));
        // For a known candidate the nomination has to be entered in the check list here. For a
        // newly learned one, learnRemoteCandidate() already passed useCandidate into the pair it
        // built.
        checkList_.setNominatedPairFor(localCandidate, remoteCandidate);
    }
    followPeerNomination(localCandidate, remoteCandidate);
}

// Adds the source of a check as a peer-reflexive remote candidate and queues a triggered check for
// it. Returns false just when the limit is reached, in which case nothing is stored. The caller
// has to make sure that the address is not in remoteCandidates_ yet, since no duplicate test is
// made here.
bool CompoundMediaSessionImpl::learnRemoteCandidate(const AlternateMediaAddress& local, const InetAddr& remote,
                                                    unsigned priority, bool useCandidate)
{
    // Just the peer-reflexive entries count towards the limit; host, reflexive and relayed
    // candidates in the same list do not use it up.
    const auto learned = std::count_if(remoteCandidates_.begin(), remoteCandidates_.end(),
                                       [](const auto& c) { return c.isPeerReflexive(); });
    if (static_cast<size_t>(learned) >= IceCandidatePairing::MAX_LEARNED_PEER_CANDIDATES) {
        // Each new source would add a pair and a check of its own.
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "addRemotePrflxCandidate", id_,
                  id_ + " too many learned remote addresses, not learning " + addressText(remote));
        return false;
    }
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "addRemotePrflxCandidate", id_,
              id_ + " learned new remote address " + addressText(remote));
    // The foundation is made up from the priority, by integer division, and the local foundation:
    // priority 1862270975 with local foundation "1" gives "18622701". The component is that of the
    // local candidate, since the check arrived on that component's address.
    remoteCandidates_.emplace_back(std::to_string(priority / 1000) + local.foundation, local.component,
                                   remote.get_host_addr(), remote.hport(), priority,
                                   AlternateMediaAddress::PEER_REFLEXIVE, "udp", "", 0);
    (void)checkList_.addTriggered(makePair(local, remoteCandidates_.back(), useCandidate));
    // True means that the candidate is stored, whatever addTriggered() made of the pair.
    return true;
}

// Lets a controlled side switch to the path the peer nominated, one component at a time. The
// remote address and the socket listener move at once; completion waits until the check list's
// valid pair for that component has the nominated remote candidate.
void CompoundMediaSessionImpl::followPeerNomination(const AlternateMediaAddress& local,
                                                    const AlternateMediaAddress& remote)
{
    // The controlling side selects its path itself, through selectSession(), so a nomination by
    // the peer must not move its sockets.
    if (controlling())
        return;
    StunnedRtpSession* session = getSessionForType(local.type);
    if (session == nullptr)
        return;
    // From here on mediaConnected() and mediaDisconnected() pass on the reports of this
    // sub-session and drop those of the others.
    active_ = session;
    const std::string address = TransportPair::wireAddress(remote).get_host_addr();
    const TransportPair* valid = nullptr;
    // Component 1 is RTP and 2 is RTCP. The port of the other component is read back and passed on
    // unchanged: an RTP nomination for port 5004, with the RTCP port at 5005, sets 5004 and 5005.
    // The address is common to both.
    if (local.component == 1) {
        session->setRemoteAddress(address, remote.port, session->getRemoteMediaControlPort());
        pointRtpAt(session);
        valid = checkList_.getValidRtpPair();
    } else if (local.component == 2) {
        session->setRemoteAddress(address, session->getRemoteMediaPort(), remote.port);
        pointRtcpAt(session);
        valid = checkList_.getValidRtcpPair();
    } else {
        return;
    }
    // Either no pair of this component has succeeded yet, or the one that did leads to another
    // remote candidate. The return leaves active_, the remote address and the listener as just
    // set.
    if (valid == nullptr || !sameCandidate(valid->getRemoteAlternate(), remote)) {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "addRemotePrflxCandidate", id_,
                  std::string(local.component == 1 ? "Peer nominated use of RTP " : "Peer nominated use of RTCP ") +
                      candidateText(remote) +
                      (local.component == 1 ? ", still waiting for RTCP comp." : ", still waiting for RTP comp."));
        return;
    }
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "addRemotePrflxCandidate", id_,
              "Peer nominated use of pair " + valid->dump());
    checkCompleted();
}

// Handles the mapped address that one of our own checks revealed. The outcome is a valid pair made
// of the local candidate with that address and the remote candidate that was checked. Relayed
// local candidates are passed over, and so is anything arriving after completion.
void CompoundMediaSessionImpl::addLocalPrflxCandidate(const AlternateMediaAddress& local,
                                                      const AlternateMediaAddress& remote, const InetAddr& mapped)
{
    if (checkCompleted_ || closed_ || !(local.isLocal() || local.isServerReflexive()))
        return;
    // An entry that already has the mapped address is reused, sought with matchAddrLocal first and
    // matchAddrPrflx second. A new candidate is added when both find nothing.
    auto found = std::find_if(localCandidates_.begin(), localCandidates_.end(), matchAddrLocal(mapped));
    if (found == localCandidates_.end())
        found = std::find_if(localCandidates_.begin(), localCandidates_.end(), matchAddrPrflx(mapped));
    AlternateMediaAddress learned;
    if (found != localCandidates_.end()) {
        learned = *found;
    } else {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "addLocalPrflxCandidate", id_,
                  id_ + " learned new prflx local address " + addressText(mapped) + ", " +
                      std::to_string(localCandidates_.size()) + " existing local candidates.");
        // The local foundation has to stand first: rebuildLocalCandidates() later uses the first
        // four characters to find out whether the candidate still has a base. Local "abcd" and
        // remote "7" give "abcd7prflx".
        learned = AlternateMediaAddress(local.foundation + remote.foundation + "prflx", local.component,
                                        mapped.get_host_addr(), mapped.hport(), 0,
                                        AlternateMediaAddress::PEER_REFLEXIVE, "udp", "", 0);
        localCandidates_.push_back(learned);
    }
    // The pair is built from the stored remote entry rather than from the argument, so a candidate
    // that is no longer in the list yields no valid pair.
    const auto known = std::find_if(remoteCandidates_.begin(), remoteCandidates_.end(),
                                    [&](const auto& c) { return sameCandidate(c, remote); });
    if (known == remoteCandidates_.end()) {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "addLocalPrflxCandidate", id_,
                  id_ + " internal error: no such remote address " + candidateText(remote));
        return;
    }
    (void)checkList_.addValid(makePair(learned, *known, false));
}

// Ends the checks and settles on the valid pairs. It can run more than once, for instance when the
// peer nominates another pair later, so the result is compared with the previous selection before
// the owner is involved.
void CompoundMediaSessionImpl::checkCompleted()
{
    if (closed_)
        return;
    DeferredRelease::Hold hold(release_);
    // Both pointers come from the check list and are still read after cancel() below, so cancel()
    // has to leave the valid pairs in place.
    const TransportPair* rtp = checkList_.getValidRtpPair();
    const TransportPair* rtcp = checkList_.getValidRtcpPair();
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "checkCompleted", id_,
              id_ + " ICE is ready\nSucceeded Pairs:\n" + (rtp != nullptr ? rtp->dump() : std::string()) +
                  (rtcp != nullptr ? rtcp->dump() : std::string()));
    // This flag shuts out later candidates in addLocalPrflxCandidate() and, on the controlling
    // side, in addRemotePrflxCandidate(). It is also what lets getMediaTransportMethod() name the
    // chosen transport.
    checkCompleted_ = true;
    (void)iceState_.moveTo(ProbeDone);
    checkList_.cancel();
    // A path needs both components. With one missing, the checks are over but no selection is
    // stored and the owner is not told.
    if (rtp == nullptr || rtcp == nullptr)
        return;
    // Stored before the comparison, which looks at the local side alone: a change of just the
    // remote candidates is recorded here without going through storeSelection(). concludeIce()
    // also reads these two members.
    selectedRemoteRtp_ = rtp->getRemoteAlternate();
    selectedRemoteRtcp_ = rtcp->getRemoteAlternate();
    if (sameCandidate(rtp->getLocalAlternate(), selectedLocalRtp_) &&
        sameCandidate(rtcp->getLocalAlternate(), selectedLocalRtcp_)) {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "checkCompleted", id_, id_ + " no change, dont inform owner");
        return;
    }
    storeSelection(*rtp, *rtcp);
}

// Turns a pair of valid pairs into the session's selection, works out the public address that
// belongs to it, and tells the owner if the call signalled something else. The sub-session must be
// selected first, since the public address depends on active_.
void CompoundMediaSessionImpl::storeSelection(const TransportPair& rtp, const TransportPair& rtcp)
{
    // Copies: selecting may close sub-sessions, and their pairs with them.
    const InetAddr rtpMapped = rtp.getMappedAddress();
    const InetAddr rtcpMapped = rtcp.getMappedAddress();
    selectedLocalRtp_ = rtp.getLocalAlternate();
    selectedLocalRtcp_ = rtcp.getLocalAlternate();
    selectSession(selectedLocalRtp_);
    if (closed_)
        return;
    // When the STUN sub-session carries the media and a mapping is known, the mapped address is
    // the public one; otherwise the selected local candidate is. Local port 5000 mapped to 62000
    // gives publicRtpPort_ 62000, whereas a mapped RTP port of 0 gives 5000. The RTP mapping
    // decides for both components.
    if (active_ != nullptr && active_ == stunned_ && rtpMapped.hport() != 0) {
        publicAddress_ = rtpMapped.get_host_addr();
        publicRtpPort_ = rtpMapped.hport();
        publicRtcpPort_ = rtcpMapped.hport();
    } else {
        publicAddress_ = selectedLocalRtp_.address;
        publicRtpPort_ = selectedLocalRtp_.port;
        publicRtcpPort_ = selectedLocalRtcp_.port;
    }
    if (selectedSlot_ == nullptr || *selectedSlot_ == nullptr)
        setRemoteAddress(selectedRemoteRtp_.address, selectedRemoteRtp_.port, selectedRemoteRtcp_.port);
    // Has to stay the last step, as the owner may close the session from within the call.
    if (!areSignalledCandidatesUsed() && owner_ != nullptr)
        owner_->mediaChanged(mediaName_); // may close this session
}

// Makes the sub-session behind a local candidate the active one. A controlling side then points
// the sockets at it and nominates the path to the peer; a controlled side instead applies a
// selection from the peer that arrived too early and was saved.
void CompoundMediaSessionImpl::selectSession(const AlternateMediaAddress& localCandidate)
{
    active_ = getSessionForType(localCandidate.type);
    if (controlling() && active_ != nullptr) {
        if (selectedSlot_ == nullptr || *selectedSlot_ == nullptr) {
            pointSocketsAt(active_);
            VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "selectSession", id_, "active is " + active_->toString());
        }
        concludeIce();
    }
    if (!controlling() && active_ != nullptr && selectionPending_) {
        // Passed as a copy, since the callee may itself assign pendingSelection_.
        const std::vector<AlternateMediaAddress> pending = pendingSelection_;
        setSelectedByRemoteLocalAlternate(pending);
    }
    stopStunRefresh();
}

// Sends the nominating check for each component over the active sub-session. active_ must be set
// and selectedRemoteRtp_ and selectedRemoteRtcp_ must already hold the new selection.
void CompoundMediaSessionImpl::concludeIce()
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "selectSession", id_,
              "Concluding ICE with Use-Candidate STUN request to " + candidateText(selectedRemoteRtp_));
    // Clears out finished transactions of earlier rounds. Unfinished ones must stay, because the
    // detector was given a plain pointer to them.
    concluding_.erase(
        std::remove_if(concluding_.begin(), concluding_.end(), [](const auto& t) { return t->finished(); }),
        concluding_.end());
    // A check sent to the peer names the peer's fragment first and goes with the peer's password:
    // remote "abcd" and local "wxyz" give "abcd:wxyz".
    const std::string user = remoteUfrag_ + ":" + localUfrag_;
    const std::pair<StunDetector*, const AlternateMediaAddress*> targets[] = {
        {active_->getStunRtpDetector(), &selectedRemoteRtp_}, {active_->getStunRtcpDetector(), &selectedRemoteRtcp_}};
    for (const auto& [detector, remote] : targets) {
        if (detector == nullptr)
            continue;
        // Held through unique_ptr, so the address given to probe() stays good when the vector
        // grows.
        concluding_.push_back(std::make_unique<ConcludingIceTransaction>());
        (void)detector->probe(concluding_.back().get(), user, remotePassword_, TransportPair::wireAddress(*remote),
                              remote->priority, true);
    }
}

// Applies the peer's choice among our local addresses. Each address is mapped to its sub-session;
// if both components agree, that sub-session becomes the selected slot, and those neither chosen
// nor active are closed.
void CompoundMediaSessionImpl::setSelectedByRemoteLocalAlternate(const std::vector<AlternateMediaAddress>& selected)
{
    if (closed_)
        return;
    // Without an active sub-session there is nothing to switch yet. The list is saved, and
    // selectSession() applies it once one is active.
    if (active_ == nullptr) {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "setSelectedByRemoteLocalAlternate", id_,
                  id_ + " local ICE check is not ready save remote-candidates ");
        pendingSelection_ = selected;
        selectionPending_ = true;
        return;
    }
    showCandidates("setSelectedByRemoteLocalAlternate");
    std::vector<StunnedRtpSession*> used;
    for (const AlternateMediaAddress& candidate : selected) {
        const auto found = std::find_if(localCandidates_.begin(), localCandidates_.end(),
                                        matchAddr(candidate.address, candidate.port));
        StunnedRtpSession* session = nullptr;
        if (found == localCandidates_.end()) {
            VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "setSelectedByRemoteLocalAlternate", id_,
                      id_ + " no such local address " + candidateText(candidate));
            // An address that is not among the local candidates is put down to the tessar_
            // sub-session. If there is none, the entry does not count.
            session = tessar_;
        } else {
            VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "setSelectedByRemoteLocalAlternate", id_,
                      id_ + " used session type =  " + found->type);
            session = getSessionForType(found->type);
        }
        if (session != nullptr)
            used.push_back(session);
    }
    // Exactly two entries, one for each component, must lead to the same sub-session. Two times
    // turned_ selects the turned_ slot; stunned_ with turned_, or a single entry, takes the other
    // branch, which points the sockets at the first one and leaves selectedSlot_ as it was.
    if (used.size() == 2 && used[0] == used[1]) {
        // The address of the slot is kept, not the sub-session. closeSession() empties the slot,
        // so a later read through selectedSlot_ finds null instead of a dead pointer.
        selectedSlot_ = getSessionMemAddress(used[0]);
        if (selectedSlot_ != nullptr && *selectedSlot_ != nullptr) {
            pointSocketsAt(*selectedSlot_);
            VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "setSelectedByRemoteLocalAlternate", id_,
                      "reset active to " + (*selectedSlot_)->toString());
        }
    } else {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::SEVERE, "setSelectedByRemoteLocalAlternate", id_,
                  id_ + " remote end wants more than one session ");
        pointSocketsAt(used.empty() ? nullptr : used[0]);
    }
    // The active sub-session survives even if the peer chose another: with turned_ chosen and
    // stunned_ active, just tessar_ is closed.
    used.push_back(active_);
    closeUnusedSessions(used);
    // Must follow the closing, so that the list is refilled from the sub-sessions that are left.
    rebuildLocalCandidates();
    stopStunRefresh();
}

// Refills the local candidates from the remaining sub-sessions. Peer-reflexive ones were learned
// from checks, so they are set aside first and put back if a candidate matching their foundation
// is still there.
void CompoundMediaSessionImpl::rebuildLocalCandidates()
{
    std::vector<AlternateMediaAddress> learned;
    std::copy_if(localCandidates_.begin(), localCandidates_.end(), std::back_inserter(learned),
                 [](const auto& c) { return c.isPeerReflexive(); });
    localCandidates_.clear();
    for (StunnedRtpSession* session : {stunned_, turned_, tessar_})
        if (session != nullptr)
            getLocalAlternatesFromSession(session);
    const idMatch ofFoundation;
    for (const AlternateMediaAddress& candidate : learned) {
        // "abcd7prflx" gives "abcd", the start of the local foundation that
        // addLocalPrflxCandidate() put first. A shorter foundation is taken whole.
        const std::string prefix = candidate.foundation.substr(0, 4);
        if (std::any_of(localCandidates_.begin(), localCandidates_.end(),
                        [&](const auto& c) { return ofFoundation(c, prefix); }))
            localCandidates_.push_back(candidate);
    }
}

void CompoundMediaSessionImpl::closeUnusedSessions(const std::vector<StunnedRtpSession*>& keep)
{
    for (StunnedRtpSession** slot : {&stunned_, &turned_, &tessar_})
        closeUnusedSession(keep, slot);
}

void CompoundMediaSessionImpl::closeUnusedSession(const std::vector<StunnedRtpSession*>& keep, StunnedRtpSession** slot)
{
    if (*slot != nullptr && std::find(keep.begin(), keep.end(), *slot) == keep.end())
        closeSession(slot, CallEndReason::NORMAL);
}

// Detaches a sub-session from everything that refers to it and then closes it. The order matters:
// check list first, then slot and active_, then the sockets, and close() last. An empty slot is
// left alone.
void CompoundMediaSessionImpl::closeSession(StunnedRtpSession** slot, CallEndReason* reason)
{
    StunnedRtpSession* session = *slot;
    if (session == nullptr)
        return;
    // Before the sub-session ends its agents: no pair may keep a check or an agent of it.
    checkList_.removeReleased(session->getAlternates());
    for (StunDetector* detector : {session->getStunRtpDetector(), session->getStunRtcpDetector()})
        if (detector != nullptr)
            checkList_.removeUsing(detector);
    // The slot is emptied before close(), so a report that the sub-session makes while closing no
    // longer matches active_ and does not reach the owner.
    unregisterCheckList(session);
    *slot = nullptr;
    if (active_ == session)
        active_ = nullptr;
    // Relies on active_ having been cleared above; otherwise the closing sub-session would be
    // picked as its own successor.
    withdrawSockets(session);
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "closeSession", id_, "closing " + session->toString());
    session->close(reason); // it ends itself on a later pass
}

// Stops the binding refresh on the sub-sessions that are not carrying the call. The controlling
// side goes by its own active_, the controlled side by the peer's choice if there is one. While
// nothing is chosen, all keep refreshing.
void CompoundMediaSessionImpl::stopStunRefresh()
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "stopStunRefresh", id_, "stopStunRefresh");
    StunnedRtpSession* kept = controlling() ? active_ : chosenSession();
    if (kept == nullptr)
        return;
    for (StunnedRtpSession* session : {stunned_, turned_, tessar_})
        if (session != nullptr && session != kept)
            session->stopStunRefreshBinding();
}

StunnedRtpSession** CompoundMediaSessionImpl::getSessionMemAddress(StunnedRtpSession* session)
{
    // The null test keeps a null argument from matching an empty slot.
    for (StunnedRtpSession** slot : {&stunned_, &turned_, &tessar_})
        if (session != nullptr && *slot == session)
            return slot;
    return nullptr;
}

// The peer's selection goes before active_. Once the selected slot has been emptied, active_ takes
// over again.
StunnedRtpSession* CompoundMediaSessionImpl::chosenSession() const
{
    return selectedSlot_ != nullptr && *selectedSlot_ != nullptr ? *selectedSlot_ : active_;
}

void CompoundMediaSessionImpl::pointRtpAt(StunnedRtpSession* session)
{
    // Remembered even when there is no socket, so that reinstallListeners() can apply it to one
    // that exists later. A null session takes the listener off.
    rtpTarget_ = session;
    if (rtpSocket() != nullptr)
        rtpSocket()->setListener(session != nullptr ? session->getLocalRtpListener() : nullptr);
}

void CompoundMediaSessionImpl::pointRtcpAt(StunnedRtpSession* session)
{
    rtcpTarget_ = session;
    if (rtcpSocket() != nullptr)
        rtcpSocket()->setListener(session != nullptr ? session->getLocalRtcpListener() : nullptr);
}

void CompoundMediaSessionImpl::pointSocketsAt(StunnedRtpSession* session)
{
    pointRtpAt(session);
    pointRtcpAt(session);
}

void CompoundMediaSessionImpl::reinstallListeners()
{
    pointRtpAt(rtpTarget_);
    pointRtcpAt(rtcpTarget_);
}

// Hands over just the components that still lead to the closing sub-session. RTP and RTCP are
// tested separately because followPeerNomination() can point them at different ones.
void CompoundMediaSessionImpl::withdrawSockets(StunnedRtpSession* going)
{
    StunnedRtpSession* heir = active_ != nullptr ? active_ : bestReported();
    if (heir == going)
        heir = nullptr;
    if (rtpTarget_ == going)
        pointRtpAt(heir);
    if (rtcpTarget_ == going)
        pointRtcpAt(heir);
}

void CompoundMediaSessionImpl::mediaConnected(SessionOwnerProxy* proxy, const std::string& mediaName)
{
    // Each sub-session reports through its own proxy, and the call should hear of the active one
    // alone. The slot is read at the time of the report, so a sub-session already closed is
    // ignored.
    if (closed_ || active_ == nullptr || *slotOf(proxy) != active_ || owner_ == nullptr)
        return;
    DeferredRelease::Hold hold(release_);
    owner_->mediaConnected(mediaName);
}

void CompoundMediaSessionImpl::mediaDisconnected(SessionOwnerProxy* proxy, const std::string& mediaName,
                                                 CallEndReason* reason)
{
    if (closed_ || active_ == nullptr || *slotOf(proxy) != active_ || owner_ == nullptr)
        return;
    // The owner may answer the report by closing this session; the hold keeps the object until the
    // call has returned.
    DeferredRelease::Hold hold(release_);
    owner_->mediaDisconnected(mediaName, reason);
}

// The order of the arguments is the order of preference; null entries are skipped.
StunnedRtpSession* CompoundMediaSessionImpl::firstExisting(StunnedRtpSession* a, StunnedRtpSession* b,
                                                           StunnedRtpSession* c, StunnedRtpSession* d) const
{
    for (StunnedRtpSession* session : {a, b, c, d})
        if (session != nullptr)
            return session;
    return nullptr;
}

StunnedRtpSession* CompoundMediaSessionImpl::getActiveSession() const
{
    return firstExisting(chosenSession(), tessar_, turned_, stunned_);
}

// Picks who answers for the public address: the peer's selection, then active_, then tessar_,
// turned_ and stunned_. The public getters use the stored public values if this is active_, and
// otherwise ask the sub-session itself.
StunnedRtpSession* CompoundMediaSessionImpl::publicAnswerer() const
{
    StunnedRtpSession* chosen = selectedSlot_ != nullptr ? *selectedSlot_ : nullptr;
    return chosen != nullptr ? chosen : firstExisting(active_, tessar_, turned_, stunned_);
}

bool CompoundMediaSessionImpl::isActive()
{
    return active_ != nullptr && active_->isActive();
}

bool CompoundMediaSessionImpl::hadMediaBothWays()
{
    return active_ != nullptr && active_->hadMediaBothWays();
}

void CompoundMediaSessionImpl::ack()
{
    if (active_ != nullptr)
        active_->ack();
}

// NORMAL counts as no failure of its own. A different reason stored here wins; otherwise the
// active sub-session is asked, and NORMAL is the answer if it has none.
CallEndReason* CompoundMediaSessionImpl::getFailReason()
{
    if (failReason_ != CallEndReason::NORMAL)
        return failReason_;
    CallEndReason* activeReason = active_ != nullptr ? active_->getFailReason() : nullptr;
    return activeReason != nullptr ? activeReason : failReason_;
}

unsigned CompoundMediaSessionImpl::getLocalMediaPort()
{
    // Before a path is active, stunned_ is preferred here, the reverse of the fallback order in
    // publicAnswerer(). The peer getters below use the same order.
    StunnedRtpSession* session = firstExisting(active_, stunned_, turned_, tessar_);
    return session != nullptr ? session->getLocalMediaPort() : 0;
}

std::string CompoundMediaSessionImpl::getLocalMediaAddress()
{
    StunnedRtpSession* session = firstExisting(active_, stunned_, turned_, tessar_);
    return session != nullptr ? session->getLocalMediaAddress() : std::string();
}

std::string CompoundMediaSessionImpl::getPeerAddress()
{
    StunnedRtpSession* session = firstExisting(active_, stunned_, turned_, tessar_);
    return session != nullptr ? session->getPeerAddress() : std::string();
}

unsigned CompoundMediaSessionImpl::getPeerMediaPort()
{
    StunnedRtpSession* session = firstExisting(active_, stunned_, turned_, tessar_);
    return session != nullptr ? session->getPeerMediaPort() : 0;
}

unsigned CompoundMediaSessionImpl::getPeerMediaControlPort()
{
    StunnedRtpSession* session = firstExisting(active_, stunned_, turned_, tessar_);
    return session != nullptr ? session->getPeerMediaControlPort() : 0;
}

std::string CompoundMediaSessionImpl::getPublicMediaAddress()
{
    StunnedRtpSession* session = publicAnswerer();
    if (session == nullptr)
        return {};
    // More than a getter: it records the address last handed out, which
    // areSignalledCandidatesUsed() later compares with the selection. An extra call after a change
    // would hide that change from the owner.
    publicCacheAddress_ = session == active_ ? publicAddress_ : session->getPublicMediaAddress();
    return publicCacheAddress_;
}

unsigned CompoundMediaSessionImpl::getPublicMediaPort()
{
    StunnedRtpSession* session = publicAnswerer();
    if (session == nullptr)
        return 0;
    const unsigned port = session == active_ ? publicRtpPort_ : session->getPublicMediaPort();
    // A port of 0 means not known yet and must not overwrite the port handed out before.
    if (port != 0)
        publicCachePort_ = port;
    return port;
}

unsigned CompoundMediaSessionImpl::getPublicMediaControlPort()
{
    StunnedRtpSession* session = publicAnswerer();
    if (session == nullptr)
        return 0;
    return session == active_ ? publicRtcpPort_ : session->getPublicMediaControlPort();
}

std::string CompoundMediaSessionImpl::getMediaTransportMethod()
{
    StunnedRtpSession* chosen = chosenSession();
    if (!checkCompleted_ || active_ == nullptr || chosen == nullptr)
        return "ICE";
    return "ICE:" + chosen->getMediaTransportMethod();
}

// Compares the selection with what the public getters last handed out. With port 5000 handed out
// and 62000 selected the result is false, and storeSelection() calls mediaChanged(). Without a
// public address or an active sub-session there is nothing to compare, so it is true. The RTCP
// port is not part of the comparison.
bool CompoundMediaSessionImpl::areSignalledCandidatesUsed()
{
    if (publicAddress_.empty() || active_ == nullptr)
        return true;
    if (publicAddress_ != publicCacheAddress_ || publicRtpPort_ != publicCachePort_)
        return false;
    return active_->getRemoteMediaAddr() == peerAddress_;
}

// Only announces the close: the sub-sessions stay in their slots and the sockets stay open until
// close().
void CompoundMediaSessionImpl::prepareClose()
{
    closing_ = true;
    for (StunnedRtpSession* session : {stunned_, turned_, tessar_})
        if (session != nullptr)
            session->prepareClose();
}

void CompoundMediaSessionImpl::close(CallEndReason* reason)
{
    if (closed_)
        return;
    // Set before anything is torn down, so that a nested close() returns at once and reports from
    // the sub-sessions are dropped.
    closed_ = true;
    if (reason != nullptr)
        failReason_ = reason;
    checkList_.cancel();
    const std::pair<StunnedRtpSession**, const char*> kinds[] = {{&stunned_, " killing STUN session "},
                                                                 {&turned_, " killing TURN session "},
                                                                 {&tessar_, " killing TESSAR session "}};
    // Done while sockets_ is still held, so that closeSession() can take the listeners of each
    // sub-session off the sockets.
    for (const auto& [slot, text] : kinds) {
        if (*slot == nullptr)
            continue;
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "close", id_, id_ + text);
        closeSession(slot, reason);
    }
    if (sockets_) {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "close", id_, id_ + " killing local RTP socket ");
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "close", id_, id_ + " killing local RTCP socket ");
        // The sub-sessions just closed hold the pair until they are gone.
        sockets_->whenSubSessionGone(nullptr);
        sockets_.reset();
    }
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "close", id_, id_ + " killing self ");
    // Must remain the last statement: with no hold on the stack, the object may be gone when this
    // returns.
    release_.release(); // at once, or when the report on the stack has returned
}
