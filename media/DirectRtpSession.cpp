/*
 * Runs one media leg by turning calls from the call, answers from the registration and failures of
 * the forwarding sockets into events for a state machine, which acts through the session's
 * MediaSessionStateOwner methods. When the call hands over both its sockets, two receivers per
 * stream also carry datagrams between a call socket and a relay socket. The relays are made at
 * once but opened only when setMediaLegData() brings the media engine's address. Receivers hold
 * plain pointers to the sockets, so they are detached before any socket goes.
 */
#include "media/DirectRtpSession.h"

#include "media/DirectUdpReceiver.h"
#include "media/MediaSessionOwner.h"
#include "media/Terminator.h"
#include "net/UdpSocket.h"
#include "sdk/core/CallEndReason.h"
#include "sdk/core/MediaTransportType.h"
#include "tunnel/Registration.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

const char* const DirectRtpSession::CLASSNAME = "DirectRtpSession";

namespace {

// Resolved once, here, never per datagram.
InetAddr addressOf(const std::string& host, unsigned port)
{
    // Only the low 16 bits of the port are kept: 5004 stays 5004, while 65536 becomes 0.
    return InetAddr(static_cast<unsigned short>(port & 0xffff), host.c_str());
}

} // namespace

// Forwarding needs both sockets; with one or none the session still runs its leg but relays
// nothing itself. legs_ is declared before mediaName_ and gets its address before the string is
// built, so the machine's constructor must not read the name. The body uses the member, as the
// parameter has been moved from.
DirectRtpSession::DirectRtpSession(Registration* registration, std::string mediaName, MediaSessionOwner* owner,
                                   std::string callId, UdpSocket* rtpSocket, UdpSocket* rtcpSocket,
                                   std::string publicHostName, Reactor* reactor)
    : legs_(this, &mediaName_),
      mediaName_(std::move(mediaName)),
      owner_(owner),
      registration_(registration),
      callId_(std::move(callId)),
      publicHostName_(std::move(publicHostName)),
      callRtpSocket_(rtpSocket),
      callRtcpSocket_(rtcpSocket),
      terminator_(std::make_unique<Terminator>(this, reactor))
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "ctor", mediaName_, "Create DirectRtpSession " + mediaName_);
    if (callRtpSocket_ && callRtcpSocket_) {
        createForwarding(rtp_, callRtpSocket_.get(), "RtpInput-" + mediaName_, reactor);
        createForwarding(rtcp_, callRtcpSocket_.get(), "RtcpInput-" + mediaName_, reactor);
    }
}

DirectRtpSession::~DirectRtpSession()
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "dtor", mediaName_, "Delete DirectRtpSession " + mediaName_);
    // The receivers are listeners on the call's sockets, so they must let go before those sockets
    // are released below. After close() these two calls find nothing left to do.
    closeForwarding(rtp_);
    closeForwarding(rtcp_);
    callRtpSocket_.reset();
    callRtcpSocket_.reset();
}

void DirectRtpSession::createForwarding(Forwarding& forwarding, UdpSocket* callSocket, const std::string& debugId,
                                        Reactor* reactor)
{
    forwarding.relay.reset(new UdpSocket(nullptr, 0, debugId, reactor));
    forwarding.outbound = std::make_unique<DirectUdpReceiver>(this, mediaName_, callSocket, forwarding.relay.get());
    forwarding.inbound = std::make_unique<DirectUdpReceiver>(this, mediaName_, forwarding.relay.get(), callSocket);
    // Until setPeerAddress() names the softphone, the first sender to reach the call's socket is
    // latched as the peer. The inbound receiver does not latch: it drops everything until
    // pointRelay() tells it the engine's address.
    forwarding.outbound->expectFrom(InetAddr(), true);
}

void DirectRtpSession::pointRelay(Forwarding& forwarding, const std::string& hostAddress, int port)
{
    // There is no relay when the call gave no pair of sockets, or once the forwarding is closed.
    if (!forwarding.relay)
        return;
    const InetAddr engine = addressOf(hostAddress, static_cast<unsigned>(port));
    forwarding.inbound->expectFrom(engine, false);
    forwarding.relay->setRemoteAddrPort(engine);
    if (!forwarding.relay->open(false))
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "setMediaLegData", mediaName_,
                  "WARNING: Could not open the relay socket to " + engine.get_host_addr_port());
}

// Detaching comes before closing, so that a relay reporting its own end finds no listener and
// cannot feed a failure into the leg machine. Each step checks for null, which makes a second call
// harmless. The call's own sockets stay with the session until its destructor.
void DirectRtpSession::closeForwarding(Forwarding& forwarding)
{
    if (forwarding.outbound)
        forwarding.outbound->detach();
    if (forwarding.inbound)
        forwarding.inbound->detach();
    if (forwarding.relay)
        forwarding.relay->close();
    forwarding.outbound.reset();
    forwarding.inbound.reset();
    forwarding.relay.reset();
}

void DirectRtpSession::init()
{
    // An event is a function run on the current state; it returns the next state and reaches this
    // session through the owner pointer.
    feed([](MediaSessionState& state, MediaSessionStateOwner* owner) { return state.init(owner); });
}

void DirectRtpSession::ack()
{
    feed([](MediaSessionState& state, MediaSessionStateOwner* owner) { return state.join(owner); });
}

void DirectRtpSession::close(CallEndReason* reason)
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "close", mediaName_, "Close direct-rtp-session");
    // Forwarding stops before the machine hears of the close, so no receiver can report a socket
    // failure while the leg is being ended.
    closeForwarding(rtp_);
    closeForwarding(rtcp_);
    // A session closed before it ever started has no leg to release: nobody owns it any more.
    feed([reason](MediaSessionState& state, MediaSessionStateOwner* owner) {
        MediaSessionState* next = state.close(owner, reason);
        if (&state == MediaSessionState::Idle && next == MediaSessionState::Idle)
            owner->die();
        return next;
    });
}

void DirectRtpSession::cancelModifications()
{
    // Once accepted() has been called the session is left alone; before that its leg is closed
    // with VIDEO_REJECTED as the reason.
    if (accepted_)
        return;
    feed([](MediaSessionState& state, MediaSessionStateOwner* owner) {
        return state.close(owner, CallEndReason::VIDEO_REJECTED);
    });
}

void DirectRtpSession::setPeerAddress(const std::string& address, unsigned rtpPort, unsigned rtcpPort)
{
    if (rtp_.outbound)
        rtp_.outbound->expectFrom(addressOf(address, rtpPort), true);
    // An RTCP port of 0 means the one after RTP: with rtpPort 5004, RTCP is expected from 5005.
    if (rtcp_.outbound)
        rtcp_.outbound->expectFrom(addressOf(address, rtcpPort != 0 ? rtcpPort : rtpPort + 1), true);
}

bool DirectRtpSession::modify(const std::string&)
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "modify", mediaName_, "Modify aint implemented!");
    return false;
}

// The session passes itself as the handler, so the outcome arrives at reserveLegOk() or
// reserveLegFailed() and the direct result is ignored.
void DirectRtpSession::doReserve()
{
    (void)registration_->reserveLeg(this, owner_->getRemoteUser(), MediaTransportType::UP_DOWN_UDP_UDP, true, true,
                                    callId_, mediaName_);
}

// Sends legId_, which is 0 until storeLeg() has run, so the reserved leg's data must be stored
// before joining.
void DirectRtpSession::doJoin()
{
    (void)registration_->joinLeg(this, owner_->getRemoteUser(), owner_->getInitiator(), mediaName_, legId_, callId_);
}

void DirectRtpSession::doRelease(CallEndReason*)
{
    (void)registration_->releaseLeg(this, callId_, legId_);
}

void DirectRtpSession::storeLeg(const std::string& hostAddress, int udpPort, int legId)
{
    localMediaAddress_ = hostAddress;
    localMediaPort_ = udpPort;
    // A positive id is what makes isReserved() answer true.
    legId_ = legId;
}

void DirectRtpSession::setMediaLegData(const std::string&, const std::string& hostAddress, int, int udpPort, int legId,
                                       int)
{
    storeLeg(hostAddress, udpPort, legId);
    pointRelay(rtp_, hostAddress, udpPort);
    // RTCP uses the port after RTP: with udpPort 7000, RTP goes to 7000 and RTCP to 7001.
    pointRelay(rtcp_, hostAddress, udpPort + 1);
}

void DirectRtpSession::notifyMediaReserved()
{
    owner_->mediaReserved(mediaName_);
}

void DirectRtpSession::mediaFailed(CallEndReason* reason)
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "mediaFailed", mediaName_, "Media failed for direct-rtp-session");
    // Set before the owner is told, so that isRejected() is already true if the owner asks during
    // its callback.
    rejected_ = true;
    VDC_TRACE(TGroup::MEDIA, TLevel::INFO, "mediaFailed", mediaName_, "Closing owner");
    if (owner_ != nullptr)
        owner_->mediaFailed(this, reason);
    // mediaName_ is read after the owner returns, so the owner must not delete the session inside
    // its callback.
    VDC_TRACE(TGroup::MEDIA, TLevel::INFO, "mediaFailed", mediaName_, "Owner closed");
}

void DirectRtpSession::die()
{
    // Deletion has to wait, because the event that led here may still be running on this session
    // further up the stack.
    terminator_->arm();
}

void DirectRtpSession::forwardingFailed(const std::string& reason)
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "forwardingFailed", mediaName_,
              "Trouble with a forwarding socket: " + reason);
    feed([reason](MediaSessionState& state, MediaSessionStateOwner* owner) {
        return state.mediaRelayFailed(owner, reason);
    });
}

void DirectRtpSession::reserveLegFailed(std::string error)
{
    feed([error](MediaSessionState& state, MediaSessionStateOwner* owner) {
        return state.mediaFailedReservation(owner, error);
    });
}

void DirectRtpSession::reserveLegOk(std::string meHostName, std::string meHostAddress, int tcpPort, int udpPort,
                                    int legId, int challenge)
{
    // The event captures copies of the strings, so it does not depend on this call's parameters.
    feed([=](MediaSessionState& state, MediaSessionStateOwner* owner) {
        return state.mediaReserved(owner, meHostName, meHostAddress, static_cast<unsigned>(tcpPort),
                                   static_cast<unsigned>(udpPort), legId, challenge);
    });
}

void DirectRtpSession::joinLegFailed(std::string error)
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "joinLegFailed", mediaName_, "Trouble joining leg: " + error);
    // The error text ends at the trace above; the machine learns only that joining failed, whereas
    // a failed reservation passes its text on.
    feed([](MediaSessionState& state, MediaSessionStateOwner* owner) { return state.mediaFailedJoining(owner); });
}

void DirectRtpSession::joinLegOk()
{
    feed([](MediaSessionState& state, MediaSessionStateOwner* owner) { return state.mediaJoined(owner); });
}

void DirectRtpSession::releaseLegFailed(std::string error)
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "releaseLegFailed", mediaName_, "Trouble releasing leg: " + error);
    feed([](MediaSessionState& state, MediaSessionStateOwner* owner) { return state.mediaFailedReleasing(owner); });
}

void DirectRtpSession::releaseLegOk()
{
    feed([](MediaSessionState& state, MediaSessionStateOwner* owner) { return state.mediaReleasedOk(owner); });
}

unsigned long DirectRtpSession::forwardedDatagrams() const
{
    unsigned long total = 0;
    // Both receivers of a stream are created and released together, so testing outbound covers
    // inbound too. The counters live in the receivers, so the total falls back to 0 once the
    // forwarding is closed.
    for (const Forwarding* f : {&rtp_, &rtcp_})
        if (f->outbound)
            total += f->outbound->forwarded() + f->inbound->forwarded();
    return total;
}

unsigned long DirectRtpSession::droppedDatagrams() const
{
    unsigned long total = 0;
    for (const Forwarding* f : {&rtp_, &rtcp_})
        if (f->outbound)
            total += f->outbound->dropped() + f->inbound->dropped();
    return total;
}
