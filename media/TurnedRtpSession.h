#pragma once

#include "media/StunnedRtpSession.h"
#include "stun/TurnClientSocketListener.h"

#include <string>
#include <vector>

class TurnClientUdpSocket;

// A stream carried through a TURN relay: one allocation for RTP, then one for RTCP asking the
// port after the RTP relay port, from the server the RTP allocation ended up on (a redirect's
// target). The two TURN sockets become the public pair of a STUN session whose public addresses
// are the relay addresses; no gathering. The TURN client keeps the allocations alive; the
// session releases them with kill() when it goes. Engine thread only.
class TurnedRtpSession : public StunnedRtpSession, public TurnClientSocketListener {
public:
    static const char* const CLASSNAME;

    TurnedRtpSession(std::string mediaName, MediaSessionOwner* owner, std::string callId, UdpSocket* rtpSocket,
                     UdpSocket* rtcpSocket, StunMediaSettings settings, Reactor* reactor = nullptr);
    ~TurnedRtpSession() override;

    // MediaSession
    bool isReserved() override;
    void init() override;
    std::string getPublicMediaAddress() override;
    unsigned getPublicMediaPort() override;
    unsigned getPublicMediaControlPort() override;
    int getTransportMethod() override { return 5; }
    // The values given while the relays were not up.
    std::string getPeerAddress() override { return pendingPeer().address; }
    unsigned getPeerMediaPort() override { return pendingPeer().rtpPort; }
    unsigned getPeerMediaControlPort() override { return pendingPeer().rtcpPort; }
    std::vector<AlternateMediaAddress> getAlternates() override;
    std::string getMediaTransportMethod() override { return "TURN"; }
    std::string toString() const override;

    // TurnClientSocketListener
    void onRelayEstablished() override;
    void onRelayFailed(StunFailureReason code) override;

    const InetAddr& turnServer() const { return turnServer_; }

private:
    // False when the allocation could not start.
    [[nodiscard]] bool startAllocation(TurnClientUdpSocket*& socket, const InetAddr& server, int requestedPort);
    void startRtcpAllocation();
    void startRelaying();
    AlternateMediaAddress relayCandidate(unsigned component, unsigned port, TurnClientUdpSocket* socket);

    std::string relayAddrText_;
    TurnClientUdpSocket* rtpTurnSocket_ = nullptr;
    TurnClientUdpSocket* rtcpTurnSocket_ = nullptr;
    InetAddr turnServer_;
    const std::string foundation_;
};
