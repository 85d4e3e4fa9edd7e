#pragma once

#include "tunnel/TunneledUdpSocket.h"

class PinholeOpener;

// The relayed variant: after the join, each datagram goes by plain UDP from a real local socket
// to the media engine's relay port (RTP) or the port after it (RTCP); a STUN probe towards each
// relay port opens the NAT pinhole for the relay's answers. Its RTCP companion is a real socket
// too, on the local RTCP port, at the same local address.
class RelayedUdpSocket : public TunneledUdpSocket {
public:
    static const char* const CLASSNAME;
    // The largest payload of a UDP datagram over IPv4.
    static constexpr int MAX_UDP_PAYLOAD = 65507;

    // Ports 0 let the system choose.
    RelayedUdpSocket(TunneledUdpSocketListener* listener, Registration* registration, std::string remoteUser,
                     std::string callInitiator, std::string mediaName, std::string callId, UdpListener* rtpListener,
                     int localRtpPort, int localRtcpPort, unsigned frameBufferSize);

    // Opens the real socket first; false when that fails or when not Idle.
    bool open(bool tos) override;
    // From the RTCP companion while the control flag is set, else from this socket; the state is
    // not examined.
    bool send(const char* data, int length) override;
    // The relay's RTP address, when Active.
    bool hasUdpRelayAddress(InetAddr& address) override;

    void reserveLegOk(std::string meHostName, std::string meHostAddress, int tcpPort, int udpPort, int legId,
                      int challenge) override;
    void joinLegOk() override;

    // A datagram that arrived from `from`: isRtp for this socket's input, false for the
    // companion's. Only the relay's own port is heard; others are dropped and counted.
    void receiveFromME(char* data, int length, bool isRtp, const InetAddr& from);
    unsigned long strangerDatagrams() const { return strangers_; }

    bool probingPinholes() const;

protected:
    ~RelayedUdpSocket() override;
    int maxDatagram() const override;

private:
    void onInput(char* data, int length, const InetAddr& from) override;
    void onError(std::string reason, QoxIcmpError kind) override;
    void onClosed(std::string id) override;

    // The companion and the pinhole probes; false when the companion's socket cannot open.
    bool prepareRelay();
    // The reservation is of no use without RTCP: the leg goes back to the server.
    void giveUpReservation();

    InetAddr relayRtp_;
    InetAddr relayRtcp_;
    int localRtpPort_;
    int localRtcpPort_;
    std::unique_ptr<PinholeOpener> rtpPinhole_;
    std::unique_ptr<PinholeOpener> rtcpPinhole_;
    unsigned long strangers_ = 0;
};
