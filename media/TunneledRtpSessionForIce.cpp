/*
 * Offers a relayed path beside the session's given sockets, for use with ICE. init() picks a UDP
 * relay or a TCP media tunnel and opens one relay socket, whose answer arrives later as
 * onRelayEstablished() or onRelayFailed(). On success the paired control socket is fetched, all
 * four sockets go to the STUN detectors, and the reservation is reported. The control socket is
 * never destroyed separately: it ends with the RTP relay socket.
 */
#include "media/TunneledRtpSessionForIce.h"

#include "media/MediaSessionOwner.h"
#include "media/StunSender.h"
#include "sdk/core/CallEndReason.h"
#include "tunnel/RelayedUdpSocket.h"
#include "tunnel/TunneledControlUdpSocket.h"
#include "tunnel/TunneledUdpSocket.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"
#include "util/Utils.h"

const char* const TunneledRtpSessionForIce::CLASSNAME = "TunneledRtpSessionForIce";

TunneledRtpSessionForIce::TunneledRtpSessionForIce(Registration* registration, std::string mediaName,
                                                   MediaSessionOwner* owner, std::string callId, unsigned bandwidthKbps,
                                                   bool multi, UdpSocket* rtpSocket, UdpSocket* rtcpSocket,
                                                   StunMediaSettings settings, Reactor* reactor)
    : StunnedRtpSession(std::move(mediaName), owner, std::move(callId), rtpSocket, rtcpSocket, std::move(settings),
                        reactor),
      registration_(registration),
      foundation_(Utils::generateRandom(4)),
      bandwidthKbps_(bandwidthKbps),
      multi_(multi)
{
}

TunneledRtpSessionForIce::~TunneledRtpSessionForIce()
{
    dropSenders(); // they listen on the relay sockets
    if (rtpRelaySocket_ != nullptr)
        rtpRelaySocket_->destroy(); // releases the leg, then ends itself with its companion
}

bool TunneledRtpSessionForIce::usesUdpRelay(UdpNatType natType, bool alwaysTunnelMedia)
{
    // Relies on the order of UdpNatType: values above UdpBlocked count as working UDP, while
    // UdpBlocked itself and anything below it lead to the media tunnel. alwaysTunnelMedia
    // overrides the NAT type.
    return !alwaysTunnelMedia && natType > UdpBlocked;
}

std::string TunneledRtpSessionForIce::toString() const
{
    return "TunneledIce " + getMediaName() + " for " + callId();
}

TunneledUdpSocket* TunneledRtpSessionForIce::createRelaySocket(bool overUdp)
{
    MediaSessionOwner* call = owner();
    // The owner may be null; both names are then empty and the socket is still created.
    const std::string remoteUser = call != nullptr ? call->getRemoteUser() : std::string();
    const std::string initiator = call != nullptr ? call->getInitiator() : std::string();
    if (overUdp)
        return new RelayedUdpSocket(this, registration_, remoteUser, initiator, getMediaName(), callId(), nullptr, 0, 0,
                                    DATAGRAM_BUFFER);
    auto* tunneled = new TunneledUdpSocket(this, registration_, remoteUser, initiator, getMediaName(), callId(),
                                           nullptr, DATAGRAM_BUFFER);
    // Only the media tunnel takes a bandwidth and the multi flag; they are set here, before init()
    // opens the socket.
    tunneled->setTunnelParam(bandwidthKbps_, multi_);
    return tunneled;
}

void TunneledRtpSessionForIce::init()
{
    // A repeated init() must not create a second relay socket, since the pointer to the first
    // would be overwritten and never destroyed.
    if (!initOnce())
        return;
    if (registration_ == nullptr) {
        onRelayFailed("no registration to reserve the relay leg through");
        return;
    }
    const bool overUdp = usesUdpRelay(settings().natType, settings().alwaysTunnelMedia);
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "init", toString(),
              std::string("Relaying ") + (overUdp ? "by UDP" : "through a media tunnel") + " for " + toString());
    // Stored before open(), because onRelayEstablished() and isReserved() find the socket through
    // this member.
    rtpRelaySocket_ = createRelaySocket(overUdp);
    // The socket answers later; one that cannot even start would leave the call waiting forever.
    if (!rtpRelaySocket_->open(false))
        onRelayFailed("cant open the relay socket");
}

void TunneledRtpSessionForIce::onRelayEstablished()
{
    if (isClosed())
        return; // the socket goes with the session
    rtcpRelaySocket_ = rtpRelaySocket_->getPairedControlSocket();
    if (rtcpRelaySocket_ == nullptr) {
        onRelayFailed("cant get paired RTCP socket");
        return;
    }
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "onRelayEstablished", toString(), "Got RTP and RTCP relay");
    if (!initStunDetectors(givenRtpSocket(), givenRtcpSocket(), rtpRelaySocket_, rtcpRelaySocket_))
        return;
    // The public senders are used only after initStunDetectors() has succeeded. Each one is given
    // the pseudo address of its own channel: true for RTP, false for RTCP.
    publicRtpSender()->answersComeThroughRelay(TunneledUdpSocket::pseudoAddress(true));
    publicRtcpSender()->answersComeThroughRelay(TunneledUdpSocket::pseudoAddress(false));
    // Waiting addresses are applied before the owner hears of the reservation, so its reaction
    // meets a session that already has them.
    applyPendingAddresses();
    reportReserved();
}

void TunneledRtpSessionForIce::onRelayFailed(const std::string& text)
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::DEBUG, "onRelayFailed", toString(), "Relay failed: " + text);
    // Whatever went wrong, the owner gets the same reason; the text goes only to the log.
    reportFailed(CallEndReason::SOCKET_FAILURE);
}

bool TunneledRtpSessionForIce::isReserved()
{
    // Needs both senders and both relay sockets, each socket open, so it stays false between
    // init() and the relay's answer.
    return publicRtpSender() != nullptr && publicRtcpSender() != nullptr && rtpRelaySocket_ != nullptr &&
           rtcpRelaySocket_ != nullptr && rtpRelaySocket_->isOpen() && rtcpRelaySocket_->isOpen();
}

std::vector<AlternateMediaAddress> TunneledRtpSessionForIce::getAlternates()
{
    const std::string& host = settings().publicHost;
    // One foundation marks the two as a single path. Here each component has its own port, and the
    // priority is 0.
    return {
        AlternateMediaAddress(foundation_, 1, host, RTP_CANDIDATE_PORT, 0, AlternateMediaAddress::TUNNEL, "udp", "", 0),
        AlternateMediaAddress(foundation_, 2, host, RTCP_CANDIDATE_PORT, 0, AlternateMediaAddress::TUNNEL, "udp", "",
                              0)};
}

bool TunneledRtpSessionForIce::hasUdpRelayAddress(InetAddr& address)
{
    // Before init() has created the socket the answer is false and address is left untouched.
    return rtpRelaySocket_ != nullptr && rtpRelaySocket_->hasUdpRelayAddress(address);
}
