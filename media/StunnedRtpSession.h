#pragma once

#include "media/MediaSession.h"
#include "media/StunMediaSettings.h"
#include "net/InetAddr.h"
#include "stun/StunFailureReason.h"
#include "thread/TimeValue.h"

#include <memory>
#include <string>
#include <vector>

class MediaSessionOwner;
class Reactor;
class StunClock;
class StunDetector;
class StunSender;
class Terminator;
class UdpListener;
class UdpSender;
class UdpSocket;

// A stream carried as plain UDP through a pinhole STUN opens in the user's NAT. Four sockets in
// two consecutive pairs: the local pair towards the softphone, each served by a UdpSender that
// relays through the public pair, and the public pair towards the far end, each served by a
// StunSender that learns its public address, answers and sends checks, keeps the binding alive
// and relays the rest to the softphone. Without sockets handed in it reserves all four.
//
// Operations that need the senders answer as failures (empty texts, port 0, no candidates) while
// they do not exist; addresses given meanwhile are kept and applied once they do. The owner ends
// the session with close(), which deletes it on a later reactor pass; a failed session reports
// mediaFailed and deletes itself the same way, the owner hearing nothing more from it but further
// failures before that pass. Engine thread only.
class StunnedRtpSession : public MediaSession {
public:
    static const char* const CLASSNAME;
    // The gathering probe's fixed user name.
    static const char* const GATHER_USER;

    // Either socket may be null; handed-in sockets stay the caller's. Null reactor: the default.
    StunnedRtpSession(std::string mediaName, MediaSessionOwner* owner, std::string callId, UdpSocket* rtpSocket,
                      UdpSocket* rtcpSocket, StunMediaSettings settings, Reactor* reactor = nullptr);
    ~StunnedRtpSession() override;
    StunnedRtpSession(const StunnedRtpSession&) = delete;
    StunnedRtpSession& operator=(const StunnedRtpSession&) = delete;

    // MediaSession
    bool isReserved() override;
    const std::string& getMediaName() const override { return mediaName_; }
    bool hadMediaBothWays() override { return true; }
    void cancelModifications() override {}
    void init() override;
    void prepareClose() override;
    void setPeerAddress(const std::string& address, unsigned rtpPort, unsigned rtcpPort) override;
    void setRemoteAddress(const std::string& address, unsigned rtpPort, unsigned rtcpPort) override;
    [[nodiscard]] bool modify(const std::string&) override { return false; }
    bool isActive() override;
    void close(CallEndReason* reason) override;
    CallEndReason* getFailReason() override { return failReason_; }
    void ack() override;
    unsigned getLocalMediaPort() override;
    std::string getLocalMediaAddress() override;
    std::string getPublicMediaAddress() override;
    unsigned getPublicMediaPort() override;
    unsigned getPublicMediaControlPort() override;
    int getTransportMethod() override { return 4; }
    std::string getPeerAddress() override;
    unsigned getPeerMediaPort() override;
    unsigned getPeerMediaControlPort() override;
    std::string getTransport() override { return rtpAvpTransport; }
    void accepted() override {}
    std::string getStunPassword() const override { return stunPassword_; }
    void setPeersStunPassword(const std::string& password) override { peerStunPassword_ = password; }
    std::vector<AlternateMediaAddress> getAlternates() override;
    void setPeersAlternates(const std::vector<AlternateMediaAddress>&) override {}
    std::string getMediaTransportMethod() override;
    virtual std::string toString() const;

    // For the ICE session and the senders.
    StunDetector* getStunRtpDetector() const;
    StunDetector* getStunRtcpDetector() const;
    UdpListener* getLocalRtpListener() const;
    UdpListener* getLocalRtcpListener() const;
    void disableGathering() { gatheringEnabled_ = false; }
    void stopStunRefreshBinding();
    unsigned getRemoteMediaPort() const;
    unsigned getRemoteMediaControlPort() const;
    InetAddr getRemoteMediaAddr() const;
    [[nodiscard]] bool isRejected() const;
    std::string getDump();
    const std::string& callId() const { return callId_; }

    // Reports of the senders; each may be the last thing the sender does.
    void stunDetected(StunSender* sender);
    void stunFailed(const StunSender* sender, StunFailureReason reason, const std::string& text);
    void udpError(UdpSender* sender, const std::string& text);
    void udpClosed(UdpSender* sender, const std::string& text);

    StunSender* publicRtpSender() const { return publicRtpSender_.get(); }
    StunSender* publicRtcpSender() const { return publicRtcpSender_.get(); }
    UdpSender* localRtpSender() const { return localRtpSender_.get(); }
    UdpSender* localRtcpSender() const { return localRtcpSender_.get(); }
    // The binding refresh period after the one-second floor.
    int refreshPeriodMs() const { return refreshPeriodMs_; }
    // Where the senders' sockets bound to every address are reached, never 0.0.0.0 (as a relay
    // towards the softphone chooses, SoftphoneMediaAddress): from the softphone at the address it
    // is offered, from the far end at the host's own address; loopback on a host without another.
    std::string softphoneAddress() const;
    std::string hostAddress() const;

protected:
    // A consecutive pair is reserved for each null pair; the public pair is never owned when
    // given. True when the four senders exist; a failure is reported before it answers false.
    [[nodiscard]] bool initStunDetectors(UdpSocket* localRtp, UdpSocket* localRtcp, UdpSocket* publicRtp,
                                         UdpSocket* publicRtcp);
    void doGather();
    // The tunnel relay keeps its own public address book and does not watch who sends.
    virtual bool checksPublicSender() const { return true; }
    // Addresses given before the senders existed (kept by setPeerAddress and setRemoteAddress).
    void applyPendingAddresses();
    // Tears the senders down before a derived kind releases the relayed sockets under them.
    void dropSenders();
    void reportReserved();
    // Tells the owner, keeps the reason for getFailReason(), and ends the session.
    void reportFailed(CallEndReason* reason);
    void markStarted();
    [[nodiscard]] bool initOnce();
    [[nodiscard]] bool isClosed() const { return closed_; }

    MediaSessionOwner* owner() const { return owner_; }
    UdpSocket* givenRtpSocket() const { return givenRtpSocket_; }
    UdpSocket* givenRtcpSocket() const { return givenRtcpSocket_; }
    const StunMediaSettings& settings() const { return settings_; }

    struct PendingAddress {
        std::string address;
        unsigned rtpPort = 0;
        unsigned rtcpPort = 0;
        bool stored() const { return !address.empty(); }
    };
    const PendingAddress& pendingPeer() const { return pendingPeer_; }

private:
    // The period in ms, with the floor applied (and logged).
    static int refreshPeriodOf(unsigned seconds, const std::string& name);
    bool bothDetected() const;
    bool reservePair(UdpSocket*& rtp, UdpSocket*& rtcp);
    void applyPeerAddress(const std::string& address, unsigned rtpPort, unsigned rtcpPort);
    void applyRemoteAddress(const std::string& address, unsigned rtpPort, unsigned rtcpPort);
    void addHostCandidates(std::vector<AlternateMediaAddress>& list);
    void addServerReflexiveCandidates(std::vector<AlternateMediaAddress>& list);
    std::string dumpPublicSide();
    bool socketFailureCounts(const std::string& warning);
    void tellFailed(CallEndReason* reason);

    std::string mediaName_;
    std::string callId_;
    MediaSessionOwner* owner_;
    UdpSocket* givenRtpSocket_;
    UdpSocket* givenRtcpSocket_;
    StunMediaSettings settings_;
    std::unique_ptr<StunClock> ownClock_;
    StunClock* clock_;
    int refreshPeriodMs_;
    std::unique_ptr<UdpSender> localRtpSender_;
    std::unique_ptr<UdpSender> localRtcpSender_;
    std::unique_ptr<StunSender> publicRtpSender_;
    std::unique_ptr<StunSender> publicRtcpSender_;
    bool closing_ = false;
    // The owner let the session go: it hears nothing more, whatever still arrives.
    bool closed_ = false;
    bool initCalled_ = false;
    // The owner was told of a failure: it hears of no reservation after.
    bool failed_ = false;
    CallEndReason* failReason_ = nullptr;
    TimeValue mediaStart_;
    std::string srflxFoundation_;
    std::string hostFoundation_;
    std::string stunPassword_;
    std::string peerStunPassword_;
    bool gatheringEnabled_ = true;
    PendingAddress pendingPeer_;
    PendingAddress pendingRemote_;
    std::unique_ptr<Terminator> terminator_;
};
