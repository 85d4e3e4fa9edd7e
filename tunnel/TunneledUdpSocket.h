#pragma once

#include "net/UdpListener.h"
#include "net/UdpSocket.h"
#include "tunnel/JoinLegHandler.h"
#include "tunnel/MediaTunnelListener.h"
#include "tunnel/ReleaseLegHandler.h"
#include "tunnel/ReserveLegHandler.h"
#include "util/DeferredRelease.h"
#include "util/StateMachine.h"

#include <memory>
#include <string>
#include <vector>

class MediaTunnel;
class MediaTransportType;
class Registration;
class TunneledControlUdpSocket;
class TunneledUdpSocketListener;

// A media socket whose datagrams the service's media engine relays: it has the user's
// registration reserve and join a relay leg, then carries each datagram as one frame of a media
// tunnel. To its user it looks like a local socket on port 8888 (its RTCP companion: 8889) that
// is never opened. STUN messages carry the peer's address in a 6-byte trailer, so checks can be
// addressed to any peer through the relay. Ended only by destroy(); it frees itself once the
// server has answered what is still pending. Engine thread only.
class TunneledUdpSocket : public UdpSocket,
                          protected UdpListener,
                          public MediaTunnelListener,
                          public ReserveLegHandler,
                          public ReleaseLegHandler,
                          public JoinLegHandler {
public:
    enum e_TunnelState {
        Idle = 0,
        Reserving = 1,
        Releasing = 2,
        Joining = 3,
        WaitingActive = 4,
        Active = 5,
        Destroy = 6
    };
    static const char* stateName(e_TunnelState state);

    static const char* const CLASSNAME;
    static constexpr int PSEUDO_RTP_PORT = 8888;
    static constexpr int PSEUDO_RTCP_PORT = 8889;
    static constexpr int TRAILER_BYTES = 6;

    TunneledUdpSocket(TunneledUdpSocketListener* listener, Registration* registration, std::string remoteUser,
                      std::string callInitiator, std::string mediaName, std::string callId, UdpListener* rtpListener,
                      unsigned frameBufferSize);

    // Starts the reservation; false unless Idle. The type-of-service wish is ignored.
    bool open(bool tos) override;
    // Nothing: the socket is ended by destroy().
    void close() override;
    bool isOpen() override;
    void setListener(UdpListener* listener) override;
    bool send(const char* data, int length) override;
    // A STUN message goes out with the destination as its trailer; any other datagram as send().
    bool sendTo(const char* data, int length, const InetAddr& to) override;
    bool sendTo(const char* data, int length, const char* host, int port) override;

    // The owner's only way to end the socket; it must not touch the socket afterwards.
    void destroy();
    void setTunnelParam(unsigned bitRateKbits, bool multi);
    // Null until the relay is up (tunnelled) or reserved (relayed).
    TunneledControlUdpSocket* getPairedControlSocket() { return companion_.get(); }
    void willSendControl() { control_ = true; }
    void endSendControl() { control_ = false; }
    // False for a tunnelled socket: it has no UDP relay address.
    virtual bool hasUdpRelayAddress(InetAddr& address);

    e_TunnelState state() const { return state_.get(); }

    // 127.0.0.1 port 8888 or 8889.
    static bool isPseudoAddress(const InetAddr& address);
    // "127.0.0.1" or the configured placeholder host name of the service.
    static bool isPseudoAddress(const std::string& host);
    static InetAddr pseudoAddress(bool isRtp);

    // Registration answers.
    void reserveLegFailed(std::string error) override;
    void reserveLegOk(std::string meHostName, std::string meHostAddress, int tcpPort, int udpPort, int legId,
                      int challenge) override;
    void joinLegFailed(std::string error) override;
    void joinLegOk() override;
    void releaseLegFailed(std::string error) override;
    void releaseLegOk() override;

    // Media tunnel reports.
    void connIsUp() override;
    void connIsDown(ConnectError* error) override;
    void connIsCongested() override;
    void connIsReady() override;
    void receiveFromConn(char* frame, int length) override;

protected:
    // Only the socket itself ends it (destroy() or an answer in Destroy). Withdraws what is still
    // armed: the media tunnel; pending requests go blank by themselves.
    ~TunneledUdpSocket() override;

    // The tunnel manager's media tunnel of the leg; a test puts its own in place. A tunnel still
    // open when the socket is freed goes back through the manager, whatever the override.
    virtual MediaTunnel* openMediaTunnel(const std::string& name, const std::string& host, int port, int legId,
                                         int challenge, int bitRate, bool enableCongestionControl);
    virtual void closeMediaTunnel(MediaTunnel*& tunnel);

    // Sends reserveLeg with the transport of the variant and moves to Reserving.
    bool startReservation(MediaTransportType* transport);
    // Hands a datagram from the relay to the listener of its kind, unpacking a STUN trailer.
    void deliver(char* data, int length, bool isRtp, const char* method);
    void moveTo(e_TunnelState next) { state_.moveTo(next); }
    void sendRelease();
    void tellFailed(const std::string& reason);
    void tellEstablished();
    void logUnexpected(const char* method, const std::string& text);
    // The longest datagram this variant can carry.
    virtual int maxDatagram() const;
    void releaseSelf() { release_.release(); }
    DeferredRelease& deferredRelease() { return release_; }

    void setCompanion(std::unique_ptr<TunneledControlUdpSocket> companion);
    bool controlFlag() const { return control_; }
    const std::string& logId() const { return logId_; }
    void storeReservation(const std::string& meHostName, const std::string& meHostAddress, int tcpPort, int legId,
                          int challenge);

private:
    UdpListener* receiverOf(bool isRtp);
    void onInput(char* data, int length, const InetAddr& from) override;
    void onError(std::string reason, QoxIcmpError kind) override;
    void onClosed(std::string id) override;

    void createMediaTunnel();
    // Stops the tunnel and hands it back, also inside one of its own reports.
    void closeTunnel();
    bool sendStun(const char* data, int length, const InetAddr& to);

    TunneledUdpSocketListener* listener_;
    std::unique_ptr<TunneledControlUdpSocket> companion_;
    Registration* registration_;
    std::string mediaName_;
    std::string remoteUser_;
    std::string callInitiator_;
    std::string callId_;
    std::string logId_;
    UdpListener* rtpListener_;
    bool congested_ = false;
    StateMachine<e_TunnelState> state_;
    MediaTunnel* tunnel_ = nullptr;
    bool control_ = false;
    int legId_ = -1;
    std::string meHostAddress_;
    std::string meHostName_;
    int tcpPort_ = 0;
    int challenge_ = 0;
    unsigned bitRate_ = 128;
    bool multi_ = false;
    int frameBufferSize_;
    std::unique_ptr<char[]> frame_;
    // A STUN message with its trailer; grows to the largest one sent, then is reused.
    std::vector<char> stunBuffer_;
    DeferredRelease release_;
};
