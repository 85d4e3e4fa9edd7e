/*
 * Carries RTP and RTCP between two local sockets and one TCP media tunnel. The reserved leg's data
 * arrives in setMediaLegData(), openMedia() uses it to create the tunnel, and connIsUp() opens the
 * way for frames. Softphone datagrams then pass through sendToTunnel() or sendFramesToTunnel(),
 * and tunnel frames through receiveFromConn(). sendBlocked_ gates the first direction: while it is
 * set, frames are counted and dropped, not queued. Tunnel and relay events are passed to the state
 * machine through feed().
 */
#include "media/TunneledRtpSession.h"

#include "media/MediaSessionOwner.h"
#include "media/MediaTunnelProvider.h"
#include "media/SocketDisposer.h"
#include "media/SoftphoneMediaAddress.h"
#include "media/UdpTunnelRelay.h"
#include "net/NetUtil.h"
#include "net/UdpSocket.h"
#include "sdk/core/CallEndReason.h"
#include "sdk/core/ConnectError.h"
#include "sdk/core/MediaTransportType.h"
#include "sdk/core/MediaType.h"
#include "thread/TimerUtil.h"
#include "tunnel/MediaTunnel.h"
#include "tunnel/Registration.h"
#include "util/NumberFormat.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"
#include "util/Utils.h"

const char* const TunneledRtpSession::CLASSNAME = "TunneledRtpSession";

// mediaName is moved into the base before the body runs, so the body reads it back through
// getMediaName().
TunneledRtpSession::TunneledRtpSession(Registration* registration, std::string mediaName, MediaSessionOwner* owner,
                                       std::string callId, unsigned bandwidthKbps, bool multiTcp, UdpSocket* rtpSocket,
                                       UdpSocket* rtcpSocket, MediaTunnelProvider& tunnels, std::string publicHostName,
                                       std::string softphoneAddress, Reactor* reactor)
    : DirectRtpSession(registration, std::move(mediaName), owner, std::move(callId), nullptr, nullptr,
                       std::move(publicHostName), reactor),
      tunnels_(tunnels),
      bandwidthKbps_(bandwidthKbps),
      multiTcp_(multiTcp),
      foundation_(Utils::generateRandom(4)),
      socketFailure_(
          reactor, [this] { reportSocketFailure(); }, "TunneledRtpSession.SocketFailure")
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "ctor", getMediaName(), "Create tunneled-rtp-session");
    if (rtpSocket != nullptr && rtcpSocket != nullptr) {
        // Without a given address the choice rests on the host's own address alone; the two other
        // inputs are left empty.
        if (softphoneAddress.empty())
            softphoneAddress =
                SoftphoneMediaAddress::choose({}, {}, NetUtil::getLocalAddress().get_host_addr()).offered;
        rtpRelay_ = std::make_unique<UdpTunnelRelay>(this, getMediaName(), rtpSocket, false, softphoneAddress);
        rtcpRelay_ = std::make_unique<UdpTunnelRelay>(this, getMediaName(), rtcpSocket, true, softphoneAddress);
        return;
    }
    // One socket alone is of no use, so if only one of the two was obtained it is given up as
    // well.
    SocketDisposer::dispose(rtpSocket);
    SocketDisposer::dispose(rtcpSocket);
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::SEVERE, "ctor", getMediaName(),
              "WARNING: Couldn't get two consecutive ports for " + getMediaName());
}

// A session that dies before its tunnel reported must not be reported to.
TunneledRtpSession::~TunneledRtpSession()
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "dtor", getMediaName(), "Delete tunneled-rtp-session");
    if (mediaTunnel_ != nullptr) {
        // The listener goes first, so nothing the release sets off can call into a session that is
        // half destroyed.
        mediaTunnel_->setListener(nullptr);
        tunnels_.releaseMediaTunnel(mediaTunnel_);
    }
    // The relays hold a pointer to this session. Members are destroyed in reverse order of
    // declaration, so without this reset counters_ would be gone before the relays are.
    rtpRelay_.reset();
    rtcpRelay_.reset();
}

// Without sockets there is no leg to reserve: the session fails and ends itself. The owner hears
// of it on the next pass, never inside init: a call initialises its sessions from inside its own
// state's handler, before it holds the session, and would lose a failure reported there.
void TunneledRtpSession::init()
{
    if (hasRelays()) {
        DirectRtpSession::init();
        return;
    }
    // The reason is stored at once, while the report to the owner waits for the pass.
    storeCallEndReason(CallEndReason::SOCKET_FAILURE);
    socketFailure_.schedule();
}

// Runs from the pass that init() scheduled, unless close() withdrew it. The owner is told before
// the session ends itself.
void TunneledRtpSession::reportSocketFailure()
{
    mediaFailed(CallEndReason::SOCKET_FAILURE);
    die();
}

// A session closed before its failure was reported has nobody left to tell; its close ends it.
void TunneledRtpSession::close(CallEndReason* reason)
{
    // Withdrawn before the base starts closing, so the pending pass cannot report a failure or
    // call die() on a session already being closed.
    socketFailure_.cancel();
    DirectRtpSession::close(reason);
}

bool TunneledRtpSession::hadMediaBothWays()
{
    // The RTP relay alone decides: RTCP flowing both ways does not count as media, and a session
    // without relays answers false.
    return rtpRelay_ && rtpRelay_->hadMediaBothWays();
}

void TunneledRtpSession::prepareClose()
{
    // From here on connIsDown() treats the loss of the tunnel as expected: it logs no warning, and
    // tells the state machine only in ReleasedWhileConnecting.
    closing_ = true;
    for (UdpTunnelRelay* relay : {rtpRelay_.get(), rtcpRelay_.get()})
        if (relay != nullptr)
            relay->stopWhining();
}

void TunneledRtpSession::setPeerAddress(const std::string& address, unsigned rtpPort, unsigned rtcpPort)
{
    // hasRelays() tests only the RTP relay. That covers both, since the constructor builds the two
    // together or not at all, and they stay until the destructor.
    if (!hasRelays())
        return;
    rtpRelay_->setPeerAddress(address, rtpPort);
    // A control port of 0 means none was given, and the port after the RTP port is taken: 40000
    // gives 40001.
    rtcpRelay_->setPeerAddress(address, rtcpPort != 0 ? rtcpPort : rtpPort + 1);
}

std::string TunneledRtpSession::getLocalMediaAddress()
{
    return hasRelays() ? rtpRelay_->localAddress() : std::string();
}

unsigned TunneledRtpSession::getLocalMediaPort()
{
    return hasRelays() ? rtpRelay_->getLocalAddress().hport() : 0;
}

std::string TunneledRtpSession::getPeerAddress()
{
    return hasRelays() ? rtpRelay_->getPeerAddressAsString() : std::string();
}

unsigned TunneledRtpSession::getPeerMediaPort()
{
    return hasRelays() ? rtpRelay_->getPeerAddress().hport() : 0;
}

unsigned TunneledRtpSession::getPeerMediaControlPort()
{
    return hasRelays() ? rtcpRelay_->getPeerAddress().hport() : 0;
}

std::vector<AlternateMediaAddress> TunneledRtpSession::getAlternates()
{
    const std::string local = NetUtil::getLocalAddress().get_host_addr();
    // Both components share foundation, address, port and priority and differ only in the
    // component number, since RTP and RTCP travel in one tunnel and are told apart by the channel
    // byte of each frame.
    return {AlternateMediaAddress(foundation_, 1, local, CANDIDATE_PORT, CANDIDATE_PRIORITY,
                                  AlternateMediaAddress::TUNNEL, "tcp", "", 0),
            AlternateMediaAddress(foundation_, 2, local, CANDIDATE_PORT, CANDIDATE_PRIORITY,
                                  AlternateMediaAddress::TUNNEL, "tcp", "", 0)};
}

void TunneledRtpSession::doReserve()
{
    (void)registration()->reserveLeg(this, owner()->getRemoteUser(), MediaTransportType::UP_DOWN_TCP_TCP, true, true,
                                     callId(), getMediaName());
}

// Must run before openMedia(), which reads the host name, TCP port, leg id and challenge kept
// here. The tunnel is opened to the host name and TCP port; the host address and UDP port go to
// storeLeg().
void TunneledRtpSession::setMediaLegData(const std::string& hostName, const std::string& hostAddress, int tcpPort,
                                         int udpPort, int legId, int challenge)
{
    mediaHostName_ = hostName;
    storeLeg(hostAddress, udpPort, legId);
    mediaTcpPort_ = tcpPort;
    challenge_ = challenge;
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "setMediaLegData", getMediaName(),
              "Got tunnel properties; connecting to " + hostName + ":" + n2s(tcpPort) + ", legId=" + n2s(legId) +
                  ", challenge=" + n2s(challenge));
}

void TunneledRtpSession::openMedia()
{
    // Set before the tunnel is created, so that a down report made inside createMediaTunnel() can
    // clear it and is not overwritten afterwards.
    tunnelConnecting_ = true;
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "openMedia", getMediaName(),
              "Connecting " + getMediaName() + " tunnel to " + mediaHostName_ + ":" + n2s(mediaTcpPort_) + ", at " +
                  n2s(bandwidthKbps_) + " kbps, type = " + MediaType::convert(getMediaName())->name);
    mediaTunnel_ = tunnels_.createMediaTunnel(getMediaName(), this, mediaHostName_, mediaTcpPort_, legId(), challenge_,
                                              static_cast<int>(bandwidthKbps_), multiTcp_);
    if (mediaTunnel_ != nullptr)
        return;
    // With no tunnel there will be no up or down report to clear the flag or move the state
    // machine on, so both are done here.
    tunnelConnecting_ = false;
    feed([](MediaSessionState& state, MediaSessionStateOwner* owner) {
        return state.mediaConnectFailed(owner, "no media tunnel");
    });
}

void TunneledRtpSession::closeMediaTunnel()
{
    // Sets closing_ before the tunnel is stopped, so a down report caused by stop() is not handled
    // as an unexpected loss.
    prepareClose();
    // Datagrams that still come in are now counted as dropped and no longer reach the tunnel being
    // stopped.
    sendBlocked_ = true;
    // The relays are closed but not deleted: the dump at the end and later calls of counters()
    // still read from them.
    for (UdpTunnelRelay* relay : {rtpRelay_.get(), rtcpRelay_.get()})
        if (relay != nullptr)
            relay->close();
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::MAIN, "closeMediaTunnel", getMediaName(),
              "Closing media-tunnel at " + n2s(static_cast<const void*>(mediaTunnel_)));
    if (mediaTunnel_ != nullptr) {
        mediaTunnel_->stop();
        tunnels_.releaseMediaTunnel(mediaTunnel_);
    }
    // A released tunnel reports nothing more: nothing is connecting any longer.
    tunnelConnecting_ = false;
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::MAIN, "closeMediaTunnel", getMediaName(), "Closed " + getDump());
}

void TunneledRtpSession::connIsUp()
{
    // An up report without a tunnel is ignored: there is nothing to start, and the state machine
    // must not be told that media is connected.
    if (mediaTunnel_ == nullptr)
        return;
    tunnelConnecting_ = false;
    sendBlocked_ = false;
    // Set before start(), so that the tunnel has its receiver when it begins to deliver.
    mediaTunnel_->setListener(this);
    mediaTunnel_->start();
    // The starting point for the rates in getDump(). The counters are not reset here, so they also
    // include datagrams dropped before the tunnel was up.
    tunnelUpTime_ = TimerUtil::gettimeofday();
    feed([](MediaSessionState& state, MediaSessionStateOwner* owner) { return state.mediaConnected(owner); });
}

void TunneledRtpSession::connIsDown(ConnectError* error)
{
    tunnelConnecting_ = false;
    // The error may be null, which gives an empty text. The warning below logs the whole error,
    // while the state machine gets only its description.
    const std::string text = error != nullptr ? error->toString() : std::string();
    if (closing_) {
        // Only a released session waiting for this outcome still cares.
        if (state() == MediaSessionState::ReleasedWhileConnecting)
            feedConnectionLost(text);
        return;
    }
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "connIsDown", getMediaName(),
              "Tunnel went down for " + getMediaName() + "!! " + text);
    sendBlocked_ = true;
    feedConnectionLost(error != nullptr ? error->description : std::string());
}

void TunneledRtpSession::feedConnectionLost(const std::string& text)
{
    // The text is captured by value, so the event holds its own copy and does not depend on the
    // caller's string.
    feed([text](MediaSessionState& state, MediaSessionStateOwner* owner) {
        return state.mediaConnectionLost(owner, text);
    });
}

void TunneledRtpSession::connIsCongested()
{
    ++counters_.congestionCount;
    // Frames are dropped from now until connIsReady(): late media is worth less than current
    // media, so nothing is held back for later.
    sendBlocked_ = true;
    // The first congestion is logged as a warning in any case, later ones only while INFO is on,
    // so a tunnel that is often congested does not fill the log.
    if (counters_.congestionCount == 1 || TraceFunctor<TraceWrapper>::isOn(TGroup::MEDIA_CTRL, TLevel::INFO))
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "connIsCongested", getMediaName(),
                  "WARNING: congested media tunnel for " + getMediaName() + " for the " +
                      n2s(counters_.congestionCount) + ". time, not acting since this is a rtp-tunnel");
}

void TunneledRtpSession::connIsReady()
{
    sendBlocked_ = false;
    // Lets tunnelTakesFrames() log one line again the next time sending is blocked.
    blockWarned_ = false;
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "connIsReady", getMediaName(),
              "Great, media tunnel for " + getMediaName() + " is ready again!");
}

void TunneledRtpSession::sendToTunnel(const char* frame, int frameLength, bool lengthBytesSet)
{
    // Every frame is counted as received before its fate is known and counted again if it is
    // dropped, so the number passed on is the difference of the two counters.
    ++counters_.packetsFromUdp;
    counters_.bytesFromUdp += static_cast<uint32_t>(frameLength);
    if (!tunnelTakesFrames(frameLength)) {
        countDropToTunnel(frameLength);
        return;
    }
    if (!mediaTunnel_->sendToConn(frame, frameLength, lengthBytesSet))
        countDropToTunnel(frameLength);
}

void TunneledRtpSession::sendFramesToTunnel(MediaFrameRef* frames, int count)
{
    for (int i = 0; i < count; ++i) {
        ++counters_.packetsFromUdp;
        counters_.bytesFromUdp += static_cast<uint32_t>(frames[i].length);
    }
    // The gate is asked once for the whole batch; the first length serves only the warning text.
    if (count > 0 && tunnelTakesFrames(frames[0].length))
        mediaTunnel_->sendFramesToConn(frames, count);
    // Relies on the sent marks: frames must come in with sent false, because when the gate refuses
    // the batch nothing here sets it. Of three frames with two marked as sent, packetsFromUdp
    // grows by 3 and packetsDroppedToTunnel by 1.
    for (int i = 0; i < count; ++i)
        if (!frames[i].sent)
            countDropToTunnel(frames[i].length);
}

// While it cannot (not open yet, or congested), the first datagram refused is worth a line.
bool TunneledRtpSession::tunnelTakesFrames(int frameLength)
{
    if (!sendBlocked_ && mediaTunnel_ != nullptr)
        return true;
    if (!blockWarned_) {
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "sendToTunnel", getMediaName(),
                  std::string("Trouble sending to tunnel, ") +
                      (mediaTunnel_ != nullptr && !tunnelConnecting_ ? ", it's congested!" : ", it's not open yet!") +
                      ", discarding " + n2s(frameLength) + "B");
        blockWarned_ = true;
    }
    return false;
}

void TunneledRtpSession::countDropToTunnel(int frameLength)
{
    ++counters_.packetsDroppedToTunnel;
    counters_.bytesDroppedToTunnel += static_cast<uint32_t>(frameLength);
}

void TunneledRtpSession::receiveFromConn(char* frame, int length)
{
    // Negative for a frame shorter than its header. The channel byte at index 2 is therefore read
    // only after the check that payload is not below zero.
    const int payload = length - UdpTunnelRelay::HEADER_BYTES;
    ++counters_.packetsFromTunnel;
    bool sent = false;
    if (payload >= 0 && hasRelays()) {
        UdpTunnelRelay& relay = frame[2] != 0 ? *rtcpRelay_ : *rtpRelay_;
        sent = relay.send(frame + UdpTunnelRelay::HEADER_BYTES, payload);
    }
    // Clamped before the cast: a payload of -1 would otherwise add 4294967295 to the byte
    // counters. Such a frame still counts as one packet received and one dropped.
    const uint32_t bytes = payload > 0 ? static_cast<uint32_t>(payload) : 0;
    counters_.bytesFromTunnel += bytes;
    // A short frame, missing relays and a refused send all end here as one dropped packet.
    if (!sent) {
        ++counters_.packetsDroppedToUdp;
        counters_.bytesDroppedToUdp += bytes;
    }
}

// The channel flag is ignored: losing either socket is the same event for the state machine.
void TunneledRtpSession::mediaRelayFailed(bool, const std::string& reason)
{
    feed([reason](MediaSessionState& state, MediaSessionStateOwner* owner) {
        return state.mediaRelayFailed(owner, reason);
    });
}

TunneledRtpSession::Counters TunneledRtpSession::counters() const
{
    // Works on a copy, because strays are counted by the relays and added only here;
    // counters_.strays itself stays 0.
    Counters counted = counters_;
    for (const UdpTunnelRelay* relay : {rtpRelay_.get(), rtcpRelay_.get()})
        if (relay != nullptr)
            counted.strays += relay->strays();
    return counted;
}

std::string TunneledRtpSession::dumpDirection(const char* from, uint32_t packets, uint32_t bytes, float rate,
                                              uint32_t dropped, uint32_t droppedBytes, const char* to) const
{
    std::string text = "\r\nReceived " + n2s(packets) + " packets (" + n2s(bytes) + " B) from " + from + n2s(rate) +
                       " kbps, passed on ";
    if (dropped == 0)
        return text + "all";
    // With 100 packets received and 3 dropped, this reads 97 passed on and 3 dropped.
    return text + n2s(packets - dropped) + " to " + to + " and dropped " + n2s(dropped) + " packets (" +
           n2s(droppedBytes) + " B)";
}

std::string TunneledRtpSession::getDump()
{
    // Both helpers return an empty text for a missing relay, so a session that never got its
    // sockets can still be dumped.
    const auto peer = [](const UdpTunnelRelay* relay) {
        return relay != nullptr ? relay->getPeerAddress().get_host_addr_port() : std::string();
    };
    const auto local = [](const UdpTunnelRelay* relay) {
        return relay != nullptr ? relay->localAddress() : std::string();
    };
    const Counters& c = counters_;
    std::string dump = getMediaName() + ": Local Address: RTP= " + local(rtpRelay_.get()) +
                       ",RTCP= " + local(rtcpRelay_.get()) + ". Peers Address: RTP= " + peer(rtpRelay_.get()) +
                       ",RTCP= " + peer(rtcpRelay_.get());
    // The rate from UDP covers only the bytes passed on, the rate from the tunnel all bytes
    // received. The subtraction is sound because each dropped length was first added to
    // bytesFromUdp.
    return dump +
           dumpDirection("tunnel at ", c.packetsFromTunnel, c.bytesFromTunnel,
                         getLinkRate(c.bytesFromTunnel, tunnelUpTime_), c.packetsDroppedToUdp, c.bytesDroppedToUdp,
                         "UDP") +
           dumpDirection("UDP, ", c.packetsFromUdp, c.bytesFromUdp,
                         getLinkRate(c.bytesFromUdp - c.bytesDroppedToTunnel, tunnelUpTime_), c.packetsDroppedToTunnel,
                         c.bytesDroppedToTunnel, "tunnel");
}
