#pragma once

#include "media/CompoundMediaSessionOwner.h"
#include "sip/ProxySettings.h"
#include "sip/call/CallStateOwner.h"
#include "sipstack/MethodTypes.h"
#include "sipstack/NameAddr.h"
#include "util/NextPass.h"
#include "util/StunClock.h"
#include "util/TimeoutListener.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class CallEnvironment;
class CallState;
struct CallSettings;
class CProxy;
class MediaSession;
class RegistrationTable;
class SipProxyTransaction;
class UdpRegistration;

namespace sipstack {
class SdpContents;
class SdpMedium;
class SipMessage;
struct SdpConnection;
} // namespace sipstack

// One dialog (one Call-ID) between a local user and a remote party, passing through the proxy.
// The call hands every event of the dialog to its current state and offers the states its
// operations; it owns the dialog's media sessions (one per SDP stream), rewrites the SDP both
// ways, runs the call's timers and sends the proxy's own requests in the dialog.
//
// Owned by its registration's call table until it ends; an ended call is deleted on a later
// reactor pass, never inside its own handlers. Engine thread only.
class Call : public CallStateOwner, public TimeoutListener, public CompoundMediaSessionOwner {
public:
    static const char* const CLASSNAME;
    static const char* const AUDIO;
    static const char* const VIDEO;
    static const char* const RTCP;

    // Timer tokens, the argument onTimeout gets.
    static constexpr std::intptr_t AUTHENTICATION_TOKEN = 313131;
    static constexpr std::intptr_t ACK_TOKEN = 136912;
    static constexpr std::intptr_t REINVITE_SENDING_TOKEN = 3912031;
    static constexpr std::intptr_t REINVITE_RETRY_TOKEN = 832013;

    // Null environment: the engine's.
    Call(const std::string& callId, UdpRegistration* registration, CProxy* proxy,
         CallEnvironment* environment = nullptr);
    ~Call() override;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // CallStateOwner
    void passOnInvite() override;
    void passOnResponse() override;
    [[nodiscard]] bool isAllMediaReserved() override;
    [[nodiscard]] bool isConnected() override { return true; }
    void initSession(const sipstack::SipMessage& request, bool localUserIsCaller) override;
    void probeSameLan(const std::string& address, int port) override;
    void callAccepted(const sipstack::SipMessage& response) override;
    void storeSdp(sipstack::SdpContents* sdp, bool fromClient, bool isOffer) override;
    void processSdp(const sipstack::SdpContents& sdp, bool isOffer) override;
    void storePeerAddresses(const sipstack::SdpContents& sdp) override { storeAddresses(sdp, true); }
    void storeRemoteAddresses(const sipstack::SdpContents& sdp) override { storeAddresses(sdp, false); }
    void replaceAddressesToPeer(sipstack::SdpContents* sdp) override;
    void replaceAddressesToRemote(sipstack::SdpContents& sdp) override;
    void sessionAcked(const sipstack::SdpContents*) override {}
    sipstack::SdpContents* getLastSdp() override { return lastSdp; }
    void sendCancel() override;
    void reject(int code) override;
    void prepareClose() override;
    void closeMedia(CallEndReason* reason) override;
    void disconnectUsers(CallEndReason*) override {}
    void callEnded(CallEndReason* reason) override;
    void cancelModifications() override;
    void setInviteHandler(InviteHandler* handler) override { inviteHandler = handler; }
    void deleteInviteHandler() override;
    void useDirectMedia(bool on) override;
    [[nodiscard]] bool isUsingDirectMedia() const override { return false; }
    void setPeerSameLanStatus(SameLanStatus status) override { peerSameLanStatus = status; }
    SameLanStatus getPeerSameLanStatus() override { return peerSameLanStatus; }
    [[nodiscard]] bool wasLastInviteFromClient() override { return lastInviteFromClient; }
    [[nodiscard]] bool isLocalUserCaller() override { return localUserIsCaller; }
    void setLastInviteFromClient(bool fromClient) override { lastInviteFromClient = fromClient; }
    unsigned getLastCallerCseq() override { return lastCallerCseq; }
    void setLastCallerCseq(unsigned cseq) override { lastCallerCseq = cseq; }
    unsigned getLastCalledCseq() override { return lastCalledCseq; }
    void setLastCalledCseq(unsigned cseq) override { lastCalledCseq = cseq; }
    void setLastInviteCSeq(bool caller, unsigned cseq) override;
    unsigned getLastInviteCSeq(bool caller) override { return caller ? lastCallerInviteCseq : lastCalledInviteCseq; }
    void startAuthenticatingTimer() override;
    void stopAuthenticatingTimer() override { authenticationTimer.reset(); }
    void startAckTimer() override;
    void startReInviteTimer() override;
    void stopAckTimer() override { ackTimer.reset(); }
    void clearCallEndReason() override { endReason = nullptr; }
    int getCurrentResponseCode() override { return currentResponseCode; }
    void storeCurrentResponseCode(int code) override { currentResponseCode = code; }
    void warnRequestPending() override;
    void sendBye(bool towardsCaller) override;
    [[nodiscard]] bool hasProcessedSdp() override { return processedSdp; }
    void clearProcessedSdpFlag() override { processedSdp = false; }
    [[nodiscard]] bool isUsingIce() override { return (iceRole == 1 || iceRole == 2) && !forceRelay; }
    void sendUpdate() override {}
    [[nodiscard]] bool needToReInvite() override { return reInviteNeeded; }
    void setNeedToReInvite() override { reInviteNeeded = true; }
    void sendReInvite() override;
    void sendEarlyMediaResponse() override;
    [[nodiscard]] bool calledSupports(const std::string& method) const override;
    void sendAck(CallTransaction* transaction, const sipstack::SipMessage& response) override;
    void revertNativeMedia(sipstack::SdpContents* sdp) override;
    [[nodiscard]] bool isControllingIce() override { return iceRole == 2; }
    [[nodiscard]] bool areAllConnectivityChecksCompleted() override;
    [[nodiscard]] bool hasAnyMediaStreamChangedAddresses() override;
    void processCachedMessages() override;
    CallSettings settings() const override;

    void onTimeout(const void* arg) override;

    // CompoundMediaSessionOwner
    void mediaChanged(const std::string& mediaName) override;
    std::string getCallIdentifier() override { return callIdentifier; }
    std::string getRemoteUser() override { return remoteUser; }
    std::string getInitiator() override;
    std::string getSipArrivalAddress() override;
    void mediaReserved(const std::string& mediaName) override;
    void mediaFailed(MediaSession* session, CallEndReason* reason) override;
    void mediaConnected(const std::string&) override {}
    void mediaDisconnected(const std::string&, CallEndReason*) override {}

    // The transaction of a request inside the dialog; INVITE, BYE and INFO only (else
    // RequestFailedException 500). The dispatcher runs it.
    virtual std::unique_ptr<SipProxyTransaction> getRequestHandler(std::unique_ptr<sipstack::SipMessage>& request,
                                                                   CProxy& proxy, const ProxySettings& settings,
                                                                   RegistrationTable* table, bool fromServer);
    void ownRequestResponse(sipstack::SipMessage* response, CallTransaction* transaction);
    // Sends a request of the proxy's own through a transaction of its own.
    virtual void sendOwnRequest(std::unique_ptr<sipstack::SipMessage> request, bool towardsClient);
    [[nodiscard]] virtual bool isTunneled() const { return false; }
    virtual MediaSession* createRtpSession(const std::string& mediaName, unsigned kbps);
    virtual MediaSession* createAppsharingSession(const std::string& mediaName, bool fromClient);

    // Event entry points of the call transactions.
    void handleInvite(sipstack::SipMessage* request, bool fromClient, InviteHandler* handler);
    void handleInviteResponse(sipstack::SipMessage* response, bool fromClient);
    void handleAck(sipstack::SipMessage* ack, bool fromClient);
    void handleCancel(sipstack::SipMessage* cancel, bool fromClient);
    void handleBye(sipstack::SipMessage* request);
    void handleByeResponse(sipstack::SipMessage* response);
    void handleInfo(sipstack::SipMessage* request, bool fromClient);
    // From the call table: the call must end now; with immediate the table deletes it at once.
    void forceDown(CallEndReason* reason, bool immediate);

    unsigned getCSeqAddition(bool towardsCaller) const
    {
        return towardsCaller ? cseqAdditionToCaller : cseqAdditionToCallee;
    }
    // Held requests belong to the call until replayed or cancelled.
    void cacheTransaction(CallTransaction* transaction) { cachedTransactions.push_back(transaction); }
    [[nodiscard]] bool removeCachedTransaction(const CallTransaction* transaction);
    // The replay takes them all at once.
    std::vector<CallTransaction*> takeCachedTransactions()
    {
        std::vector<CallTransaction*> taken;
        taken.swap(cachedTransactions);
        return taken;
    }
    [[nodiscard]] bool isCached(const CallTransaction* transaction) const;
    // A request of the proxy's own towards the caller or the called party, inside the dialog.
    std::unique_ptr<sipstack::SipMessage> createRequest(bool towardsCaller, sipstack::MethodTypes method);
    void reallySendReInvite();
    // A transaction that goes: the call forgets it.
    void forgetTransaction(const CallTransaction* transaction) { (void)removeCachedTransaction(transaction); }
    void forgetInviteHandler(const InviteHandler* handler);
    // A message the stored SDP points into is about to go: the call lets go of the pointer.
    void forgetSdp(const sipstack::SdpContents* sdp);
    // Expires when the call goes; transactions that outlive it test it before they reach it.
    std::weak_ptr<const bool> lifeToken() const { return alive; }

    std::string toString() const;
    std::string dump() const;
    std::string getTraversalMethod() const;

    // An INVITE whose SDP cannot be read: RequestFailedException 488 (the INVITE transactions
    // validate with it). Forwarded as it stands, it would carry the softphone's own addresses to
    // the far side with no media session for them.
    static void refuseUnreadableOffer(const sipstack::SipMessage& invite);

    // For the ICE decisions and tests.
    static bool isRtp(const std::string& transport);
    static bool isAppsharing(const std::string& transport);
    static int supportsIce(const sipstack::SdpContents* sdp);
    static bool hasForceRelay(const sipstack::SdpContents* sdp);
    static unsigned guesstimateBandwidth(const sipstack::SdpContents& sdp, const std::string& mediaName);

    CallState* getState() const { return state; }
    void setState(CallState* next) { moveTo(next); }
    const std::string& getCallId() const override { return callIdentifier; }
    InviteHandler* getInviteHandler() const { return inviteHandler; }
    int getIceRole() const { return iceRole; }
    bool isForceRelay() const { return forceRelay; }
    SameLanStatus getSameLanStatus() const { return sameLanStatus; }
    const std::map<std::string, MediaSession*>& getMediaSessions() const { return mediaSessions; }
    const sipstack::NameAddr& getCallerAddr() const { return callerAddr; }
    const sipstack::NameAddr& getCalleeAddr() const { return calleeAddr; }
    // The address the local client's INVITEs come from (the sender of their top Via), and, for
    // the INVITE that starts the call, whether its sender holds no registration through the
    // engine (a stranger, whatever user its From names).
    void noteClientSource(std::string address, bool fromStranger);
    const std::string& getClientSource() const { return clientSource; }
    [[nodiscard]] bool startedByStranger() const { return byStranger; }
    // What the call counts against the port bounds: a pair per media session it holds, whatever
    // answer it got (a direct stream's too, to err on the safe side), until its media close.
    std::size_t heldPortPairs() const { return mediaSessions.size(); }
    // The next INVITE starts the call: none has yet, or the call ended and starts anew.
    [[nodiscard]] bool startsWithNextInvite() const;
    // A repeated 2xx to the proxy's own INVITE: acknowledged again as the first one was (RFC 3261
    // 13.2.2.4). False when it answers no INVITE this call acknowledged.
    [[nodiscard]] bool acknowledgeAgain(const sipstack::SipMessage& response);

protected:
    // Whether the stream's session may carry several sources, by the settings of its media type.
    static bool isMultiFor(const CallSettings& settings, const std::string& mediaName);
    // Sends the end-to-end ACK of an accepted INVITE of the proxy's own.
    virtual void sendOwnAck(const sipstack::SipMessage& ack, bool towardsClient);
    // What the call keeps of a failed session's report once the session is out of the call.
    struct FailedMedium {
        std::string name;
        int transportMethod = 0;
        std::string transportName;
        CallEndReason* reason = nullptr;
    };
    // Takes a failed session out of the call; false for a late report of one already taken out,
    // which must not take its successor with it, or of one still starting.
    [[nodiscard]] bool takeOutFailedSession(MediaSession& session, CallEndReason* reason);
    // What the medium of a session taken out becomes: a replacement, or news for the state
    // `noted`, the one the call was in when the session failed.
    virtual void mediumFailed(const FailedMedium& failed, CallState* noted);
    // Keeps the session that start() made and started under the name, unless it failed while
    // starting: such a session ends itself, so the call must not hold it, and its failure reaches
    // the states on the next pass, out of the state handler that started it. False then.
    bool keepStarted(const std::string& name, const std::function<MediaSession*()>& start);

    UdpRegistration* registration;
    CProxy* proxy;
    CallEnvironment& environment;
    std::map<std::string, MediaSession*> mediaSessions;
    // The last session that reported a failure while the call did not hold it: compared with a
    // session just started, never dereferenced; and what it reported.
    const MediaSession* unheldFailure = nullptr;
    FailedMedium unheldFailureReport;
    SameLanStatus sameLanStatus = SL_UNKNOWN;
    std::string remoteUser;
    bool localUserIsCaller = false;
    int iceRole = 0;
    bool forceRelay = false;

private:
    // The one way the call changes state: each change is written "OLD -> NEW", and only the
    // moves of the call state table are made.
    void moveTo(CallState* next);
    void refuseMove(const CallState& next) const;

    // A one-shot wait of the call's clock that reports its token to the call.
    class CallTimer : public TimeoutListener {
    public:
        CallTimer(Call& call, std::intptr_t token, int ms, const char* name);
        void onTimeout(const void* arg) override;

    private:
        Call& call;
        const std::intptr_t token;
        std::unique_ptr<StunClock::Wait> wait;
    };

    std::unique_ptr<CallTimer> startTimer(std::intptr_t token, int ms, const char* name);
    void storeAddresses(const sipstack::SdpContents& sdp, bool fromPeer);
    void storeIceData(MediaSession& session, const sipstack::SdpMedium& medium, const std::string& sessionPwd,
                      const std::string& sessionUfrag);
    void processMedium(const sipstack::SdpContents& sdp, const sipstack::SdpMedium& medium, bool isOffer);
    void addSession(const sipstack::SdpContents& sdp, const sipstack::SdpMedium& medium);
    [[nodiscard]] bool needsRelay(const sipstack::SdpContents& sdp, const sipstack::SdpMedium& medium);
    void closeSessionsMissingFrom(const std::set<std::string>& names);
    void decideIceRole(const sipstack::SdpContents* sdp);
    MediaSession* referenceSession(bool needLocalAddress) const;
    void rewriteMediumToRemote(sipstack::SdpMedium& medium, MediaSession& session, const std::string& received,
                               const std::string& sessionAddress);
    void addIceAttributes(sipstack::SdpMedium& medium, MediaSession& session);
    void keepReceivedConnection(sipstack::SdpMedium& medium, const std::optional<sipstack::SdpConnection>& received,
                                const std::string& newSessionAddress);
    void rewriteMediumToPeer(sipstack::SdpMedium& medium, MediaSession& session, const std::string& reference);
    void takeCalleeRoute(const sipstack::SipMessage& response);
    void sendAckFor2xx(const sipstack::SipMessage& invite, const sipstack::SipMessage& response, bool towardsClient);
    void detachTransactions();

    void reportStartFailures();

    CallState* state;
    std::string callIdentifier;
    std::string clientSource;
    bool byStranger = false;
    // Sessions that failed as they started, until the next pass tells the states; meanwhile the
    // call's media are not all reserved.
    std::vector<FailedMedium> startFailures;
    NextPass startFailureReport{nullptr, [this] { reportStartFailures(); }, "Call.startFailureReport"};
    std::unique_ptr<CallTimer> authenticationTimer;
    std::unique_ptr<CallTimer> ackTimer;
    std::unique_ptr<CallTimer> reInviteSendingTimer;
    std::unique_ptr<CallTimer> reInviteRetryTimer;
    sipstack::NameAddr callerAddr;
    sipstack::NameAddr calleeAddr;
    InviteHandler* inviteHandler = nullptr;
    sipstack::SdpContents* lastSdp = nullptr;
    std::unique_ptr<sipstack::SdpContents> clientSdp;
    bool lastSdpFromClient = false;
    bool lastSdpIsOffer = false;
    std::vector<sipstack::NameAddr> callerRoute;
    std::vector<sipstack::NameAddr> calleeRoute;
    int currentResponseCode = 0;
    CallEndReason* endReason = nullptr;
    unsigned lastCallerCseq = 0;
    unsigned lastCalledCseq = 0;
    unsigned lastCallerInviteCseq = 0;
    unsigned lastCalledInviteCseq = 0;
    unsigned cseqAdditionToCaller = 0;
    unsigned cseqAdditionToCallee = 0;
    bool lastInviteFromClient = false;
    SameLanStatus peerSameLanStatus = SL_UNKNOWN;
    bool processedSdp = false;
    bool reInviteNeeded = false;
    // Set while the call is forced down for good at shutdown, when no later reactor pass comes.
    bool endingForGood = false;
    std::vector<std::string> calleeAllows;
    std::vector<CallTransaction*> cachedTransactions;
    // The ACK of the last 2xx to the proxy's own INVITE, and which way it went.
    std::unique_ptr<sipstack::SipMessage> lastOwnAck;
    bool lastOwnAckTowardsClient = false;
    const std::shared_ptr<const bool> alive = std::make_shared<const bool>(true);
};
