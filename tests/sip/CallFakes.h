/*
 * Turns what a call does into plain lines of text, so that a test can drive the call and compare
 * strings afterwards. RecordingEnvironment is the hub: its create methods note the request, build
 * a session on the heap from the look stored for it and hand out the bare pointer. The sessions it
 * makes all append to its one SessionLog, so the environment must outlive them. A look is copied
 * at creation and has to be set before the call asks for the session. RecordingInviteHandler and
 * RecordingState keep lists of their own, so order across those lists is not recorded.
 */
#pragma once

// Fakes around a call: media sessions that write down what the call told them and close
// themselves as real ones do, an environment whose factories record each session asked for and
// whose clock moves only when the test says, an invite handler that writes down what the call
// asked of it, and a state that records its events.

#include "media/CompoundMediaSession.h"
#include "media/MediaSession.h"
#include "sdk/core/CallEndReason.h"
#include "sip/call/CallEnvironment.h"
#include "sip/call/CallState.h"
#include "sip/call/InviteHandler.h"
#include "sipstack/SdpContents.h"
#include "sipstack/SipMessage.h"
#include "stun/StunDetectorHarness.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace calltest {

// What every fake session was told, shared so that it survives the sessions' own deletion.
struct SessionLog {
    // Lines of all sessions in the order of the calls. Each begins with the session's name, so the
    // order between, say, audio and video can be checked too.
    std::vector<std::string> lines;
    void add(std::string line) { lines.push_back(std::move(line)); }
};

// Addresses and answers a fake session gives.
struct SessionLook {
    std::string localAddress;
    unsigned localPort = 0;
    std::string publicAddress;
    unsigned publicPort = 0;
    unsigned publicControlPort = 0;
    std::string peerAddress;
    unsigned peerPort = 0;
    unsigned peerControlPort = 0;
    // This and methodName default to the STUN kind. The Dummy, ICE and TURN factories set both
    // themselves, so values given in a look count only for "Stunned".
    int transportMethod = 4;
    std::string methodName = "Stunned";
    bool reserved = true;
    // What isActive() answers once cancelModifications() has been called; before that a session is
    // active.
    bool activeAfterCancel = true;
    std::vector<AlternateMediaAddress> alternates;
    // Run by init, e.g. to report a failure from inside it.
    std::function<void(MediaSession&)> onInit;
};

// Templated on the base so that plain sessions and ICE sessions, which need CompoundMediaSession,
// share one set of recording methods.
template <class Base>
class FakeSessionT : public Base {
public:
    // The parameters share the members' names. Inside the parentheses the parameter is meant, and
    // it is empty once moved from, so code added to the body would have to use this->.
    FakeSessionT(std::string name, std::string transport, SessionLook look, SessionLog& log)
        : name(std::move(name)),
          transport(std::move(transport)),
          look(std::move(look)),
          log(log)
    {
    }

    bool isReserved() override { return look.reserved; }
    const std::string& getMediaName() const override { return name; }
    bool hadMediaBothWays() override { return true; }
    void cancelModifications() override
    {
        log.add(name + " cancelModifications");
        active = look.activeAfterCancel;
    }
    void init() override
    {
        // Written before the hook runs, so "init" precedes whatever the hook sets off, such as a
        // failure reported to the call.
        log.add(name + " init");
        if (look.onInit)
            look.onInit(*this);
    }
    void prepareClose() override { log.add(name + " prepareClose"); }
    void setPeerAddress(const std::string& address, unsigned rtp, unsigned rtcp) override
    {
        // The word "peer" here and "remote" in the next method keep the two setters apart in the
        // log. The ports follow in the order RTP, RTCP.
        log.add(name + " peer " + address + " " + std::to_string(rtp) + " " + std::to_string(rtcp));
    }
    void setRemoteAddress(const std::string& address, unsigned rtp, unsigned rtcp) override
    {
        log.add(name + " remote " + address + " " + std::to_string(rtp) + " " + std::to_string(rtcp));
    }
    // Refuses every change and writes no line, so a test cannot see from the log that it was
    // asked.
    [[nodiscard]] bool modify(const std::string&) override { return false; }
    bool isActive() override { return active; }
    void close(CallEndReason* reason) override
    {
        // A null reason is allowed and logged as "null". The line has to be written before the
        // delete, as name goes with the object.
        log.add(name + " close " + (reason != nullptr ? reason->name : std::string("null")));
        // The session must therefore have been made with new, and any pointer to it is dead after
        // close().
        delete this;
    }
    CallEndReason* getFailReason() override { return CallEndReason::NORMAL; }
    void ack() override {}
    unsigned getLocalMediaPort() override { return look.localPort; }
    std::string getLocalMediaAddress() override { return look.localAddress; }
    std::string getPublicMediaAddress() override { return look.publicAddress; }
    unsigned getPublicMediaPort() override { return look.publicPort; }
    unsigned getPublicMediaControlPort() override { return look.publicControlPort; }
    int getTransportMethod() override { return look.transportMethod; }
    std::string getPeerAddress() override { return look.peerAddress; }
    unsigned getPeerMediaPort() override { return look.peerPort; }
    unsigned getPeerMediaControlPort() override { return look.peerControlPort; }
    std::string getTransport() override { return transport; }
    void accepted() override { log.add(name + " accepted"); }
    std::vector<AlternateMediaAddress> getAlternates() override { return look.alternates; }
    void setPeersAlternates(const std::vector<AlternateMediaAddress>& alternates) override
    {
        // Gives for instance "audio peersAlternates" followed by host:port/component for each
        // entry, or nothing more when the list is empty.
        std::string text = name + " peersAlternates";
        for (const AlternateMediaAddress& a : alternates)
            text += " " + a.address + ":" + std::to_string(a.port) + "/" + std::to_string(a.component);
        log.add(text);
    }
    std::string getMediaTransportMethod() override { return look.methodName; }

protected:
    const std::string name;
    const std::string transport;
    // The session's own copy: changing the environment's looks later does not affect a session
    // already made.
    SessionLook look;
    SessionLog& log;
    bool active = true;
};

using FakeSession = FakeSessionT<MediaSession>;

// An ICE session: what the call signals of it and what it was told of the far side.
class FakeIceSession : public FakeSessionT<CompoundMediaSession> {
public:
    using FakeSessionT::FakeSessionT;

    // Fixed values, so a test can look for them in what the call signals.
    std::string getLocalIceUFrag() const override { return "lufr"; }
    std::string getLocalIcePass() const override { return "lpass"; }
    void setRemoteIceUFrag(const std::string& ufrag) override { log.add(name + " remoteUfrag " + ufrag); }
    void setRemoteIcePass(const std::string& pass) override { log.add(name + " remotePass " + pass); }
    bool isCheckCompleted() const override { return checkCompleted; }
    std::vector<AlternateMediaAddress> getValidRemoteAlternates() override { return validRemote; }
    void setSelectedByRemoteLocalAlternate(const std::vector<AlternateMediaAddress>& selected) override
    {
        // Logs only how many were selected, not which ones.
        log.add(name + " selectedByRemote " + std::to_string(selected.size()));
    }
    bool areSignalledCandidatesUsed() override { return signalledUsed; }
    std::string toString() override { return "ICE " + name; }

    // Public, along with the next two, so that a test can change the answers in mid-call through
    // RecordingEnvironment::iceSessions.
    bool checkCompleted = false;
    bool signalledUsed = true;
    std::vector<AlternateMediaAddress> validRemote;
};

// Settings, STUN verdicts and a clock the test sets; every session asked for is written down as
// "kind name" (ICE with its rate and multi flag) and made with the look set for its kind.
class RecordingEnvironment : public CallEnvironment {
public:
    // Returns a copy of the current values, so a change to callSettings is seen from the next call
    // on.
    CallSettings settings() const override { return callSettings; }
    int natType() const override { return nat; }
    bool isPublicAddress(const std::string& address) const override { return address == publicAddress; }
    bool isLockedClient() const override { return false; }
    StunClock& clock() override { return manualClock; }
    // Gives the same number each time until the test sets another.
    int random() override { return nextRandom; }

    MediaSession* createDummy(const std::string& name, const std::string& transport) override
    {
        // A dummy ignores the looks and keeps the transport it was asked for; the other kinds
        // always get the RTP/AVP transport.
        created.push_back("Dummy " + name + " " + transport);
        SessionLook dummy;
        dummy.transportMethod = 0;
        dummy.methodName = "Direct";
        return new FakeSession(name, transport, dummy, log);
    }
    MediaSession* createIce(const std::string& name, CompoundMediaSessionOwner*, const std::string&, unsigned kbps,
                            bool multi) override
    {
        // Yields for example "Ice audio 64 multi", or "Ice audio 64" without the flag.
        created.push_back("Ice " + name + " " + std::to_string(kbps) + (multi ? " multi" : ""));
        SessionLook ice = lookOf("Ice", name);
        // Set after the lookup, so these two win over whatever the test put in the look.
        ice.transportMethod = 6;
        ice.methodName = "ICE";
        auto* session = new FakeIceSession(name, MediaSession::rtpAvpTransport, ice, log);
        // A bare pointer that the session's close() leaves dangling, so use it only while the
        // session is open. A second ICE session of the same name replaces the entry.
        iceSessions[name] = session;
        return session;
    }
    MediaSession* createStunned(const std::string& name, MediaSessionOwner*, const std::string&) override
    {
        created.push_back("Stunned " + name);
        // The one factory that takes the look unchanged, transport method included.
        return new FakeSession(name, MediaSession::rtpAvpTransport, lookOf("Stunned", name), log);
    }
    MediaSession* createTurned(const std::string& name, MediaSessionOwner*, const std::string&) override
    {
        created.push_back("Turned " + name);
        SessionLook turned = lookOf("Turned", name);
        turned.transportMethod = 5;
        turned.methodName = "Turned";
        return new FakeSession(name, MediaSession::rtpAvpTransport, turned, log);
    }

    SessionLook lookOf(const std::string& kind, const std::string& name) const
    {
        // Uses find because operator[] is not available on a const map. A kind and name without an
        // entry get a default look: empty addresses and zero ports, but reserved and active.
        const auto found = looks.find(kind + " " + name);
        return found != looks.end() ? found->second : SessionLook();
    }

    CallSettings callSettings;
    int nat = 2;
    std::string publicAddress = "198.51.100.7";
    int nextRandom = 0;
    stuntest::ManualStunClock manualClock;
    // By "kind name", e.g. "Stunned audio".
    std::map<std::string, SessionLook> looks;
    // Requests only, in order. What the sessions were told afterwards goes to log.
    std::vector<std::string> created;
    std::map<std::string, FakeIceSession*> iceSessions;
    SessionLog log;
};

// What the call asked of its INVITE transaction, in words.
class RecordingInviteHandler : public InviteHandler {
public:
    explicit RecordingInviteHandler(std::unique_ptr<sipstack::SipMessage> invite = nullptr) : invite(std::move(invite))
    {
    }

    void passOnInvite(const sipstack::SdpContents* sdp, const std::string* directMedia) override
    {
        record("passOnInvite", sdp, directMedia);
    }
    void passOnResponse(const sipstack::SdpContents* sdp, const std::string* directMedia) override
    {
        record("passOnResponse", sdp, directMedia);
    }
    // Encoded at once, so the text kept is the response as it stood at this call. It goes to sent,
    // not to heard.
    void sendOwnResponse(sipstack::SipMessage& response) override { sent.push_back(response.encode()); }
    // Keeps the code and drops the text: "reject 486".
    void reject(int code, const std::string&) override { heard.push_back("reject " + std::to_string(code)); }
    void sendCancel() override { heard.push_back("sendCancel"); }
    bool removeFromRequestMap() override { return false; }
    std::string toString() const override { return "RecordingInviteHandler"; }
    // Needs an invite passed to the constructor; with the default null there is nothing to refer
    // to.
    const sipstack::SipMessage& getHeldInvite() const override { return *invite; }

    std::unique_ptr<sipstack::SipMessage> invite;
    std::vector<std::string> heard;
    std::vector<std::string> sent;

private:
    void record(const std::string& what, const sipstack::SdpContents* sdp, const std::string* directMedia)
    {
        // Gives "passOnInvite sdp -" when there is no direct media text. The dash keeps a null
        // pointer apart from an empty string, which leaves the line ending in a space.
        heard.push_back(what + (sdp != nullptr ? " sdp" : " nosdp") + " " +
                        (directMedia != nullptr ? *directMedia : std::string("-")));
    }
};

// A state that writes down each event it is given and stays, but forces down by ending.
class RecordingState : public CallState {
public:
    RecordingState() : CallState("Recording") {}

    CallState* mediaReserved(CallStateOwner*) override { return note("mediaReserved"); }
    CallState* mediaChannelFailed(CallStateOwner*, bool fatal, CallEndReason* reason) override
    {
        // Unlike a session's close(), this needs a reason that is not null.
        return note(std::string("mediaChannelFailed ") + (fatal ? "fatal " : "") + reason->name);
    }
    CallState* authenticationTimerExpired(CallStateOwner*) override { return note("authenticationTimerExpired"); }
    CallState* ackTimerExpired(CallStateOwner*) override { return note("ackTimerExpired"); }
    CallState* mediaChanged(CallStateOwner*) override { return note("mediaChanged"); }
    // Acknowledges what answers the proxy's own requests, as the re-INVITE states do.
    CallState* ownRequestResponse(CallStateOwner* owner, sipstack::SipMessage* response,
                                  CallTransaction* transaction) override
    {
        // The ACK goes out before the event is noted, and both owner and response must be
        // non-null.
        owner->sendAck(transaction, *response);
        return note("ownRequestResponse " + std::to_string(response->statusCode()));
    }
    CallState* forceDown(CallStateOwner* owner, CallEndReason* reason, bool immediate) override
    {
        note(std::string("forceDown ") + reason->name + (immediate ? " immediate" : ""));
        // Only a forceDown that is not immediate ends the call: the owner is told first, then Idle
        // is returned as the next state. An immediate one is just noted and the state stays.
        if (!immediate && endsOnForceDown) {
            owner->callEnded(reason);
            return CallState::Idle;
        }
        return this;
    }

    // Set to false for a call that has to stay up after being told to go down.
    bool endsOnForceDown = true;
    std::vector<std::string> heard;

private:
    // Returning this is what keeps the call in this state, since each event handler returns the
    // state to go on with.
    CallState* note(std::string what)
    {
        heard.push_back(std::move(what));
        return this;
    }
};

} // namespace calltest
