/*
 * Gathers local ICE candidates through up to three sub-sessions, pairs them with the peer's and
 * hands the pairs to the check list. init() creates the sub-sessions, whose reports come back
 * through one proxy each; the masks created_ and reserved_ tell when gathering is over. Pairing
 * then waits for the peer's candidates, whichever side is ready last. Methods that can end in a
 * report to the owner hold release_, because the owner may close the session inside the report and
 * closing can lead to its deletion. For the same reason closed_ is read again after such calls.
 */
#include "media/CompoundMediaSessionImpl.h"

#include "media/CandidatePredicates.h"
#include "media/CompoundMediaSessionOwner.h"
#include "media/IceCandidatePairing.h"
#include "media/IceCredentials.h"
#include "media/IceSocketPair.h"
#include "media/StunnedRtpSession.h"
#include "media/TransportPair.h"
#include "media/TunneledRtpSessionForIce.h"
#include "media/TurnedRtpSession.h"
#include "net/UdpSocket.h"
#include "sdk/core/CallEndReason.h"
#include "sdk/core/UdpPortManager.h"
#include "stun/StunDetector.h"
#include "stun/StunReactorClock.h"
#include "tunnel/TunneledUdpSocket.h"
#include "util/StringUtil.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

#include <algorithm>

const char* const CompoundMediaSessionImpl::CLASSNAME = "CompoundMediaSession";

// The names stand in the order of the enum values, 0 to 5. The cast to unsigned turns a negative
// value into a large one, so the single comparison catches both ends and yields "?".
const char* CompoundMediaSessionImpl::iceOperationStateTxt(IceOperationState state)
{
    static const char* const names[] = {"None", "Failed", "Gather", "GatherDone", "Probe", "ProbeDone"};
    const auto index = static_cast<unsigned>(state);
    return index < std::size(names) ? names[index] : "?";
}

namespace {

const char* const PSEUDO_HOST = "127.0.0.1";

// for_each works on a copy of printCandidate, but the copy refers to the same string, so the lines
// still arrive in text.
std::string candidateLines(const std::vector<AlternateMediaAddress>& list)
{
    std::string text;
    std::for_each(list.begin(), list.end(), printCandidate(text));
    return text;
}

} // namespace

// The id is built from the members, because the parameters have been moved from by then; the clock
// is likewise chosen from settings_. The check list and state machine keep a pointer to id_, which
// is declared before them and so outlives them. In the transition table ProbeDone may go back to
// Probe for a new round of checks, while nothing leads out of Failed.
CompoundMediaSessionImpl::CompoundMediaSessionImpl(Registration* registration, std::string mediaName,
                                                   CompoundMediaSessionOwner* owner, std::string callId, unsigned kbps,
                                                   bool multi, UdpSocket* rtp, UdpSocket* rtcp,
                                                   IceSessionSettings settings)
    : mediaName_(std::move(mediaName)),
      callId_(std::move(callId)),
      id_("Iced " + mediaName_ + " for " + callId_),
      owner_(owner),
      registration_(registration),
      settings_(std::move(settings)),
      ownClock_(settings_.media.clock == nullptr ? std::make_unique<StunReactorClock>(settings_.reactor) : nullptr),
      iceState_(None, iceOperationStateTxt,
                {{None, Gather},
                 {None, Failed},
                 {Gather, GatherDone},
                 {Gather, ProbeDone},
                 {Gather, Failed},
                 {GatherDone, Probe},
                 {GatherDone, ProbeDone},
                 {GatherDone, Failed},
                 {Probe, ProbeDone},
                 {Probe, Failed},
                 {ProbeDone, Probe},
                 {ProbeDone, Failed}},
                TGroup::MEDIA_CTRL, CLASSNAME, &id_),
      stunnedProxy_(owner, this, this),
      turnProxy_(owner, this, this),
      tessarProxy_(owner, this, this),
      sockets_(rtp != nullptr || rtcp != nullptr ? std::make_shared<IceSocketPair>(rtp, rtcp) : nullptr),
      failReason_(CallEndReason::NORMAL),
      checkList_(this, settings_.media.clock != nullptr ? *settings_.media.clock : *ownClock_, &id_),
      kbps_(kbps),
      multi_(multi)
{
}

CompoundMediaSessionImpl::~CompoundMediaSessionImpl()
{
    // The callback set in init() captures this, and the socket pair is shared with the
    // sub-sessions, so it can outlive this object. Clearing the callback keeps it from calling
    // into a destroyed session.
    if (sockets_)
        sockets_->whenSubSessionGone(nullptr);
}

UdpSocket* CompoundMediaSessionImpl::rtpSocket() const
{
    return sockets_ ? sockets_->rtp() : nullptr;
}

UdpSocket* CompoundMediaSessionImpl::rtcpSocket() const
{
    return sockets_ ? sockets_->rtcp() : nullptr;
}

bool CompoundMediaSessionImpl::controlling() const
{
    // Without an owner the session counts as the controlled side.
    return owner_ != nullptr && owner_->isControllingIce();
}

bool CompoundMediaSessionImpl::isReserved()
{
    // Both masks are 0 before init(), so equality alone would report a session as reserved that
    // has not begun to gather.
    return created_ != 0 && created_ == reserved_;
}

// Given sockets are used only when both are there; with one or none, a consecutive pair from the
// port manager takes their place. False means no port manager or no free pair.
bool CompoundMediaSessionImpl::obtainSockets()
{
    if (rtpSocket() != nullptr && rtcpSocket() != nullptr)
        return true;
    UdpSocket* rtp = nullptr;
    UdpSocket* rtcp = nullptr;
    UdpPortManager* ports = settings_.media.ports;
    if (ports == nullptr || !ports->getConsecutiveUdpSockets(&rtp, &rtcp))
        return false;
    sockets_ = std::make_shared<IceSocketPair>(rtp, rtcp);
    return true;
}

void CompoundMediaSessionImpl::init()
{
    if (!iceState_.is(None) || closed_) {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::SEVERE, "init", id_, "init cant be called more than once");
        return;
    }
    // failSession() below closes the session, which can release it; the hold puts the deletion off
    // until this method has returned.
    DeferredRelease::Hold hold(release_);
    if (!obtainSockets()) {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "init", id_, id_ + " cant get its local UDP sockets");
        failSession(CallEndReason::SOCKET_FAILURE);
        return;
    }
    sockets_->whenSubSessionGone([this] { reinstallListeners(); });
    // The sub-sessions are created together and started later, so created_ is complete before the
    // first report. With a registration it is 1 | 4 = 5: a report from STUN makes reserved_ 1 and
    // gathering goes on, and tessar's makes it 5 and ends it. Starting each one at once would let
    // STUN alone match created_ = 1.
    createSubSessions();
    localUfrag_ = IceCredentials::newUserFragment();
    localPassword_ = IceCredentials::newPassword();
    // The move to Gather has to come before the sub-sessions' init(), since mediaReserved() drops
    // a report in any other state and a sub-session may report from inside its init().
    reserved_ = 0;
    (void)iceState_.moveTo(Gather);
    // A sub-session may report (even fail) from inside its init: each is looked at again.
    for (StunnedRtpSession** slot : {&stunned_, &turned_, &tessar_})
        if (*slot != nullptr && !closed_)
            (*slot)->init();
    if (!closed_)
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "init", id_, "gathering local candidates " + id_);
}

// True for the NAT types not listed here, which includes Unknown and UdpBlocked.
bool CompoundMediaSessionImpl::needTurn() const
{
    const UdpNatType nat = settings_.media.natType;
    return nat != OpenInternet && nat != SymmetricUdpFirewall && nat != FullConeNat;
}

// TURN needs a missing registration and tessar an existing one, so the two never occur together:
// created_ ends up as 1 (STUN alone), 3 (with TURN) or 5 (with tessar).
void CompoundMediaSessionImpl::createSubSessions()
{
    const StunMediaSettings& media = settings_.media;
    auto* stunned = new IceSubSession<StunnedRtpSession>(sockets_, mediaName_, &stunnedProxy_, callId_, sockets_->rtp(),
                                                         sockets_->rtcp(), media, settings_.reactor);
    // The STUN sub-session is created even when it must not gather, because getSessionForType()
    // sends host and reflexive candidates to it.
    if (!settings_.stunMediaEnabled || media.natType == Unknown || media.natType == UdpBlocked)
        stunned->disableGathering();
    stunned_ = stunned;
    created_ |= STUNNED;
    if (settings_.turnMediaEnabled && registration_ == nullptr && needTurn()) {
        turned_ = new IceSubSession<TurnedRtpSession>(sockets_, mediaName_, &turnProxy_, callId_, sockets_->rtp(),
                                                      sockets_->rtcp(), media, settings_.reactor);
        created_ |= TURNED;
    }
    if (registration_ != nullptr) {
        tessar_ = new IceSubSession<TunneledRtpSessionForIce>(sockets_, registration_, mediaName_, &tessarProxy_,
                                                              callId_, kbps_, multi_, sockets_->rtp(), sockets_->rtcp(),
                                                              media, settings_.reactor);
        created_ |= TESSAR;
        tessarCreated_ = true;
    }
    if (!givenPeer_.address.empty())
        for (StunnedRtpSession* session : {stunned_, turned_, tessar_})
            if (session != nullptr)
                session->setPeerAddress(givenPeer_.address, givenPeer_.rtpPort, givenPeer_.rtcpPort);
}

// Returns the address of the member rather than the session, so that callers can tell the kind by
// comparing addresses and closeSession() can work on the member itself. A proxy that is neither of
// the first two counts as tessar's.
StunnedRtpSession** CompoundMediaSessionImpl::slotOf(SessionOwnerProxy* proxy)
{
    if (proxy == &stunnedProxy_)
        return &stunned_;
    if (proxy == &turnProxy_)
        return &turned_;
    return &tessar_;
}

unsigned CompoundMediaSessionImpl::bitOf(StunnedRtpSession** slot) const
{
    return slot == &stunned_ ? STUNNED : slot == &turned_ ? TURNED : TESSAR;
}

const char* CompoundMediaSessionImpl::kindOf(StunnedRtpSession** slot) const
{
    return slot == &stunned_ ? "STUN" : slot == &turned_ ? "TURN" : "TESSAR";
}

void CompoundMediaSessionImpl::mediaReserved(SessionOwnerProxy* proxy, const std::string&)
{
    StunnedRtpSession** slot = slotOf(proxy);
    // A report that comes after gathering has ended, or from a sub-session already let go, changes
    // nothing.
    if (!iceState_.is(Gather) || *slot == nullptr)
        return;
    DeferredRelease::Hold hold(release_);
    // The bit is set first, because takeSocketsByRank() and the completeness test below both read
    // reserved_.
    reserved_ |= bitOf(slot);
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "mediaReserved", id_,
              id_ + (slot == &stunned_  ? "got STUNned local candidate"
                     : slot == &turned_ ? "got TURNed local candidate"
                                        : "got TESSAR local candidate"));
    getLocalAlternatesFromSession(*slot);
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "mediaReserved", id_,
              "Local Candidates:\n" + candidateLines(localCandidates_));
    takeSocketsByRank(slot);
    if (reserved_ == created_)
        gatheringComplete();
}

// Ranks tessar before TURN before STUN, whatever the order of the reports. If STUN reports first
// it gets the sockets and tessar takes them over later; if tessar reports first, STUN's later
// report finds tessarReported true and leaves them alone.
void CompoundMediaSessionImpl::takeSocketsByRank(StunnedRtpSession** slot)
{
    const bool tessarReported = (reserved_ & TESSAR) != 0 && tessar_ != nullptr;
    const bool turnReported = (reserved_ & TURNED) != 0 && turned_ != nullptr;
    if (slot == &tessar_ || (slot == &turned_ && !tessarReported) ||
        (slot == &stunned_ && !tessarReported && !turnReported))
        pointSocketsAt(*slot);
}

// Uses the same ranking as takeSocketsByRank(). A sub-session that exists but has not reported is
// passed over, and null means that none has reported.
StunnedRtpSession* CompoundMediaSessionImpl::bestReported() const
{
    if (tessar_ != nullptr && (reserved_ & TESSAR) != 0)
        return tessar_;
    if (turned_ != nullptr && (reserved_ & TURNED) != 0)
        return turned_;
    if (stunned_ != nullptr && (reserved_ & STUNNED) != 0)
        return stunned_;
    return nullptr;
}

void CompoundMediaSessionImpl::gatheringComplete()
{
    (void)iceState_.moveTo(GatherDone);
    VDC_TRACE(
        TGroup::MEDIA_CTRL, TLevel::INFO, "mediaReserved", id_,
        std::string("all local candidates are gathered. ") +
            (remoteCandidates_.empty() ? " holding probing till we receive remote candidates." : " starting probing."));
    // The state is GatherDone by now, so this call also starts pairing when the peer's candidates
    // are already here. The checks may then complete and the owner close the session, hence the
    // test that follows.
    updateCredentialsInStunners();
    if (closed_)
        return;
    if (owner_ != nullptr)
        owner_->mediaReserved(mediaName_);
    // Both conditions are read after the report, because the owner may have closed the session or
    // passed in the peer's candidates during it.
    if (!closed_ && !remoteCandidates_.empty())
        pairCandidates();
}

void CompoundMediaSessionImpl::mediaFailed(SessionOwnerProxy* proxy, MediaSession*, CallEndReason* reason)
{
    StunnedRtpSession** slot = slotOf(proxy);
    // Sub-sessions may still report while the whole session is being closed; such a report must
    // not start a second failure.
    if (closing_ || closed_ || *slot == nullptr)
        return;
    DeferredRelease::Hold hold(release_);
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "mediaFailed", id_, id_ + " gathering failed");
    // Read before closeSession() gets the slot, since the comparison would mean nothing once the
    // slot has changed.
    const bool wasActive = *slot == active_;
    if (iceState_.is(Gather)) {
        failGathering(slot, reason);
        return;
    }
    // A failed sub-session ends itself: it is let go in every state, so that nothing of it is
    // used once it is gone. Without any left nothing could ever complete or carry the stream.
    closeSession(slot, CallEndReason::MEDIA_CLOSED);
    const bool noneLeft = stunned_ == nullptr && turned_ == nullptr && tessar_ == nullptr;
    // Losing the chosen sub-session after the checks is fatal, as is losing the last one. In
    // GatherDone or Probe the session carries on with those that remain: a STUN failure while
    // tessar is still there closes STUN alone.
    if ((iceState_.is(ProbeDone) && wasActive) || noneLeft) {
        (void)iceState_.moveTo(Failed);
        failSession(reason);
    }
}

void CompoundMediaSessionImpl::failGathering(StunnedRtpSession** slot, CallEndReason* reason)
{
    // Clearing both bits lets the remaining reports complete the gathering. With created_ 5 and
    // reserved_ 1, a tessar failure leaves 1 and 1, so gathering is done; with created_ 5 and
    // reserved_ 0, a STUN failure leaves 4 and 0, and tessar is still awaited.
    created_ &= ~bitOf(slot);
    reserved_ &= ~bitOf(slot);
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "mediaFailed", id_,
              id_ + " gathering of " + kindOf(slot) + " candidate failed");
    closeSession(slot, CallEndReason::MEDIA_CLOSED);
    // An empty created_ must get past this test, as it means that no sub-session is left and the
    // failure has to be reported.
    if (created_ != 0 && created_ != reserved_)
        return;
    (void)iceState_.moveTo(GatherDone);
    if (created_ == 0) {
        (void)iceState_.moveTo(Failed);
        failSession(reason);
        return;
    }
    // Besides passing on the credentials, this pairs the candidates if the peer's have arrived,
    // since the state is GatherDone.
    updateCredentialsInStunners();
    if (!closed_ && owner_ != nullptr)
        owner_->mediaReserved(mediaName_);
}

void CompoundMediaSessionImpl::failSession(CallEndReason* reason)
{
    // Stored before the report, so that the reason is already in place while the owner handles it.
    failReason_ = reason;
    if (owner_ != nullptr)
        owner_->mediaFailed(this, reason);
    close(reason); // nothing more when the owner closed inside the report
}

void CompoundMediaSessionImpl::setRemoteIceUFrag(const std::string& ufrag)
{
    // New credentials can set off pairing and checks, and with them a report in which the owner
    // closes the session.
    DeferredRelease::Hold hold(release_);
    remoteUfrag_ = ufrag;
    updateCredentialsInStunners();
}

void CompoundMediaSessionImpl::setRemoteIcePass(const std::string& password)
{
    DeferredRelease::Hold hold(release_);
    remotePassword_ = password;
    updateCredentialsInStunners();
}

void CompoundMediaSessionImpl::updateCredentialsInStunners()
{
    if (closed_)
        return;
    for (StunnedRtpSession* session : {stunned_, turned_, tessar_})
        if (session != nullptr)
            registerCheckList(session);
    // Pairing starts from here only in GatherDone. Once it has moved the state to Probe, changed
    // credentials merely renew the listeners; if the plan had nothing to probe, the state stays
    // and the next call tries again.
    if (iceState_.is(GatherDone) && !remoteCandidates_.empty())
        pairCandidates();
}

// Can be called repeatedly as credentials come in. The local ones are set on the detectors at
// once, but the check list is registered only when both user fragments are known, because the user
// name is made of both.
void CompoundMediaSessionImpl::registerCheckList(StunnedRtpSession* session)
{
    StunDetector* rtp = session->getStunRtpDetector();
    StunDetector* rtcp = session->getStunRtcpDetector();
    if (rtp == nullptr || rtcp == nullptr)
        return;
    for (StunDetector* detector : {rtp, rtcp}) {
        if (!localUfrag_.empty())
            detector->setLocalUser(localUfrag_);
        if (!localPassword_.empty())
            detector->setLocalPassword(localPassword_);
    }
    if (localUfrag_.empty() || remoteUfrag_.empty())
        return;
    // An incoming ICE check names the receiver's fragment first: with "abcd" here and "wxyz" at
    // the peer, its requests carry "abcd:wxyz".
    const std::string user = localUfrag_ + ":" + remoteUfrag_;
    unregisterCheckList(session); // an earlier user name of the peer's goes
    rtp->addServerListener(user, &checkList_);
    rtcp->addServerListener(user, &checkList_);
    // The full user name is kept because remoteUfrag_ may have changed by the time the listener is
    // removed, and removal needs the name used at registration.
    registered_.push_back(Registered{rtp, rtcp, user});
}

// Finds the entry by its RTP detector and removes both listeners through it; does nothing for a
// sub-session that was never registered.
void CompoundMediaSessionImpl::unregisterCheckList(StunnedRtpSession* session)
{
    StunDetector* rtp = session->getStunRtpDetector();
    if (rtp == nullptr)
        return;
    const auto entry =
        std::find_if(registered_.begin(), registered_.end(), [&](const Registered& r) { return r.rtp == rtp; });
    if (entry == registered_.end())
        return;
    entry->rtp->removeServerListener(entry->user, &checkList_);
    entry->rtcp->removeServerListener(entry->user, &checkList_);
    registered_.erase(entry);
}

void CompoundMediaSessionImpl::setPeersAlternates(const std::vector<AlternateMediaAddress>& alternates)
{
    if (closed_)
        return;
    DeferredRelease::Hold hold(release_);
    std::vector<AlternateMediaAddress> accepted = alternates;
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "setPeersAlternates", id_, "got remote alternates");
    const bool usable = IceCandidatePairing::acceptPeerCandidates(accepted, [this](const std::string& foundation) {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "setPeersAlternates", id_,
                  "not rtp/rtcp foundation " + foundation);
    });
    if (!usable) {
        (void)iceState_.moveTo(Failed);
        failSession(CallEndReason::BAD_SDP);
        return;
    }
    // The sizes are compared first because std::equal would otherwise read past a shorter stored
    // list. A repeated list leaves running checks undisturbed, but the same candidates in another
    // order count as a new list.
    if (accepted.size() == remoteCandidates_.size() &&
        std::equal(accepted.begin(), accepted.end(), remoteCandidates_.begin(), sameCandidate))
        return;
    remoteCandidates_ = std::move(accepted);
    // Until gathering is over the list is just stored; gatheringComplete() or
    // updateCredentialsInStunners() pairs it later.
    if (iceState_.is(None) || iceState_.is(Failed) || iceState_.is(Gather))
        return;
    // A new list reopens the outcome, so getAlternates() offers the full set of local candidates
    // again until the checks complete.
    checkCompleted_ = false;
    // The controlled side takes its selection from the peer, so one made for the old list must not
    // linger.
    if (!controlling()) {
        selectedLocalRtp_ = AlternateMediaAddress();
        selectedLocalRtcp_ = AlternateMediaAddress();
    }
    pairCandidates();
}

// Copies our own tessar candidates into the remote list, skipping those already there. The caller
// has checked that tessar_ is not null.
void CompoundMediaSessionImpl::addTessarRemoteCandidates()
{
    for (const AlternateMediaAddress& own : tessar_->getAlternates())
        if (std::none_of(remoteCandidates_.begin(), remoteCandidates_.end(),
                         [&](const auto& c) { return sameCandidate(c, own); }))
            remoteCandidates_.push_back(own);
}

void CompoundMediaSessionImpl::pairCandidates()
{
    auto anyOfType = [](const std::vector<AlternateMediaAddress>& list, const char* type) {
        return std::any_of(list.begin(), list.end(),
                           [type](const auto& c) { return StringUtil::equalsIgnoreCase(c.type, type); });
    };
    // Both flags latch: once a tunnel candidate has been seen, a later list without one does not
    // reset them. They are settled before our own tessar candidates may join the remote list, so
    // those do not count as the peer's in this round.
    peerHasTessar_ = peerHasTessar_ || anyOfType(remoteCandidates_, AlternateMediaAddress::TUNNEL);
    localHasTessar_ = localHasTessar_ || anyOfType(localCandidates_, AlternateMediaAddress::TUNNEL);
    if (localHasTessar_ && !peerHasTessar_ && anyOfType(remoteCandidates_, AlternateMediaAddress::RELAY) &&
        tessar_ != nullptr)
        addTessarRemoteCandidates();
    // The stable sort keeps candidates that compare equal in the order in which they were
    // gathered.
    std::stable_sort(localCandidates_.begin(), localCandidates_.end(), candidateLess);
    showCandidates("pairCandidates");
    // The generation is stepped before the pairs are added, so that prune() below can tell pairs
    // left from an earlier round from those of this plan.
    checkList_.stepPruneCounter();
    // The callback tells the planner whether a local candidate has a detector to send checks from;
    // it has none when its sub-session does not exist.
    const IceCandidatePairing::Plan plan =
        IceCandidatePairing::plan(localCandidates_, remoteCandidates_, peerHasTessar_ && localHasTessar_,
                                  [this](const AlternateMediaAddress& c) { return getStunner(c) != nullptr; });
    for (const std::string& note : plan.notes)
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "pairCandidates", id_, note);
    if (plan.probing)
        (void)iceState_.moveTo(Probe);
    for (const auto& [local, remote] : plan.pairs)
        (void)checkList_.add(makePair(local, remote, false));
    if (plan.badSdp) {
        (void)iceState_.moveTo(Failed);
        failSession(CallEndReason::BAD_SDP);
        return;
    }
    checkList_.prune();
    (void)checkList_.scheduleCheck(); // may complete, and the owner may close the session then
}

std::unique_ptr<TransportPair> CompoundMediaSessionImpl::makePair(const AlternateMediaAddress& local,
                                                                  const AlternateMediaAddress& remote, bool nominated)
{
    // The credentials are passed as members because the pair refers to them, so temporaries would
    // not do. The role is asked of the owner for each new pair.
    return std::make_unique<TransportPair>(&checkList_, getStunner(local), localUfrag_, remoteUfrag_, remotePassword_,
                                           local, remote, controlling(), nominated);
}

std::vector<AlternateMediaAddress> CompoundMediaSessionImpl::getAlternates()
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "getAlternates", id_,
              id_ + " asked for local alternates check is completed = " + (checkCompleted_ ? "1" : "0"));
    if (!checkCompleted_)
        return localCandidates_;
    // Only the valid pairs that exist: a component without one has no candidate to offer.
    std::vector<AlternateMediaAddress> valid;
    // RTP comes before RTCP, so a completed check yields at most two candidates.
    for (const TransportPair* pair : {checkList_.getValidRtpPair(), checkList_.getValidRtcpPair()})
        if (pair != nullptr)
            valid.push_back(pair->getLocalAlternate());
    return valid;
}

std::vector<AlternateMediaAddress> CompoundMediaSessionImpl::getValidRemoteAlternates()
{
    if (remoteCandidates_.empty())
        return {};
    // The two selected candidates are returned as they stand; while no selection has been stored
    // they are default-constructed.
    std::vector<AlternateMediaAddress> valid = {selectedRemoteRtp_, selectedRemoteRtcp_};
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "getValidRemoteAlternates", id_,
              "Valid Remote Candidates:\n" + candidateLines(valid));
    return valid;
}

// Null means an unknown type or a sub-session that is not there, so callers must test the result.
StunnedRtpSession* CompoundMediaSessionImpl::getSessionForType(const std::string& type) const
{
    if (StringUtil::equalsIgnoreCase(type, AlternateMediaAddress::HOST) ||
        StringUtil::equalsIgnoreCase(type, AlternateMediaAddress::SERVER_REFLEXIVE) ||
        StringUtil::equalsIgnoreCase(type, AlternateMediaAddress::PEER_REFLEXIVE))
        return stunned_;
    if (StringUtil::equalsIgnoreCase(type, AlternateMediaAddress::RELAY))
        return turned_;
    if (StringUtil::equalsIgnoreCase(type, AlternateMediaAddress::TUNNEL))
        return tessar_;
    return nullptr;
}

StunDetector* CompoundMediaSessionImpl::getStunner(const AlternateMediaAddress& candidate) const
{
    StunnedRtpSession* session = getSessionForType(candidate.type);
    if (session == nullptr)
        return nullptr;
    // Component 1 is RTP; any other number gets the RTCP detector.
    return candidate.component == 1 ? session->getStunRtpDetector() : session->getStunRtcpDetector();
}

void CompoundMediaSessionImpl::showCandidates(const char* method) const
{
    // Leaves early so that the candidate texts are not built when nobody would see them.
    if (!TraceFunctor<TraceWrapper>::isOn(TGroup::MEDIA_CTRL, TLevel::DEBUG))
        return;
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, method, id_, "Local Candidates:\n" + candidateLines(localCandidates_));
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, method, id_,
              "Remote Candidates:\n" + candidateLines(remoteCandidates_));
}

void CompoundMediaSessionImpl::getLocalAlternatesFromSession(StunnedRtpSession* session)
{
    for (const AlternateMediaAddress& candidate : session->getAlternates())
        localCandidates_.push_back(candidate);
}

void CompoundMediaSessionImpl::setPeerAddress(const std::string& address, unsigned rtpPort, unsigned rtcpPort)
{
    for (StunnedRtpSession* session : {stunned_, turned_, tessar_})
        if (session != nullptr)
            session->setPeerAddress(address, rtpPort, rtcpPort);
    // Remembered as well as passed on, because createSubSessions() has to hand it to sub-sessions
    // that do not exist yet.
    givenPeer_ = GivenPeer{address, rtpPort, rtcpPort};
    // A throwaway candidate serves only to turn the address text and RTP port into an InetAddr.
    peerAddress_ = AlternateMediaAddress("", 1, address, rtpPort, 1, "", "", "", 0).getInetAddress();
}

void CompoundMediaSessionImpl::setRemoteAddress(const std::string& address, unsigned rtpPort, unsigned rtcpPort)
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "setRemoteAddress", id_,
              address + ":" + std::to_string(rtpPort) + " rtcp: " + std::to_string(rtcpPort) + ", ICE state is " +
                  iceState_.name());
    // The tunnel service's placeholder host is reached at its local pseudo address.
    const std::string onWire = TunneledUdpSocket::isPseudoAddress(address) ? PSEUDO_HOST : address;
    for (StunnedRtpSession* session : {stunned_, turned_, tessar_})
        if (session != nullptr)
            session->setRemoteAddress(onWire, rtpPort, rtcpPort);
    stopStunRefresh();
}
