/*
 * Drives a TURN-relayed stream as a chain of listener callbacks. init() starts the RTP allocation,
 * the first onRelayEstablished() starts the RTCP one, and the second builds the senders over both
 * relays and marks their probes as succeeded. Whether rtcpTurnSocket_ is still null is what tells
 * the two callbacks apart. An allocation that cannot start and one that fails later both go
 * through onRelayFailed(), which reports an end reason for the call.
 */
#include "media/TurnedRtpSession.h"

#include "media/MediaSessionOwner.h"
#include "media/StunSender.h"
#include "sdk/core/CallEndReason.h"
#include "stun/StunUtils.h"
#include "stun/TurnClientUdpSocket.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"
#include "util/Utils.h"

const char* const TurnedRtpSession::CLASSNAME = "TurnedRtpSession";

TurnedRtpSession::TurnedRtpSession(std::string mediaName, MediaSessionOwner* owner, std::string callId,
                                   UdpSocket* rtpSocket, UdpSocket* rtcpSocket, StunMediaSettings settings,
                                   Reactor* reactor)
    : StunnedRtpSession(std::move(mediaName), owner, std::move(callId), rtpSocket, rtcpSocket, std::move(settings),
                        reactor),
      foundation_(Utils::generateRandom(4))
{
}

// Either pointer is still null when the session goes before that allocation was begun.
TurnedRtpSession::~TurnedRtpSession()
{
    dropSenders(); // they listen on the TURN sockets
    for (TurnClientUdpSocket* socket : {rtpTurnSocket_, rtcpTurnSocket_})
        if (socket != nullptr)
            socket->kill();
}

std::string TurnedRtpSession::toString() const
{
    return "Turned " + getMediaName() + " for " + callId();
}

bool TurnedRtpSession::isReserved()
{
    // The senders over the relays are set up only in startRelaying(), so a session with just its
    // RTP relay up does not count as reserved.
    return publicRtpSender() != nullptr && publicRtcpSender() != nullptr && StunnedRtpSession::isReserved();
}

void TurnedRtpSession::init()
{
    // A repeated init() must stop here: a second allocation would overwrite rtpTurnSocket_, and
    // the destructor could no longer release the first.
    if (!initOnce())
        return;
    if (settings().turnServers.empty()) {
        // Nothing to allocate from: the call replaces the session as for any failed allocation.
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "init", toString(),
                  "WARNING: No TURN server known for " + toString());
        onRelayFailed(STUN_SOCKET_FAILURE);
        return;
    }
    // Only the first server of the list is tried; its failure fails the session.
    turnServer_ = settings().turnServers.front();
    if (!startAllocation(rtpTurnSocket_, turnServer_, 0))
        onRelayFailed(STUN_SOCKET_FAILURE);
}

// `socket` is a reference to the member, so the pointer is stored before open() and getRelay()
// run. After a failure it stays there and the destructor releases it.
bool TurnedRtpSession::startAllocation(TurnClientUdpSocket*& socket, const InetAddr& server, int requestedPort)
{
    socket = new TurnClientUdpSocket(this, server, nullptr, 0, requestedPort, settings().turnTimeDivisor);
    // A failed open is only logged; the result of getRelay() decides whether the allocation counts
    // as started.
    if (!socket->open(false))
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "init", toString(),
                  "WARNING: Could not open the TURN socket of " + toString());
    return socket->getRelay();
}

void TurnedRtpSession::onRelayEstablished()
{
    if (isClosed())
        return; // the sockets go with the session
    const InetAddr rtpRelay = rtpTurnSocket_->getRelayAddress();
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "onRelayEstablished", toString(),
              "Got RTP relay at  " + std::to_string(rtpRelay.hport()));
    // Kept as text for getPublicMediaAddress(). The second callback sets it again from the same
    // RTP socket, so the address offered is that of the RTP relay for both components.
    relayAddrText_ = rtpRelay.get_host_addr();
    if (rtcpTurnSocket_ == nullptr)
        startRtcpAllocation();
    else
        startRelaying();
}

void TurnedRtpSession::startRtcpAllocation()
{
    // A redirected RTP allocation tells where the RTCP one belongs.
    const InetAddr server = rtpTurnSocket_->getServerAddress();
    // An RTP relay on port 50000 makes this ask for 50001. The mask keeps the result within 16
    // bits: 65535 + 1 becomes 0.
    const int requestedPort = (rtpTurnSocket_->getRelayAddress().hport() + 1) & 0xffff;
    if (!startAllocation(rtcpTurnSocket_, server, requestedPort))
        onRelayFailed(STUN_SOCKET_FAILURE);
}

void TurnedRtpSession::startRelaying()
{
    const InetAddr rtcpRelay = rtcpTurnSocket_->getRelayAddress();
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "onRelayEstablished", toString(),
              "Got RTCP relay at  " + std::to_string(rtcpRelay.hport()));
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "onRelayEstablished", toString(), "Starting relay for " + toString());
    // The sockets given to the session form the softphone's side and the TURN sockets the public
    // side. Without senders there is nothing to start, so a false result ends the method here.
    if (!initStunDetectors(givenRtpSocket(), givenRtcpSocket(), rtpTurnSocket_, rtcpTurnSocket_))
        return;
    // Peer addresses that came in while the relays were not up can be applied only now that the
    // senders exist, and before the probes are reported as done.
    applyPendingAddresses();
    // The allocation already told the public address, so each sender is given it as a finished
    // probe.
    publicRtpSender()->probeSucceeded("none", rtpTurnSocket_->getRelayAddress());
    // The second one completes the session: mediaReserved goes to the owner.
    publicRtcpSender()->probeSucceeded("none", rtcpRelay);
}

// Also called directly by init() and startRtcpAllocation(), so that a local failure ends the
// session the same way as a refusal by the server.
void TurnedRtpSession::onRelayFailed(StunFailureReason code)
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "onRelayFailed", toString(),
              "TURN Allocate failed (" + std::to_string(static_cast<int>(code)) + ") for " + toString());
    reportFailed(StunUtils::stunFailureToCallEndReason(code));
}

std::string TurnedRtpSession::getPublicMediaAddress()
{
    // Still empty between the creation of the socket and the first onRelayEstablished().
    return rtpTurnSocket_ != nullptr ? relayAddrText_ : std::string();
}

unsigned TurnedRtpSession::getPublicMediaPort()
{
    return rtpTurnSocket_ != nullptr ? rtpTurnSocket_->getRelayAddress().hport() : 0;
}

unsigned TurnedRtpSession::getPublicMediaControlPort()
{
    // Read from the RTCP allocation and not computed as the RTP port plus one, so what is offered
    // is the port actually granted.
    return rtcpTurnSocket_ != nullptr ? rtcpTurnSocket_->getRelayAddress().hport() : 0;
}

std::vector<AlternateMediaAddress> TurnedRtpSession::getAlternates()
{
    // Before init() has created a socket there is nothing to offer.
    if (rtpTurnSocket_ == nullptr && rtcpTurnSocket_ == nullptr)
        return {};
    return {relayCandidate(1, getPublicMediaPort(), rtpTurnSocket_),
            relayCandidate(2, getPublicMediaControlPort(), rtcpTurnSocket_)};
}

AlternateMediaAddress TurnedRtpSession::relayCandidate(unsigned component, unsigned port, TurnClientUdpSocket* socket)
{
    std::string related;
    unsigned relatedPort = 0;
    // The mapped address becomes the candidate's related address. While it is unknown the text
    // stays empty and the port 0.
    if (socket != nullptr && socket->getMappedAddress().haddr() != 0) {
        related = socket->getMappedAddress().get_host_addr();
        relatedPort = socket->getMappedAddress().hport();
    }
    return AlternateMediaAddress(foundation_, component, getPublicMediaAddress(), port, 0, AlternateMediaAddress::RELAY,
                                 "udp", related, relatedPort);
}
