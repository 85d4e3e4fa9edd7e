#pragma once

#include "media/AlternateMediaAddress.h"
#include "media/CompoundMediaSession.h"
#include "media/ConcludingIceTransaction.h"
#include "media/IceCheckList.h"
#include "media/IceCheckListListener.h"
#include "media/IceSessionSettings.h"
#include "media/SessionOwnerProxy.h"
#include "media/SessionOwnerProxyListener.h"
#include "net/InetAddr.h"
#include "util/DeferredRelease.h"
#include "util/StateMachine.h"

#include <memory>
#include <string>
#include <vector>

class CompoundMediaSessionOwner;
class IceSocketPair;
class Registration;
class StunClock;
class StunDetector;
class StunnedRtpSession;
class UdpSocket;

// The media session of an ICE stream. It carries no media itself: up to three sub-sessions on
// the stream's one pair of local sockets offer candidates (a STUN one with host and
// server-reflexive candidates, always; a TURN one without registration, when enabled and the
// NAT needs it; a tunnel-relayed "tessar" one with a registration), the session pairs them with
// the peer's, checks the pairs and lets the outcome choose the one sub-session that carries the
// stream. The controlling side concludes with USE-CANDIDATE requests; the controlled side
// follows the peer's nominations and selection. The others are closed.
//
// close() ends the session, and it ends itself the same way after reporting mediaFailed; the
// owner may close it inside any report. Engine thread only.
class CompoundMediaSessionImpl : public CompoundMediaSession,
                                 public SessionOwnerProxyListener,
                                 public IceCheckListListener {
public:
    static const char* const CLASSNAME;

    enum IceOperationState { None = 0, Failed = 1, Gather = 2, GatherDone = 3, Probe = 4, ProbeDone = 5 };
    static const char* iceOperationStateTxt(IceOperationState state);

    // Registration may be null (no tessar sub-session); the sockets may be null (init reserves
    // a pair); given sockets become the session's.
    CompoundMediaSessionImpl(Registration* registration, std::string mediaName, CompoundMediaSessionOwner* owner,
                             std::string callId, unsigned kbps, bool multi, UdpSocket* rtp, UdpSocket* rtcp,
                             IceSessionSettings settings);
    ~CompoundMediaSessionImpl() override;
    CompoundMediaSessionImpl(const CompoundMediaSessionImpl&) = delete;
    CompoundMediaSessionImpl& operator=(const CompoundMediaSessionImpl&) = delete;

    // MediaSession
    bool isReserved() override;
    const std::string& getMediaName() const override { return mediaName_; }
    bool hadMediaBothWays() override;
    void cancelModifications() override {}
    void init() override;
    void prepareClose() override;
    void setPeerAddress(const std::string& address, unsigned rtpPort, unsigned rtcpPort) override;
    void setRemoteAddress(const std::string& address, unsigned rtpPort, unsigned rtcpPort) override;
    [[nodiscard]] bool modify(const std::string&) override { return false; }
    bool isActive() override;
    void close(CallEndReason* reason) override;
    CallEndReason* getFailReason() override;
    void ack() override;
    unsigned getLocalMediaPort() override;
    std::string getLocalMediaAddress() override;
    std::string getPublicMediaAddress() override;
    unsigned getPublicMediaPort() override;
    unsigned getPublicMediaControlPort() override;
    int getTransportMethod() override { return 6; }
    std::string getPeerAddress() override;
    unsigned getPeerMediaPort() override;
    unsigned getPeerMediaControlPort() override;
    std::string getTransport() override { return rtpAvpTransport; }
    void accepted() override {}
    // The peer's ICE password.
    std::string getStunPassword() const override { return remotePassword_; }
    void setPeersStunPassword(const std::string& password) override { setRemoteIcePass(password); }
    std::vector<AlternateMediaAddress> getAlternates() override;
    void setPeersAlternates(const std::vector<AlternateMediaAddress>& alternates) override;
    std::string getMediaTransportMethod() override;

    // CompoundMediaSession
    std::string getLocalIceUFrag() const override { return localUfrag_; }
    std::string getLocalIcePass() const override { return localPassword_; }
    void setRemoteIceUFrag(const std::string& ufrag) override;
    void setRemoteIcePass(const std::string& password) override;
    bool isCheckCompleted() const override { return checkCompleted_; }
    std::vector<AlternateMediaAddress> getValidRemoteAlternates() override;
    void setSelectedByRemoteLocalAlternate(const std::vector<AlternateMediaAddress>& selected) override;
    bool areSignalledCandidatesUsed() override;
    std::string toString() override { return id_; }

    // SessionOwnerProxyListener: the sub-sessions' reports.
    void mediaReserved(SessionOwnerProxy* proxy, const std::string& mediaName) override;
    void mediaFailed(SessionOwnerProxy* proxy, MediaSession* session, CallEndReason* reason) override;
    void mediaConnected(SessionOwnerProxy* proxy, const std::string& mediaName) override;
    void mediaDisconnected(SessionOwnerProxy* proxy, const std::string& mediaName, CallEndReason* reason) override;

    // IceCheckListListener: what the checks found.
    void addRemotePrflxCandidate(const InetAddr& local, const InetAddr& remote, unsigned priority,
                                 bool useCandidate) override;
    void addLocalPrflxCandidate(const AlternateMediaAddress& local, const AlternateMediaAddress& remote,
                                const InetAddr& mapped) override;
    void checkCompleted() override;

    // The chosen sub-session, else tessar, TURN, STUN; null when none.
    StunnedRtpSession* getActiveSession() const;
    bool hasTessarCandidates() const { return tessarCreated_; }

    // For tests and logs.
    IceOperationState iceState() const { return iceState_.get(); }
    const IceCheckList& checkList() const { return checkList_; }
    StunnedRtpSession* stunnedSession() const { return stunned_; }
    StunnedRtpSession* turnSession() const { return turned_; }
    StunnedRtpSession* tessarSession() const { return tessar_; }
    StunnedRtpSession* selectedSession() const { return active_; }
    UdpSocket* rtpSocket() const;
    UdpSocket* rtcpSocket() const;
    const std::vector<AlternateMediaAddress>& localCandidates() const { return localCandidates_; }
    const std::vector<AlternateMediaAddress>& remoteCandidates() const { return remoteCandidates_; }

private:
    enum SubSessionBit : unsigned { STUNNED = 1, TURNED = 2, TESSAR = 4 };

    // Gathering (construction, sub-session reports).
    [[nodiscard]] bool obtainSockets();
    void createSubSessions();
    [[nodiscard]] bool needTurn() const;
    StunnedRtpSession** slotOf(SessionOwnerProxy* proxy);
    unsigned bitOf(StunnedRtpSession** slot) const;
    const char* kindOf(StunnedRtpSession** slot) const;
    void takeSocketsByRank(StunnedRtpSession** slot);
    void gatheringComplete();
    void failGathering(StunnedRtpSession** slot, CallEndReason* reason);
    // Reports the failure, then ends the session (unless the owner did inside the report).
    void failSession(CallEndReason* reason);

    // Credentials and pairing.
    void updateCredentialsInStunners();
    void registerCheckList(StunnedRtpSession* session);
    void unregisterCheckList(StunnedRtpSession* session);
    void pairCandidates();
    void addTessarRemoteCandidates();
    StunnedRtpSession* getSessionForType(const std::string& type) const;
    StunDetector* getStunner(const AlternateMediaAddress& candidate) const;
    std::unique_ptr<TransportPair> makePair(const AlternateMediaAddress& local, const AlternateMediaAddress& remote,
                                            bool nominated);
    void showCandidates(const char* method) const;
    void getLocalAlternatesFromSession(StunnedRtpSession* session);

    // Selection (the outcome of the checks).
    // False when the peer has already had its share of learned candidates.
    [[nodiscard]] bool learnRemoteCandidate(const AlternateMediaAddress& local, const InetAddr& remote,
                                            unsigned priority, bool useCandidate);
    void followPeerNomination(const AlternateMediaAddress& local, const AlternateMediaAddress& remote);
    void storeSelection(const TransportPair& rtp, const TransportPair& rtcp);
    void selectSession(const AlternateMediaAddress& localCandidate);
    void concludeIce();
    void closeUnusedSessions(const std::vector<StunnedRtpSession*>& keep);
    void closeUnusedSession(const std::vector<StunnedRtpSession*>& keep, StunnedRtpSession** slot);
    void closeSession(StunnedRtpSession** slot, CallEndReason* reason);
    void rebuildLocalCandidates();
    void stopStunRefresh();
    StunnedRtpSession** getSessionMemAddress(StunnedRtpSession* session);
    StunnedRtpSession* chosenSession() const;
    StunnedRtpSession* firstExisting(StunnedRtpSession* a, StunnedRtpSession* b, StunnedRtpSession* c,
                                     StunnedRtpSession* d) const;
    StunnedRtpSession* publicAnswerer() const;

    // Which sub-session's senders the shared sockets feed.
    void pointRtpAt(StunnedRtpSession* session);
    void pointRtcpAt(StunnedRtpSession* session);
    void pointSocketsAt(StunnedRtpSession* session);
    void reinstallListeners();
    // The sockets leave a sub-session that goes: to the active one, else the best one gathered.
    void withdrawSockets(StunnedRtpSession* going);
    StunnedRtpSession* bestReported() const;

    bool controlling() const;
    const AlternateMediaAddress* findLocal(const InetAddr& address) const;

    std::string mediaName_;
    std::string callId_;
    const std::string id_;
    CompoundMediaSessionOwner* owner_;
    Registration* registration_;
    IceSessionSettings settings_;
    std::unique_ptr<StunClock> ownClock_;
    StateMachine<IceOperationState> iceState_;
    std::vector<AlternateMediaAddress> localCandidates_;
    std::vector<AlternateMediaAddress> remoteCandidates_;
    StunnedRtpSession* active_ = nullptr;
    StunnedRtpSession* stunned_ = nullptr;
    StunnedRtpSession* turned_ = nullptr;
    StunnedRtpSession* tessar_ = nullptr;
    StunnedRtpSession** selectedSlot_ = nullptr;
    SessionOwnerProxy stunnedProxy_;
    SessionOwnerProxy turnProxy_;
    SessionOwnerProxy tessarProxy_;
    std::shared_ptr<IceSocketPair> sockets_;
    StunnedRtpSession* rtpTarget_ = nullptr;
    StunnedRtpSession* rtcpTarget_ = nullptr;
    CallEndReason* failReason_;
    unsigned created_ = 0;
    unsigned reserved_ = 0;
    bool tessarCreated_ = false;
    // The pairs refer to these: declared before the check list, so they outlive it.
    std::string localUfrag_;
    std::string remoteUfrag_;
    std::string localPassword_;
    std::string remotePassword_;
    IceCheckList checkList_;
    struct Registered {
        StunDetector* rtp;
        StunDetector* rtcp;
        std::string user;
    };
    std::vector<Registered> registered_;
    std::vector<std::unique_ptr<ConcludingIceTransaction>> concluding_;
    bool checkCompleted_ = false;
    std::string publicAddress_;
    unsigned publicRtpPort_ = 0;
    unsigned publicRtcpPort_ = 0;
    AlternateMediaAddress selectedLocalRtp_;
    AlternateMediaAddress selectedLocalRtcp_;
    AlternateMediaAddress selectedRemoteRtp_;
    AlternateMediaAddress selectedRemoteRtcp_;
    bool selectionPending_ = false;
    std::vector<AlternateMediaAddress> pendingSelection_;
    bool peerHasTessar_ = false;
    bool localHasTessar_ = false;
    bool closing_ = false;
    bool closed_ = false;
    // What the call was last given as public address and port.
    std::string publicCacheAddress_;
    unsigned publicCachePort_ = 0;
    InetAddr peerAddress_;
    // The softphone's address as given, for sub-sessions made after it was.
    struct GivenPeer {
        std::string address;
        unsigned rtpPort = 0;
        unsigned rtcpPort = 0;
    } givenPeer_;
    unsigned kbps_;
    bool multi_;
    DeferredRelease release_{[this] { delete this; }};
};
