/*
 * Stands in for the rest of a call while its states are tested, keeping plain public fields in
 * place of real media, timers and signalling. A test presets those fields, hands a state a message
 * built by messageOf, then compares the texts in calls with the sequence it expects. Several
 * actions also write the field that a later query reads, so a state that sets a value and asks for
 * it again sees its own change. Others leave a text and nothing more, so their consequences have
 * to be set by the test. RefusalRecorder plays the separate invite handler and keeps its refusals
 * in a list of its own, outside the order of calls.
 */
#pragma once

// A call-state owner that answers what the test set and writes down, in order, every action a
// state asked of it; queries are not written down. Messages the states are given are built here
// from short descriptions.

#include "sdk/core/CallEndReason.h"
#include "sip/call/CallStateOwner.h"
#include "sip/call/InviteHandler.h"
#include "sipstack/SdpContents.h"
#include "sipstack/SipMessage.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace calltest {

// The texts are the contract with the tests: they are compared as strings, so changing a word or a
// space here breaks expectations elsewhere. No action calls back into the state or starts a real
// timer; a test has to deliver timeouts and follow-up events itself.
class RecordingCallStateOwner : public CallStateOwner {
public:
    const std::string& getCallId() const override { return callId; }
    void passOnInvite() override { note("passOnInvite"); }
    void passOnResponse() override { note("passOnResponse"); }
    bool isAllMediaReserved() override { return allReserved; }
    bool isConnected() override { return connected; }
    // Neither the message nor the flag shows in the text, so a test cannot tell from calls which
    // value of the flag was passed.
    void initSession(const sipstack::SipMessage&, bool) override { note("initSession"); }
    void probeSameLan(const std::string& address, int port) override
    {
        note("probeSameLan " + address + ":" + std::to_string(port));
    }
    void callAccepted(const sipstack::SipMessage&) override { note("callAccepted"); }
    // Keeps the bare pointer without taking ownership, so getLastSdp is valid only as long as
    // whoever owns the SDP keeps it alive. A null is stored like any other value. An offer from
    // the client reads "storeSdp client offer", an answer from the other side "storeSdp far
    // answer".
    void storeSdp(sipstack::SdpContents* sdp, bool fromClient, bool isOffer) override
    {
        lastSdp = sdp;
        note(std::string("storeSdp") + (fromClient ? " client" : " far") + (isOffer ? " offer" : " answer"));
    }
    // Leaves the processed field alone: hasProcessedSdp goes on answering what the test set,
    // whether or not this was called.
    void processSdp(const sipstack::SdpContents&, bool isOffer) override
    {
        note(std::string("processSdp") + (isOffer ? " offer" : " answer"));
    }
    void storePeerAddresses(const sipstack::SdpContents&) override { note("storePeerAddresses"); }
    void storeRemoteAddresses(const sipstack::SdpContents&) override { note("storeRemoteAddresses"); }
    void replaceAddressesToPeer(sipstack::SdpContents*) override { note("replaceAddressesToPeer"); }
    void replaceAddressesToRemote(sipstack::SdpContents&) override { note("replaceAddressesToRemote"); }
    void sessionAcked(const sipstack::SdpContents*) override { note("sessionAcked"); }
    sipstack::SdpContents* getLastSdp() override { return lastSdp; }
    void sendCancel() override { note("sendCancel"); }
    void reject(int code) override { note("reject " + std::to_string(code)); }
    void prepareClose() override { note("prepareClose"); }
    // The reason is dereferenced for its name here and in the two methods below, so a state must
    // pass a real one; null would crash the test.
    void closeMedia(CallEndReason* reason) override { note("closeMedia " + reason->name); }
    void disconnectUsers(CallEndReason* reason) override { note("disconnectUsers " + reason->name); }
    void callEnded(CallEndReason* reason) override { note("callEnded " + reason->name); }
    void cancelModifications() override { note("cancelModifications"); }
    // Tells setting from clearing by null alone and does not keep the handler, so ownership stays
    // with the caller and deleteInviteHandler has nothing to free.
    void setInviteHandler(InviteHandler* handler) override
    {
        note(handler != nullptr ? "setInviteHandler" : "setInviteHandler null");
    }
    void deleteInviteHandler() override { note("deleteInviteHandler"); }
    void useDirectMedia(bool on) override
    {
        direct = on;
        note(std::string("useDirectMedia ") + (on ? "on" : "off"));
    }
    bool isUsingDirectMedia() const override { return direct; }
    // The status is written as its enum number, so reordering SameLanStatus changes the recorded
    // text.
    void setPeerSameLanStatus(SameLanStatus status) override
    {
        peerStatus = status;
        note("setPeerSameLanStatus " + std::to_string(status));
    }
    SameLanStatus getPeerSameLanStatus() override { return peerStatus; }
    bool wasLastInviteFromClient() override { return lastFromClient; }
    bool isLocalUserCaller() override { return localCaller; }
    void setLastInviteFromClient(bool fromClient) override
    {
        lastFromClient = fromClient;
        note(std::string("setLastInviteFromClient ") + (fromClient ? "client" : "far"));
    }
    unsigned getLastCallerCseq() override { return callerCseq; }
    void setLastCallerCseq(unsigned cseq) override
    {
        callerCseq = cseq;
        note("setLastCallerCseq " + std::to_string(cseq));
    }
    unsigned getLastCalledCseq() override { return calledCseq; }
    void setLastCalledCseq(unsigned cseq) override
    {
        calledCseq = cseq;
        note("setLastCalledCseq " + std::to_string(cseq));
    }
    // Caller and called side have a number each, chosen by the flag. They are separate from
    // callerCseq and calledCseq: setLastInviteCSeq(true, 7) records "setLastInviteCSeq caller 7"
    // and leaves getLastCallerCseq as it was.
    void setLastInviteCSeq(bool caller, unsigned cseq) override
    {
        (caller ? callerInviteCseq : calledInviteCseq) = cseq;
        note(std::string("setLastInviteCSeq ") + (caller ? "caller " : "called ") + std::to_string(cseq));
    }
    unsigned getLastInviteCSeq(bool caller) override { return caller ? callerInviteCseq : calledInviteCseq; }
    void startAuthenticatingTimer() override { note("startAuthenticatingTimer"); }
    void stopAuthenticatingTimer() override { note("stopAuthenticatingTimer"); }
    void startAckTimer() override { note("startAckTimer"); }
    void startReInviteTimer() override { note("startReInviteTimer"); }
    void stopAckTimer() override { note("stopAckTimer"); }
    void clearCallEndReason() override { note("clearCallEndReason"); }
    int getCurrentResponseCode() override { return responseCode; }
    void storeCurrentResponseCode(int code) override
    {
        responseCode = code;
        note("storeCurrentResponseCode " + std::to_string(code));
    }
    void warnRequestPending() override { note("warnRequestPending"); }
    void sendBye(bool towardsCaller) override { note(towardsCaller ? "sendBye caller" : "sendBye called"); }
    bool hasProcessedSdp() override { return processed; }
    // Only recorded: processed keeps its value, so a test that needs the flag down afterwards sets
    // the field itself.
    void clearProcessedSdpFlag() override { note("clearProcessedSdpFlag"); }
    bool isUsingIce() override { return false; }
    void sendUpdate() override { note("sendUpdate"); }
    bool needToReInvite() override { return needReInvite; }
    // Raises the flag that needToReInvite reports; sendReInvite takes it down again, so a state
    // that asks after sending does not find the same re-INVITE still due.
    void setNeedToReInvite() override
    {
        needReInvite = true;
        note("setNeedToReInvite");
    }
    void sendReInvite() override
    {
        needReInvite = false;
        note("sendReInvite");
    }
    void sendEarlyMediaResponse() override { note("sendEarlyMediaResponse"); }
    bool calledSupports(const std::string&) const override { return true; }
    // The transaction is ignored; the status code of the acknowledged response is what tells one
    // ACK from another, as in "sendAck 200".
    void sendAck(CallTransaction*, const sipstack::SipMessage& response) override
    {
        note("sendAck " + std::to_string(response.statusCode()));
    }
    void revertNativeMedia(sipstack::SdpContents*) override { note("revertNativeMedia"); }
    bool isControllingIce() override { return controlling; }
    bool areAllConnectivityChecksCompleted() override { return checksCompleted; }
    bool hasAnyMediaStreamChangedAddresses() override { return addressesChanged; }
    void processCachedMessages() override { note("processCachedMessages"); }
    // Hands out a copy, so a test changes callSettings before the state asks for it; a copy
    // fetched earlier does not follow.
    CallSettings settings() const override { return callSettings; }

    // The starting values describe a connected call of a local caller, media reserved and SDP
    // processed, whose last INVITE came from the client. A test changes only what its case needs
    // to differ.
    bool allReserved = true;
    bool connected = true;
    bool direct = false;
    bool lastFromClient = true;
    bool localCaller = true;
    bool processed = true;
    bool needReInvite = false;
    bool controlling = false;
    bool checksCompleted = false;
    bool addressesChanged = false;
    unsigned callerCseq = 0;
    unsigned calledCseq = 0;
    unsigned callerInviteCseq = 0;
    unsigned calledInviteCseq = 0;
    int responseCode = 0;
    SameLanStatus peerStatus = SL_UNKNOWN;
    sipstack::SdpContents* lastSdp = nullptr;
    CallSettings callSettings;
    std::vector<std::string> calls;
    std::string callId = "call-1";

private:
    void note(std::string call) { calls.push_back(std::move(call)); }
};

// Refusals a state gives straight through the handler of a second re-INVITE.
class RefusalRecorder : public InviteHandler {
public:
    void passOnInvite(const sipstack::SdpContents*, const std::string*) override {}
    void passOnResponse(const sipstack::SdpContents*, const std::string*) override {}
    void sendOwnResponse(sipstack::SipMessage&) override {}
    void reject(int code, const std::string& text) override { refusals.push_back(std::to_string(code) + " " + text); }
    void sendCancel() override {}
    bool removeFromRequestMap() override { return false; }
    std::string toString() const override { return "RefusalRecorder"; }
    // Dereferences held without a check, so a test must fill it before a state can ask for the
    // held INVITE.
    const sipstack::SipMessage& getHeldInvite() const override { return *held; }

    std::unique_ptr<sipstack::SipMessage> held;
    std::vector<std::string> refusals;
};

// What a message a state receives looks like.
struct MessageShape {
    // ICE_SDP: an SDP whose audio names the remote candidates, an ICE re-INVITE's.
    enum Body { NONE, SDP, TEXT, ICE_SDP };
    // A status code for a response; 0 for a request of the method.
    int code = 0;
    // Used for requests only; a response is built with INVITE in its CSeq whatever stands here.
    const char* method = "INVITE";
    unsigned cseq = 5;
    Body body = NONE;
    // Extra header lines, each ending in CRLF.
    std::string headers;
};

// Builds the text first and has the stack parse it, so states get messages as they would from the
// wire. For example, code 200, cseq 5 and body SDP give "SIP/2.0 200 Some" with "CSeq: 5 INVITE"
// and an application/sdp body. Call-ID and tags are fixed, so all messages belong to the same
// dialog.
inline std::unique_ptr<sipstack::SipMessage> messageOf(const MessageShape& shape)
{
    static const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
    // The candidates line is appended after the m=audio line, which makes it an attribute of the
    // audio stream and not of the whole session.
    const std::string body = shape.body == MessageShape::SDP       ? sdp
                             : shape.body == MessageShape::ICE_SDP ? sdp + "a=remote-candidates:1 192.0.2.9 4000\r\n"
                             : shape.body == MessageShape::TEXT    ? "hello"
                                                                   : "";
    const std::string start = shape.code != 0 ? "SIP/2.0 " + std::to_string(shape.code) + " Some\r\n"
                                              : std::string(shape.method) + " sip:bob@example.com SIP/2.0\r\n";
    // The extra headers are pasted in directly before Content-Type or Content-Length, so one
    // without its CRLF would swallow the header that follows. The length is counted from the body
    // itself and stays right when the SDP text is edited.
    const std::string text =
        start + "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-1\r\nFrom: <sip:alice@example.com>;tag=a1\r\n" +
        "To: <sip:bob@example.com>;tag=b1\r\nCall-ID: call-1\r\nCSeq: " + std::to_string(shape.cseq) + " " +
        (shape.code != 0 ? "INVITE" : shape.method) + "\r\n" + shape.headers +
        (shape.body == MessageShape::SDP || shape.body == MessageShape::ICE_SDP ? "Content-Type: application/sdp\r\n"
         : shape.body == MessageShape::TEXT                                     ? "Content-Type: text/plain\r\n"
                                                                                : "") +
        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::unique_ptr<sipstack::SipMessage> message = sipstack::SipMessage::make(text);
    // Does not stop the test: a text that fails to parse is printed and null still goes back to
    // the caller.
    EXPECT_NE(message, nullptr) << text;
    return message;
}

} // namespace calltest
