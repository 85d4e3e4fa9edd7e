#pragma once

#include "media/DirectRtpSession.h"
#include "thread/TimeValue.h"
#include "tunnel/MediaFrame.h"
#include "tunnel/MediaTunnelListener.h"
#include "util/NextPass.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class MediaTunnel;
class MediaTunnelProvider;
class UdpTunnelRelay;

// A stream carried inside a TCP media tunnel to the service's media engine, for calls that
// cannot use UDP: two local sockets (RTP, RTCP) towards the softphone, each served by a
// UdpTunnelRelay, and a media tunnel of the reserved leg towards the service. Each datagram
// travels as one frame: a 2-byte big-endian length, the channel byte (0x00 RTP, 0x80 RTCP; any
// non-zero byte is RTCP on receipt), the datagram. Runs the leg state machine of its base; the
// tunnel's up report is the machine's mediaConnected. Engine thread only.
class TunneledRtpSession : public DirectRtpSession, public MediaTunnelListener {
public:
    static const char* const CLASSNAME;
    static constexpr int CANDIDATE_PORT = 443;
    static constexpr unsigned CANDIDATE_PRIORITY = 5000;

    // Takes the sockets; without both the session has no relays, and its init reports
    // SOCKET_FAILURE on the next pass and ends the session. The provider must outlive the session.
    // The softphone is offered its address (SoftphoneMediaAddress); empty: the host's own address,
    // else loopback.
    TunneledRtpSession(Registration* registration, std::string mediaName, MediaSessionOwner* owner, std::string callId,
                       unsigned bandwidthKbps, bool multiTcp, UdpSocket* rtpSocket, UdpSocket* rtcpSocket,
                       MediaTunnelProvider& tunnels, std::string publicHostName, std::string softphoneAddress,
                       Reactor* reactor = nullptr);
    ~TunneledRtpSession() override;

    // MediaSession
    void init() override;
    void close(CallEndReason* reason) override;
    bool hadMediaBothWays() override;
    void prepareClose() override;
    void setPeerAddress(const std::string& address, unsigned rtpPort, unsigned rtcpPort) override;
    [[nodiscard]] bool modify(const std::string&) override { return false; }
    void ack() override {}
    std::string getLocalMediaAddress() override;
    unsigned getLocalMediaPort() override;
    std::string getPeerAddress() override;
    unsigned getPeerMediaPort() override;
    unsigned getPeerMediaControlPort() override;
    int getTransportMethod() override { return 8; }
    std::string getMediaTransportMethod() override { return "Tunneled"; }
    std::vector<AlternateMediaAddress> getAlternates() override;
    void setPeersAlternates(const std::vector<AlternateMediaAddress>&) override {}

    // MediaSessionStateOwner
    void doReserve() override;
    void setMediaLegData(const std::string& hostName, const std::string& hostAddress, int tcpPort, int udpPort,
                         int legId, int challenge) override;
    void openMedia() override;
    void closeMediaTunnel() override;
    bool tunnelStillConnecting() override { return tunnelConnecting_; }

    // MediaTunnelListener
    void connIsUp() override;
    void connIsDown(ConnectError* error) override;
    void connIsCongested() override;
    void connIsReady() override;
    void receiveFromConn(char* frame, int length) override;

    // From the relays: a whole frame from the softphone, and the loss of a relay's socket.
    void sendToTunnel(const char* frame, int frameLength, bool lengthBytesSet);
    // The frames of the datagrams one read of a relay brought, in order.
    void sendFramesToTunnel(MediaFrameRef* frames, int count);
    void mediaRelayFailed(bool isRtcp, const std::string& reason);

    std::string getDump();

    // What the session counted.
    struct Counters {
        uint32_t packetsFromUdp = 0;
        uint32_t packetsFromTunnel = 0;
        uint32_t bytesFromUdp = 0;
        uint32_t bytesFromTunnel = 0;
        uint32_t packetsDroppedToTunnel = 0;
        uint32_t packetsDroppedToUdp = 0;
        uint32_t bytesDroppedToTunnel = 0;
        uint32_t bytesDroppedToUdp = 0;
        uint32_t congestionCount = 0;
        // Datagrams from a sender other than the softphone, both relays.
        unsigned long strays = 0;
    };
    Counters counters() const;
    bool hasRelays() const { return rtpRelay_ != nullptr; }
    bool sendBlocked() const { return sendBlocked_; }
    const std::string& foundation() const { return foundation_; }

private:
    bool tunnelTakesFrames(int frameLength);
    void countDropToTunnel(int frameLength);
    std::string dumpDirection(const char* from, uint32_t packets, uint32_t bytes, float rate, uint32_t dropped,
                              uint32_t droppedBytes, const char* to) const;
    void feedConnectionLost(const std::string& text);
    void reportSocketFailure();

    MediaTunnelProvider& tunnels_;
    int challenge_ = 0;
    int mediaTcpPort_ = 0;
    std::string mediaHostName_;
    MediaTunnel* mediaTunnel_ = nullptr;
    bool sendBlocked_ = true;
    bool blockWarned_ = false;
    bool tunnelConnecting_ = false;
    bool closing_ = false;
    std::unique_ptr<UdpTunnelRelay> rtpRelay_;
    std::unique_ptr<UdpTunnelRelay> rtcpRelay_;
    Counters counters_;
    const unsigned bandwidthKbps_;
    const bool multiTcp_;
    const std::string foundation_;
    TimeValue tunnelUpTime_;
    NextPass socketFailure_;
};
