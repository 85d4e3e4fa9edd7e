#pragma once

#include "sip/call/CallEnvironment.h"

#include <string>

class CallEndReason;
class CallTransaction;
class InviteHandler;

namespace sipstack {
class SdpContents;
class SipMessage;
} // namespace sipstack

// What a call offers its states: the states hold no data, they act on the call only through
// these operations. Messages and SDP bodies are borrowed for the call's duration. Engine thread.
class CallStateOwner {
public:
    // The call's own same-LAN / direct-media status, and the peer's as the states record it.
    enum SameLanStatus {
        SL_UNKNOWN = 0,
        SL_PROBING = 1,
        SL_NOT_SAME_LAN = 2,
        SL_SAME_LAN = 3,
        SL_DIRECT_MEDIA = 4,
        SL_NO_DIRECT_MEDIA = 5,
        SL_PEER_PREFERS_DIRECT = 6,
        SL_PEER_REQUIRES_DIRECT = 7,
        SL_DIRECT_BY_REQUIRE = 8,
        SL_CLIENT_LOOPBACK = 9,
    };

    virtual ~CallStateOwner() = default;

    // The Call-ID that names the call in its states' log lines.
    virtual const std::string& getCallId() const = 0;
    virtual void passOnInvite() = 0;
    virtual void passOnResponse() = 0;
    [[nodiscard]] virtual bool isAllMediaReserved() = 0;
    [[nodiscard]] virtual bool isConnected() = 0;
    virtual void initSession(const sipstack::SipMessage& request, bool localUserIsCaller) = 0;
    virtual void probeSameLan(const std::string& address, int port) = 0;
    virtual void callAccepted(const sipstack::SipMessage& response) = 0;
    virtual void storeSdp(sipstack::SdpContents* sdp, bool fromClient, bool isOffer) = 0;
    virtual void processSdp(const sipstack::SdpContents& sdp, bool isOffer) = 0;
    virtual void storePeerAddresses(const sipstack::SdpContents& sdp) = 0;
    virtual void storeRemoteAddresses(const sipstack::SdpContents& sdp) = 0;
    virtual void replaceAddressesToPeer(sipstack::SdpContents* sdp) = 0;
    virtual void replaceAddressesToRemote(sipstack::SdpContents& sdp) = 0;
    virtual void sessionAcked(const sipstack::SdpContents* sdp) = 0;
    virtual sipstack::SdpContents* getLastSdp() = 0;
    virtual void sendCancel() = 0;
    virtual void reject(int code) = 0;
    virtual void prepareClose() = 0;
    virtual void closeMedia(CallEndReason* reason) = 0;
    virtual void disconnectUsers(CallEndReason* reason) = 0;
    // Reports the end to the registration, which deletes the call on a later reactor pass.
    virtual void callEnded(CallEndReason* reason) = 0;
    virtual void cancelModifications() = 0;
    virtual void setInviteHandler(InviteHandler* handler) = 0;
    virtual void deleteInviteHandler() = 0;
    virtual void useDirectMedia(bool on) = 0;
    [[nodiscard]] virtual bool isUsingDirectMedia() const = 0;
    virtual void setPeerSameLanStatus(SameLanStatus status) = 0;
    virtual SameLanStatus getPeerSameLanStatus() = 0;
    [[nodiscard]] virtual bool wasLastInviteFromClient() = 0;
    [[nodiscard]] virtual bool isLocalUserCaller() = 0;
    virtual void setLastInviteFromClient(bool fromClient) = 0;
    virtual unsigned getLastCallerCseq() = 0;
    virtual void setLastCallerCseq(unsigned cseq) = 0;
    virtual unsigned getLastCalledCseq() = 0;
    virtual void setLastCalledCseq(unsigned cseq) = 0;
    virtual void setLastInviteCSeq(bool caller, unsigned cseq) = 0;
    virtual unsigned getLastInviteCSeq(bool caller) = 0;
    virtual void startAuthenticatingTimer() = 0;
    virtual void stopAuthenticatingTimer() = 0;
    virtual void startAckTimer() = 0;
    virtual void startReInviteTimer() = 0;
    virtual void stopAckTimer() = 0;
    virtual void clearCallEndReason() = 0;
    virtual int getCurrentResponseCode() = 0;
    virtual void storeCurrentResponseCode(int code) = 0;
    virtual void warnRequestPending() = 0;
    virtual void sendBye(bool towardsCaller) = 0;
    [[nodiscard]] virtual bool hasProcessedSdp() = 0;
    virtual void clearProcessedSdpFlag() = 0;
    [[nodiscard]] virtual bool isUsingIce() = 0;
    virtual void sendUpdate() = 0;
    [[nodiscard]] virtual bool needToReInvite() = 0;
    virtual void setNeedToReInvite() = 0;
    virtual void sendReInvite() = 0;
    virtual void sendEarlyMediaResponse() = 0;
    [[nodiscard]] virtual bool calledSupports(const std::string& method) const = 0;
    // Acknowledges a failure answer to the transaction's own request.
    virtual void sendAck(CallTransaction* transaction, const sipstack::SipMessage& failure) = 0;
    virtual void revertNativeMedia(sipstack::SdpContents* sdp) = 0;
    [[nodiscard]] virtual bool isControllingIce() = 0;
    [[nodiscard]] virtual bool areAllConnectivityChecksCompleted() = 0;
    [[nodiscard]] virtual bool hasAnyMediaStreamChangedAddresses() = 0;
    virtual void processCachedMessages() = 0;
    // The settings the states decide by, read afresh for each decision.
    virtual CallSettings settings() const = 0;
};
