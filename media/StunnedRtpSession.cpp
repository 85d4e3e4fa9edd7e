/*
 * Relays RTP and RTCP between a softphone and a far end over four UDP senders, and reports to the
 * owner when the public side is ready or has failed. init() builds the senders, applies addresses
 * given earlier and then starts one gathering probe per public sender; stunDetected() reports the
 * reservation once both have an address. Data crosses over: a packet read on a local socket leaves
 * through the public one and the reverse, so the softphone's address is set on the public senders
 * and the far end's on the local ones. The flags closing_, closed_ and failed_ decide which late
 * events still count, and the terminator ends the session on a later pass.
 */
#include "media/StunnedRtpSession.h"

#include "media/MediaSessionOwner.h"
#include "media/SoftphoneMediaAddress.h"
#include "media/StunSender.h"
#include "media/Terminator.h"
#include "media/UdpSender.h"
#include "net/NetUtil.h"
#include "net/UdpSocket.h"
#include "sdk/core/CallEndReason.h"
#include "sdk/core/UdpPortManager.h"
#include "stun/StunReactorClock.h"
#include "stun/StunUtils.h"
#include "thread/TimerUtil.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"
#include "util/Utils.h"

#include <algorithm>
#include <sstream>

const char* const StunnedRtpSession::CLASSNAME = "StunnedRtpSession";
const char* const StunnedRtpSession::GATHER_USER = "Qa58ew27";

namespace {

// An RTCP port of 0 means none was given, and the port after RTP is used: 5004 with 0 gives 5005,
// while 5004 with 6000 gives 6000. The mask keeps the result within 16 bits, so 65535 with 0 wraps
// to 0.
unsigned rtcpPortFor(unsigned rtpPort, unsigned rtcpPort)
{
    return rtcpPort != 0 ? rtcpPort : (rtpPort + 1) & 0xffffu;
}

// Only the low 16 bits of the port are kept, since the narrower type could hold no more.
InetAddr addressOf(const std::string& text, unsigned port)
{
    return NetUtil::parseAddress(text, static_cast<unsigned short>(port & 0xffffu));
}

} // namespace

// Static and given the name as an argument because the constructor calls it while members are
// still being initialized. An interval below the minimum is raised to it with a warning, so 0
// never becomes a zero period.
int StunnedRtpSession::refreshPeriodOf(unsigned seconds, const std::string& name)
{
    if (seconds < StunMediaSettings::MIN_REFRESH_SECONDS) {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "ctor", name,
                  "WARNING: refreshBindingInterval " + std::to_string(seconds) + " is taken as " +
                      std::to_string(StunMediaSettings::MIN_REFRESH_SECONDS) + " s for " + name);
        seconds = StunMediaSettings::MIN_REFRESH_SECONDS;
    }
    // The cap keeps the product within an int: at most 65535 * 1000 = 65,535,000 ms. An interval
    // of 20 gives 20,000.
    return static_cast<int>(std::min(seconds, 65535u)) * 1000;
}

// Initialization follows the declaration order in the class, and several members depend on it:
// settings_ has to be set before ownClock_ and clock_, and mediaName_ and callId_ before the
// refresh period, which reads the members because the parameters have been moved from. A clock in
// the settings is borrowed; without one the session creates its own, and clock_ points to
// whichever applies. No socket is reserved here, that waits for init().
StunnedRtpSession::StunnedRtpSession(std::string mediaName, MediaSessionOwner* owner, std::string callId,
                                     UdpSocket* rtpSocket, UdpSocket* rtcpSocket, StunMediaSettings settings,
                                     Reactor* reactor)
    : mediaName_(std::move(mediaName)),
      callId_(std::move(callId)),
      owner_(owner),
      givenRtpSocket_(rtpSocket),
      givenRtcpSocket_(rtcpSocket),
      settings_(std::move(settings)),
      ownClock_(settings_.clock == nullptr ? std::make_unique<StunReactorClock>(reactor) : nullptr),
      clock_(settings_.clock != nullptr ? settings_.clock : ownClock_.get()),
      refreshPeriodMs_(refreshPeriodOf(settings_.refreshBindingSeconds, mediaName_ + " for " + callId_)),
      srflxFoundation_(Utils::generateRandom(4)),
      hostFoundation_(Utils::generateRandom(4)),
      stunPassword_(Utils::generateRandom(16)),
      terminator_(std::make_unique<Terminator>(this, reactor))
{
}

StunnedRtpSession::~StunnedRtpSession()
{
    // Done in the body so that the senders, which hold references to this session and its clock,
    // go while every member still exists. Left to the implicit order, terminator_ and the other
    // members declared after them would be gone first.
    dropSenders();
}

void StunnedRtpSession::dropSenders()
{
    localRtpSender_.reset();
    localRtcpSender_.reset();
    publicRtpSender_.reset();
    publicRtcpSender_.reset();
}

std::string StunnedRtpSession::toString() const
{
    return "Stunned " + mediaName_ + " for " + callId_;
}

// The flag is set before any work is done, so an init() that failed cannot be repeated on the same
// object either.
bool StunnedRtpSession::initOnce()
{
    if (initCalled_) {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::SEVERE, "init", toString(), "init cant be called more than once");
        return false;
    }
    initCalled_ = true;
    return true;
}

// The order matters: stored addresses need the senders, and gathering comes last because a probe
// can fail at once and bring the owner's close() back into this session. When the senders cannot
// be built the failure has already been reported, so there is nothing left to do.
void StunnedRtpSession::init()
{
    if (!initOnce())
        return;
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "init", toString(), "Starting 4 UdpSockets for " + toString());
    if (!initStunDetectors(givenRtpSocket_, givenRtcpSocket_, nullptr, nullptr))
        return;
    applyPendingAddresses();
    doGather();
}

// Both pointers are cleared again on failure, so the caller sees either a full pair or two nulls.
// Settings without a port manager count as a failure to reserve.
bool StunnedRtpSession::reservePair(UdpSocket*& rtp, UdpSocket*& rtcp)
{
    rtp = nullptr;
    rtcp = nullptr;
    if (settings_.ports != nullptr && settings_.ports->getConsecutiveUdpSockets(&rtp, &rtcp))
        return true;
    rtp = nullptr;
    rtcp = nullptr;
    return false;
}

bool StunnedRtpSession::initStunDetectors(UdpSocket* localRtp, UdpSocket* localRtcp, UdpSocket* publicRtp,
                                          UdpSocket* publicRtcp)
{
    // One missing socket is enough to reserve a whole new pair, since RTP and RTCP need
    // consecutive ports; a single socket that was handed in is then not used. The flag also tells
    // the senders whether they own their sockets.
    const bool ownLocal = localRtp == nullptr || localRtcp == nullptr;
    if (ownLocal && !reservePair(localRtp, localRtcp)) {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "init", toString(), "Failed reserving the local UDP sockets!!");
        reportFailed(CallEndReason::SOCKET_FAILURE);
        return false;
    }
    const bool ownPublic = publicRtp == nullptr || publicRtcp == nullptr;
    if (ownPublic && !reservePair(publicRtp, publicRtcp)) {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "init", toString(),
                  "Failed reserving the public side UDP sockets!!");
        // No sender has taken the local pair yet, so a pair reserved above has to be released
        // here. Sockets handed in belong to the caller and are left alone.
        if (ownLocal) {
            delete localRtp;
            delete localRtcp;
        }
        reportFailed(CallEndReason::SOCKET_FAILURE);
        return false;
    }
    // Each sender gets its own socket first and the opposite side's socket as its way out, which
    // is what makes the relay. Only the RTP sender receives the marker bit setting, as RTCP
    // packets have no such bit.
    localRtpSender_ =
        std::make_unique<UdpSender>(*this, localRtp, publicRtp, true, ownLocal, settings_.forceRtpMarkerBit);
    localRtcpSender_ = std::make_unique<UdpSender>(*this, localRtcp, publicRtcp, false, ownLocal, false);
    // Both public senders share one user and password. The user is the same text that
    // getAlternates() gives as the foundation of the server reflexive candidates.
    publicRtpSender_ =
        std::make_unique<StunSender>(*this, publicRtp, localRtp, true, settings_.stunServers, srflxFoundation_,
                                     stunPassword_, ownPublic, *clock_, refreshPeriodMs_);
    publicRtcpSender_ =
        std::make_unique<StunSender>(*this, publicRtcp, localRtcp, false, settings_.stunServers, srflxFoundation_,
                                     stunPassword_, ownPublic, *clock_, refreshPeriodMs_);
    return true;
}

void StunnedRtpSession::doGather()
{
    // Without gathering no detection result is awaited, so the reservation is reported right away.
    if (!gatheringEnabled_) {
        reportReserved();
        return;
    }
    const std::string user = GATHER_USER;
    const InetAddr server = settings_.activeStunServer;
    publicRtpSender_->probe(server, user, "", 0);
    // The first probe may already have failed and had the session closed: closing stops the
    // senders but keeps them until the session goes.
    if (!closing_ && publicRtcpSender_)
        publicRtcpSender_->probe(server, user, "", 0);
}

// An empty address marks an entry that was never given. The entries are not cleared afterwards, so
// a second call would apply them again.
void StunnedRtpSession::applyPendingAddresses()
{
    const PendingAddress peer = pendingPeer_;
    const PendingAddress remote = pendingRemote_;
    if (peer.stored())
        applyPeerAddress(peer.address, peer.rtpPort, peer.rtcpPort);
    if (remote.stored())
        applyRemoteAddress(remote.address, remote.rtpPort, remote.rtcpPort);
}

// The start time is taken before the owner is called, so a dump made inside that call already has
// it. After a close or a failure the owner hears nothing of a reservation.
void StunnedRtpSession::reportReserved()
{
    markStarted();
    if (owner_ != nullptr && !closed_ && !failed_)
        owner_->mediaReserved(mediaName_);
}

// The reason is stored before the owner is told, so getFailReason() already answers inside the
// mediaFailed() call.
void StunnedRtpSession::reportFailed(CallEndReason* reason)
{
    failReason_ = reason;
    tellFailed(reason);
}

void StunnedRtpSession::tellFailed(CallEndReason* reason)
{
    // Set before the owner is called, so that a detection arriving during or after the report
    // cannot announce a reservation.
    failed_ = true;
    if (owner_ != nullptr && !closed_)
        owner_->mediaFailed(this, reason);
    // The owner forgets a failed session and never closes it later: it ends itself, sockets,
    // relays and checks with it, on a later pass. A failure that comes before that pass is
    // still reported; the owner may close inside a report, which arms the same pass.
    terminator_->arm();
}

void StunnedRtpSession::markStarted()
{
    mediaStart_ = TimerUtil::gettimeofday();
}

// From here on socket errors and closures are ignored, but the senders keep relaying until
// close(). The dump is traced now, while the counters and addresses are still there.
void StunnedRtpSession::prepareClose()
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::MAIN, "prepareClose", toString(),
              "Preparing closure of " + toString() + "\n" + getDump());
    closing_ = true;
}

// Both flags are set before the senders are stopped, so whatever stopping them reports back is not
// passed to the owner. The senders are only stopped, not destroyed, because the call may come from
// within one of them; deletion is left to the terminator. Works before init() too, when the
// senders are null.
void StunnedRtpSession::close(CallEndReason*)
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "close", toString(), "Terminating " + toString());
    closing_ = true;
    closed_ = true;
    for (UdpSender* sender : {localRtpSender_.get(), localRtcpSender_.get()})
        if (sender != nullptr)
            sender->stop();
    for (StunSender* sender : {publicRtpSender_.get(), publicRtcpSender_.get()})
        if (sender != nullptr)
            sender->stop();
    terminator_->arm();
}

// Restarts the time from which getDump() works out its rates; the packet and byte counters are
// left as they are.
void StunnedRtpSession::ack()
{
    markStarted();
}

// The public RTP sender stands for all four, as they are created together. A later call before
// init() replaces the stored address.
void StunnedRtpSession::setPeerAddress(const std::string& address, unsigned rtpPort, unsigned rtcpPort)
{
    if (!publicRtpSender_) {
        pendingPeer_ = PendingAddress{address, rtpPort, rtcpPort};
        return;
    }
    applyPeerAddress(address, rtpPort, rtcpPort);
}

void StunnedRtpSession::setRemoteAddress(const std::string& address, unsigned rtpPort, unsigned rtcpPort)
{
    if (!publicRtcpSender_) {
        pendingRemote_ = PendingAddress{address, rtpPort, rtcpPort};
        return;
    }
    applyRemoteAddress(address, rtpPort, rtcpPort);
}

// The softphone's address is where the public senders deliver what they receive, and the source
// the local senders expect. With ports 4000 and 0, RTP is set to 4000 and RTCP to 4001 on both
// sides.
void StunnedRtpSession::applyPeerAddress(const std::string& address, unsigned rtpPort, unsigned rtcpPort)
{
    const InetAddr rtp = addressOf(address, rtpPort);
    const InetAddr rtcp = addressOf(address, rtcpPortFor(rtpPort, rtcpPort));
    publicRtpSender_->setSendToAdr(rtp);
    publicRtcpSender_->setSendToAdr(rtcp);
    localRtpSender_->expectFrom(rtp);
    localRtcpSender_->expectFrom(rtcp);
}

// The mirror of applyPeerAddress(): the local senders deliver to the far end, and the public ones
// expect it as their source unless a derived kind turns that check off. The refresh is asked for
// in either case and waits in the sender until a probe to that address is recorded.
void StunnedRtpSession::applyRemoteAddress(const std::string& address, unsigned rtpPort, unsigned rtcpPort)
{
    const InetAddr rtp = addressOf(address, rtpPort);
    const InetAddr rtcp = addressOf(address, rtcpPortFor(rtpPort, rtcpPort));
    localRtpSender_->setSendToAdr(rtp);
    localRtcpSender_->setSendToAdr(rtcp);
    if (checksPublicSender()) {
        publicRtpSender_->expectFrom(rtp);
        publicRtcpSender_->expectFrom(rtcp);
    }
    publicRtpSender_->startRefreshTask(rtp);
    publicRtcpSender_->startRefreshTask(rtcp);
}

bool StunnedRtpSession::isReserved()
{
    return publicRtpSender_ && publicRtcpSender_ && publicRtpSender_->isDetected() && publicRtcpSender_->isDetected();
}

// Needs both public addresses learned and a destination in all four senders, so both
// setPeerAddress() and setRemoteAddress() must have taken effect.
bool StunnedRtpSession::isActive()
{
    return localRtpSender_ && localRtcpSender_ && isReserved() && localRtpSender_->hasSendToAdr() &&
           localRtcpSender_->hasSendToAdr() && publicRtpSender_->hasSendToAdr() && publicRtcpSender_->hasSendToAdr();
}

unsigned StunnedRtpSession::getLocalMediaPort()
{
    return localRtpSender_ ? localRtpSender_->getLocalPort() : 0;
}

std::string StunnedRtpSession::getLocalMediaAddress()
{
    return localRtpSender_ ? localRtpSender_->getLocalAddress() : std::string();
}

std::string StunnedRtpSession::hostAddress() const
{
    // An address from the settings wins over the one found on the host.
    const std::string host =
        settings_.hostAddress.empty() ? NetUtil::getLocalAddress().get_host_addr() : settings_.hostAddress;
    return SoftphoneMediaAddress::choose({}, {}, host).offered;
}

std::string StunnedRtpSession::softphoneAddress() const
{
    const std::string& offered = settings_.softphoneAddress;
    // The wildcard counts as no address, because the softphone could not send to it.
    return offered.empty() || offered == "0.0.0.0" ? hostAddress() : offered;
}

std::string StunnedRtpSession::getPublicMediaAddress()
{
    return publicRtpSender_ ? publicRtpSender_->getPublicAddress() : std::string();
}

unsigned StunnedRtpSession::getPublicMediaPort()
{
    return publicRtpSender_ ? publicRtpSender_->publicAddress().hport() : 0;
}

unsigned StunnedRtpSession::getPublicMediaControlPort()
{
    return publicRtcpSender_ ? publicRtcpSender_->publicAddress().hport() : 0;
}

std::string StunnedRtpSession::getPeerAddress()
{
    if (!publicRtpSender_ || publicRtpSender_->getSendToAdr().haddr() == 0)
        return {};
    return publicRtpSender_->getSendToAdr().get_host_addr();
}

unsigned StunnedRtpSession::getPeerMediaPort()
{
    return publicRtpSender_ ? publicRtpSender_->getSendToAdr().hport() : 0;
}

unsigned StunnedRtpSession::getPeerMediaControlPort()
{
    return publicRtcpSender_ ? publicRtcpSender_->getSendToAdr().hport() : 0;
}

// Host candidates come first, followed by the server reflexive ones if gathering is enabled and
// the learned address differs from the local one. Only the RTP sender is compared, and its result
// decides for RTCP as well.
std::vector<AlternateMediaAddress> StunnedRtpSession::getAlternates()
{
    std::vector<AlternateMediaAddress> list;
    if (!publicRtpSender_ || !publicRtcpSender_)
        return list;
    addHostCandidates(list);
    if (!gatheringEnabled_)
        return list;
    StunSender& rtp = *publicRtpSender_;
    if (rtp.getLocalPort() == rtp.publicAddress().hport() && rtp.getLocalAddress() == rtp.getPublicAddress())
        return list; // no NAT between the socket and the STUN server
    addServerReflexiveCandidates(list);
    return list;
}

// The loop order sets the component numbers ICE uses: 1 for RTP and 2 for RTCP. Both senders must
// exist, which getAlternates() checks.
void StunnedRtpSession::addHostCandidates(std::vector<AlternateMediaAddress>& list)
{
    unsigned component = 1;
    for (StunSender* sender : {publicRtpSender_.get(), publicRtcpSender_.get()})
        list.emplace_back(hostFoundation_, component++, sender->getLocalAddress(), sender->getLocalPort(), 0,
                          AlternateMediaAddress::HOST, "udp", "", 0);
}

// Each public address is paired with the local address and port of the same socket, which ICE
// carries as the related address.
void StunnedRtpSession::addServerReflexiveCandidates(std::vector<AlternateMediaAddress>& list)
{
    unsigned component = 1;
    for (StunSender* sender : {publicRtpSender_.get(), publicRtcpSender_.get()})
        list.emplace_back(srflxFoundation_, component++, sender->getPublicAddress(), sender->publicAddress().hport(), 0,
                          AlternateMediaAddress::SERVER_REFLEXIVE, "udp", sender->getLocalAddress(),
                          sender->getLocalPort());
}

// Address and port both have to match for "Direct", so a NAT that changes only the port still
// gives "STUN".
std::string StunnedRtpSession::getMediaTransportMethod()
{
    if (!publicRtpSender_)
        return "STUN";
    const InetAddr local = publicRtpSender_->socket()->getLocalAddr();
    return local == publicRtpSender_->publicAddress() ? "Direct" : "STUN";
}

// The session keeps ownership: the pointer is null before init() and ends with the senders.
StunDetector* StunnedRtpSession::getStunRtpDetector() const
{
    return publicRtpSender_.get();
}

StunDetector* StunnedRtpSession::getStunRtcpDetector() const
{
    return publicRtcpSender_.get();
}

UdpListener* StunnedRtpSession::getLocalRtpListener() const
{
    return localRtpSender_.get();
}

UdpListener* StunnedRtpSession::getLocalRtcpListener() const
{
    return localRtcpSender_.get();
}

// Relaying goes on without the refresh, and a later setRemoteAddress() starts it again.
void StunnedRtpSession::stopStunRefreshBinding()
{
    for (StunSender* sender : {publicRtpSender_.get(), publicRtcpSender_.get()})
        if (sender != nullptr)
            sender->stopRefreshTask();
}

// The remote getters read the local senders, since those send to the far end; the peer getters
// read the public ones.
unsigned StunnedRtpSession::getRemoteMediaPort() const
{
    return localRtpSender_ ? localRtpSender_->getSendToAdr().hport() : 0;
}

unsigned StunnedRtpSession::getRemoteMediaControlPort() const
{
    return localRtcpSender_ ? localRtcpSender_->getSendToAdr().hport() : 0;
}

InetAddr StunnedRtpSession::getRemoteMediaAddr() const
{
    return localRtpSender_ ? localRtpSender_->getSendToAdr() : InetAddr();
}

bool StunnedRtpSession::isRejected() const
{
    return (publicRtpSender_ && publicRtpSender_->isFailed()) || (publicRtcpSender_ && publicRtcpSender_->isFailed());
}

// Whichever sender is detected second finds the other one ready and reports, so the order of the
// two answers does not matter.
void StunnedRtpSession::stunDetected(StunSender* sender)
{
    StunSender* other = sender == publicRtpSender_.get() ? publicRtcpSender_.get() : publicRtpSender_.get();
    if (other != nullptr && other->isDetected())
        reportReserved();
}

// One failed sender is enough to fail the session, whatever the other one has learned. If both
// fail before the session is deleted, the owner is told twice.
void StunnedRtpSession::stunFailed(const StunSender*, StunFailureReason reason, const std::string&)
{
    tellFailed(StunUtils::stunFailureToCallEndReason(reason));
}

// A socket that fails or closes once closing has begun is expected, so it is neither logged nor
// reported.
bool StunnedRtpSession::socketFailureCounts(const std::string& warning)
{
    if (closing_)
        return false;
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "udpError", toString(), warning);
    return true;
}

void StunnedRtpSession::udpError(UdpSender* sender, const std::string& text)
{
    if (socketFailureCounts("Got error from " + sender->toString() + ": " + text))
        reportFailed(CallEndReason::SOCKET_FAILURE);
}

void StunnedRtpSession::udpClosed(UdpSender* sender, const std::string& text)
{
    if (socketFailureCounts("UdpSocket " + sender->toString() + " was closed? " + text))
        reportFailed(CallEndReason::SOCKET_FAILURE);
}

// prepareClose() calls this even when init() never ran or failed, hence the short text when a
// sender is missing.
std::string StunnedRtpSession::getDump()
{
    if (!localRtpSender_ || !localRtcpSender_ || !publicRtpSender_ || !publicRtcpSender_)
        return mediaName_ + " has no dump today";
    UdpSender& localRtp = *localRtpSender_;
    UdpSender& localRtcp = *localRtcpSender_;
    std::ostringstream text;
    text << mediaName_ << ": Local Address: RTP= " << localRtp.getLocalAddress() << ":" << localRtp.getLocalPort()
         << ",RTCP= " << localRtcp.getLocalAddress() << ":" << localRtcp.getLocalPort()
         << ". Peers Address: RTP= " << NetUtil::dumpAdr(publicRtpSender_->getSendToAdr())
         << ",RTCP= " << NetUtil::dumpAdr(publicRtcpSender_->getSendToAdr()) << dumpPublicSide()
         << ", sending to remote address " << NetUtil::dumpAdr(localRtp.getSendToAdr())
         << ", RTCP = " << NetUtil::dumpAdr(localRtcp.getSendToAdr());
    // RTP and RTCP are added up per side: the public senders count what came from the far end, the
    // local ones what came from the softphone.
    const unsigned publicPackets = publicRtpSender_->packets() + publicRtcpSender_->packets();
    const unsigned publicBytes = publicRtpSender_->bytes() + publicRtcpSender_->bytes();
    const unsigned localPackets = localRtp.packets() + localRtcp.packets();
    const unsigned localBytes = localRtp.bytes() + localRtcp.bytes();
    text << "\r\nReceived " << publicPackets << " packets (" << publicBytes << " B) from public side at "
         << getLinkRate(publicBytes, mediaStart_) << " kbps."
         << "\r\nReceived " << localPackets << " packets (" << localBytes << " B) from private side at "
         << getLinkRate(localBytes, mediaStart_) << " kbps.";
    return text.str();
}

// Uses the public senders unchecked; getDump() has made sure they exist. The method is worked out
// from the RTP socket and printed for RTCP too.
std::string StunnedRtpSession::dumpPublicSide()
{
    const std::string method = getMediaTransportMethod();
    StunSender& rtp = *publicRtpSender_;
    StunSender& rtcp = *publicRtcpSender_;
    std::ostringstream text;
    text << ". Forwarding to remote from " << rtp.getLocalAddress() << ":" << rtp.getLocalPort() << ", public ("
         << method << ") adddress " << rtp.getPublicAddress() << ":" << rtp.publicAddress().hport()
         << ", RTCP =" << rtcp.getLocalAddress() << ":" << rtcp.getLocalPort() << ", public (" << method
         << ") adddress " << rtcp.getPublicAddress() << ":" << rtcp.publicAddress().hport();
    return text.str();
}
