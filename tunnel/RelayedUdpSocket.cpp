/*
 * Carries a call's RTP and RTCP over plain UDP through a relay. open() opens the RTP socket and
 * starts the reservation; reserveLegOk() learns the relay's address, opens the RTCP companion and
 * starts a pinhole probe on each socket before the base class goes on; joinLegOk() makes the leg
 * active. Input from both sockets meets in receiveFromME(), which delivers only what comes from
 * the relay.
 */
#include "tunnel/RelayedUdpSocket.h"

#include "sdk/core/MediaTransportType.h"
#include "tunnel/PinholeOpener.h"
#include "tunnel/RelayedControlUdpSocket.h"
#include "util/StringUtil.h"

const char* const RelayedUdpSocket::CLASSNAME = "RelayedUdpSocket";

RelayedUdpSocket::RelayedUdpSocket(TunneledUdpSocketListener* listener, Registration* registration,
                                   std::string remoteUser, std::string callInitiator, std::string mediaName,
                                   std::string callId, UdpListener* rtpListener, int localRtpPort, int localRtcpPort,
                                   unsigned frameBufferSize)
    : TunneledUdpSocket(listener, registration, std::move(remoteUser), std::move(callInitiator), std::move(mediaName),
                        std::move(callId), rtpListener, frameBufferSize),
      localRtpPort_(localRtpPort),
      localRtcpPort_(localRtcpPort)
{
    InetAddr local = getLocalAddr();
    local.hport(static_cast<unsigned short>(localRtpPort));
    setLocalAddr(local);
}

RelayedUdpSocket::~RelayedUdpSocket() = default;

bool RelayedUdpSocket::open(bool)
{
    if (!UdpSocket::open(false)) {
        // Kept byte for byte ("cant", "a port"): log readers match this text.
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::SEVERE, "open", logId(),
                  "cant open udp socket a port " + n2s(localRtpPort_));
        return false;
    }
    return startReservation(MediaTransportType::UP_DOWN_UDP_UDP);
}

int RelayedUdpSocket::maxDatagram() const
{
    return MAX_UDP_PAYLOAD;
}

bool RelayedUdpSocket::send(const char* data, int length)
{
    // The qualified sendTo() bypasses any override, so the data goes to the relay's address as it
    // stands.
    if (!controlFlag())
        return UdpSocket::sendTo(data, length, relayRtp_);
    TunneledControlUdpSocket* companion = getPairedControlSocket();
    // Before a companion exists, control data is dropped, yet the result is true.
    if (companion == nullptr)
        return true;
    return companion->UdpSocket::sendTo(data, length, relayRtcp_);
}

bool RelayedUdpSocket::hasUdpRelayAddress(InetAddr& address)
{
    // Filled in whatever the state; the caller may use it only when the result is true.
    address = relayRtp_;
    return state() == Active;
}

void RelayedUdpSocket::reserveLegOk(std::string meHostName, std::string meHostAddress, int tcpPort, int udpPort,
                                    int legId, int challenge)
{
    DeferredRelease::Hold hold(deferredRelease());
    relayRtp_ = InetAddr(static_cast<unsigned short>(udpPort), meHostAddress.c_str());
    relayRtcp_ = relayRtp_;
    // RTCP goes to the port after the RTP one: a udpPort of 5000 gives 5001.
    relayRtcp_.hport(static_cast<unsigned short>(udpPort + 1));
    // The companion is prepared once, and only for a reservation still wanted; in other states the
    // base class decides about the leg. On failure the reservation is stored first, because giving
    // it up has to name the leg to release.
    if (state() == Reserving && getPairedControlSocket() == nullptr && !prepareRelay()) {
        storeReservation(meHostName, meHostAddress, tcpPort, legId, challenge);
        giveUpReservation();
        return;
    }
    TunneledUdpSocket::reserveLegOk(meHostName, meHostAddress, tcpPort, udpPort, legId, challenge);
}

bool RelayedUdpSocket::prepareRelay()
{
    auto companion = std::make_unique<RelayedControlUdpSocket>(this, localRtcpPort_);
    InetAddr local = getLocalAddr();
    local.hport(static_cast<unsigned short>(localRtcpPort_));
    companion->setLocalAddr(local);
    // If this fails, the companion is destroyed on return and the socket stays without one.
    if (!companion->open(false))
        return false;
    // Fetched before the move, which leaves companion empty; the RTCP probe still needs the
    // socket.
    TunneledControlUdpSocket* rtcp = companion.get();
    setCompanion(std::move(companion));
    rtpPinhole_ = std::make_unique<PinholeOpener>(this, true, relayRtp_);
    rtcpPinhole_ = std::make_unique<PinholeOpener>(rtcp, false, relayRtcp_);
    return true;
}

void RelayedUdpSocket::giveUpReservation()
{
    // The listener is told last, when the state has changed and the release has been sent.
    moveTo(Releasing);
    sendRelease();
    tellFailed("cant open RTCP socket at port " + n2s(localRtcpPort_));
}

void RelayedUdpSocket::joinLegOk()
{
    DeferredRelease::Hold hold(deferredRelease());
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "joinLegOk", logId(), "joined");
    switch (state()) {
    case Joining:
        moveTo(Active);
        tellEstablished();
        break;
    // The leg is no longer wanted by the time the join is confirmed, so it is released instead of
    // becoming active.
    case Destroy:
        sendRelease();
        break;
    default:
        // Kept byte for byte, both blanks before the state included: log readers match this text.
        VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::SEVERE, "joinLegOk", logId(),
                  "ERROR: Internal error:unexpected state  " + n2s(static_cast<int>(state())));
    }
}

void RelayedUdpSocket::receiveFromME(char* data, int length, bool isRtp, const InetAddr& from)
{
    // The ports are open to anyone who finds them; what does not come from the relay would reach
    // the call as its media, or have its checks answered through the relay.
    if (!(from == (isRtp ? relayRtp_ : relayRtcp_))) {
        // Only the first stray datagram is logged, so a stream of them cannot fill the trace.
        if (strangers_++ == 0) {
            VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::WARNING, "receiveFromME", logId(),
                      "Dropping a datagram from " + from.get_host_addr_port() +
                          ", which is not the relay; further ones are counted");
        }
        return;
    }
    deliver(data, length, isRtp, "receiveFromME");
}

bool RelayedUdpSocket::probingPinholes() const
{
    // True only while both probes are out: one finished probe, or a pinhole not yet made, gives
    // false.
    return rtpPinhole_ && rtpPinhole_->probing() && rtcpPinhole_ && rtcpPinhole_->probing();
}

void RelayedUdpSocket::onInput(char* data, int length, const InetAddr& from)
{
    receiveFromME(data, length, true, from);
}

void RelayedUdpSocket::onError(std::string reason, QoxIcmpError)
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "onError", logId(), reason);
}

void RelayedUdpSocket::onClosed(std::string id)
{
    VDC_TRACE(TGroup::MEDIA_CTRL, TLevel::INFO, "onClosed", logId(), id);
}
