#pragma once

#include "media/StunnedRtpSession.h"
#include "tunnel/TunneledUdpSocketListener.h"

#include <string>
#include <vector>

class Registration;
class TunneledUdpSocket;

// The ICE sub-session whose media the service relays: its public pair is a relay socket of the
// tunnel services and that socket's RTCP companion. Where UDP works at all the relay is reached
// by plain UDP (RelayedUdpSocket), else, or when media must always be tunnelled, through a
// media tunnel (TunneledUdpSocket). It offers two "tessar" candidates on the service's
// placeholder host. No gathering: the senders on the relay sockets carry the checks and the
// media. Engine thread only.
class TunneledRtpSessionForIce : public StunnedRtpSession, public TunneledUdpSocketListener {
public:
    static const char* const CLASSNAME;
    static constexpr unsigned RTP_CANDIDATE_PORT = 8888;
    static constexpr unsigned RTCP_CANDIDATE_PORT = 8889;
    static constexpr unsigned DATAGRAM_BUFFER = 4000;

    TunneledRtpSessionForIce(Registration* registration, std::string mediaName, MediaSessionOwner* owner,
                             std::string callId, unsigned bandwidthKbps, bool multi, UdpSocket* rtpSocket,
                             UdpSocket* rtcpSocket, StunMediaSettings settings, Reactor* reactor = nullptr);
    ~TunneledRtpSessionForIce() override;

    // Whether the relay is reached by plain UDP: only where UDP works in some form and media
    // need not always be tunnelled.
    [[nodiscard]] static bool usesUdpRelay(UdpNatType natType, bool alwaysTunnelMedia);

    // MediaSession
    bool isReserved() override;
    void init() override;
    std::string getPublicMediaAddress() override { return settings().publicHost; }
    unsigned getPublicMediaPort() override { return RTP_CANDIDATE_PORT; }
    unsigned getPublicMediaControlPort() override { return RTCP_CANDIDATE_PORT; }
    std::string getPeerAddress() override { return pendingPeer().address; }
    unsigned getPeerMediaPort() override { return pendingPeer().rtpPort; }
    unsigned getPeerMediaControlPort() override { return pendingPeer().rtcpPort; }
    std::vector<AlternateMediaAddress> getAlternates() override;
    std::string getMediaTransportMethod() override { return "Tunneled"; }
    std::string toString() const override;

    // TunneledUdpSocketListener
    void onRelayEstablished() override;
    void onRelayFailed(const std::string& text) override;

    // False without a relay socket or before the relay knows its UDP address.
    [[nodiscard]] bool hasUdpRelayAddress(InetAddr& address);
    TunneledUdpSocket* relaySocket() const { return rtpRelaySocket_; }

protected:
    bool checksPublicSender() const override { return false; }
    // The relay socket of the chosen variant, not yet opened; tests put their own in place.
    virtual TunneledUdpSocket* createRelaySocket(bool overUdp);
    Registration* registration() const { return registration_; }

private:
    Registration* registration_;
    const std::string foundation_;
    TunneledUdpSocket* rtpRelaySocket_ = nullptr;
    UdpSocket* rtcpRelaySocket_ = nullptr;
    const unsigned bandwidthKbps_;
    const bool multi_;
};
