#pragma once

#include "media/MediaLegMachine.h"
#include "media/MediaSession.h"
#include "media/MediaSessionStateOwner.h"
#include "media/SocketDisposer.h"
#include "tunnel/JoinLegHandler.h"
#include "tunnel/ReleaseLegHandler.h"
#include "tunnel/ReserveLegHandler.h"

#include <memory>
#include <string>
#include <vector>

class DirectUdpReceiver;
class MediaSessionOwner;
class Reactor;
class Registration;
class Terminator;
class UdpSocket;

// A stream relayed over UDP by the service's media engine on a leg that the user's registration
// reserves, joins and releases (the leg state machine of MediaSessionState). The call writes the
// media engine's address into the softphone's SDP; given the call's own RTP and RTCP sockets,
// the session also forwards between them and the media engine itself, each way only from the
// peer expected there. Created by its factory, ended by close(); once its leg is released it is
// deleted by its Terminator on a later reactor pass. Engine thread only.
class DirectRtpSession : public MediaSession,
                         public MediaSessionStateOwner,
                         public ReserveLegHandler,
                         public JoinLegHandler,
                         public ReleaseLegHandler {
public:
    static const char* const CLASSNAME;
    static constexpr unsigned PUBLIC_MEDIA_PORT = 8888;

    // Takes the sockets (either may be null); `publicHostName` is the service's placeholder host
    // name. Null reactor: the process default.
    DirectRtpSession(Registration* registration, std::string mediaName, MediaSessionOwner* owner, std::string callId,
                     UdpSocket* rtpSocket, UdpSocket* rtcpSocket, std::string publicHostName,
                     Reactor* reactor = nullptr);
    ~DirectRtpSession() override;
    DirectRtpSession(const DirectRtpSession&) = delete;
    DirectRtpSession& operator=(const DirectRtpSession&) = delete;

    // MediaSession
    bool isReserved() override { return legId_ > 0; }
    const std::string& getMediaName() const override { return mediaName_; }
    bool hadMediaBothWays() override { return true; }
    void cancelModifications() override;
    void init() override;
    void prepareClose() override {}
    // Datagrams of the call's sockets are taken from this address only.
    void setPeerAddress(const std::string& address, unsigned rtpPort, unsigned rtcpPort) override;
    [[nodiscard]] bool modify(const std::string& sdp) override;
    bool isActive() override { return legs_.is(MediaSessionState::Active); }
    void close(CallEndReason* reason) override;
    CallEndReason* getFailReason() override { return storedReason_; }
    void ack() override;
    unsigned getLocalMediaPort() override { return static_cast<unsigned>(localMediaPort_); }
    std::string getLocalMediaAddress() override { return localMediaAddress_; }
    std::string getPublicMediaAddress() override { return publicHostName_; }
    unsigned getPublicMediaPort() override { return PUBLIC_MEDIA_PORT; }
    int getTransportMethod() override { return 3; }
    std::string getTransport() override { return rtpAvpTransport; }
    void accepted() override { accepted_ = true; }
    std::vector<AlternateMediaAddress> getAlternates() override { return {}; }
    void setPeersAlternates(const std::vector<AlternateMediaAddress>&) override {}
    std::string getMediaTransportMethod() override { return "Relayed"; }

    // MediaSessionStateOwner
    void doReserve() override;
    bool canJoin() override { return true; }
    void doJoin() override;
    void openMedia() override {}
    void setMediaLegData(const std::string& hostName, const std::string& hostAddress, int tcpPort, int udpPort,
                         int legId, int challenge) override;
    void notifyMediaReserved() override;
    void mediaFailed(CallEndReason* reason) override;
    void doRelease(CallEndReason* reason) override;
    void closeMediaTunnel() override {}
    void storeCallEndReason(CallEndReason* reason) override { storedReason_ = reason; }
    CallEndReason* getStoredCallEndReason() override { return storedReason_; }
    bool tunnelStillConnecting() override { return false; }
    void die() override;

    // The registration's answers.
    void reserveLegFailed(std::string error) override;
    void reserveLegOk(std::string meHostName, std::string meHostAddress, int tcpPort, int udpPort, int legId,
                      int challenge) override;
    void joinLegFailed(std::string error) override;
    void joinLegOk() override;
    void releaseLegFailed(std::string error) override;
    void releaseLegOk() override;

    bool isRejected() const { return rejected_; }
    MediaSessionState* state() const { return legs_.current(); }
    // Datagrams the forwarding took and dropped (from an unexpected sender), both ways.
    unsigned long forwardedDatagrams() const;
    unsigned long droppedDatagrams() const;
    // From a receiver: a forwarding socket failed. The leg machine tells the call and ends the
    // session.
    void forwardingFailed(const std::string& reason);

protected:
    void feed(MediaLegMachine::Event event) { legs_.feed(std::move(event)); }
    MediaSessionOwner* owner() const { return owner_; }
    Registration* registration() const { return registration_; }
    const std::string& callId() const { return callId_; }
    int legId() const { return legId_; }
    void storeLeg(const std::string& hostAddress, int udpPort, int legId);
    bool isAccepted() const { return accepted_; }

private:
    // One direction pair of the forwarding: the relay socket towards the media engine and the
    // two receivers.
    struct Forwarding {
        OwnedUdpSocket relay;
        std::unique_ptr<DirectUdpReceiver> outbound; // call socket -> relay
        std::unique_ptr<DirectUdpReceiver> inbound;  // relay -> call socket
    };
    void createForwarding(Forwarding& forwarding, UdpSocket* callSocket, const std::string& debugId, Reactor* reactor);
    void pointRelay(Forwarding& forwarding, const std::string& hostAddress, int port);
    void closeForwarding(Forwarding& forwarding);

    MediaLegMachine legs_;
    std::string mediaName_;
    MediaSessionOwner* owner_;
    Registration* registration_;
    CallEndReason* storedReason_ = nullptr;
    int legId_ = 0;
    std::string localMediaAddress_;
    int localMediaPort_ = 0;
    bool accepted_ = false;
    bool rejected_ = false;
    std::string callId_;
    std::string publicHostName_;
    OwnedUdpSocket callRtpSocket_;
    OwnedUdpSocket callRtcpSocket_;
    Forwarding rtp_;
    Forwarding rtcp_;
    std::unique_ptr<Terminator> terminator_;
};
