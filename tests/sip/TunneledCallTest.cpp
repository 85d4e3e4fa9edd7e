// The tunnelled call: connecting and disconnecting the users on the tunnel server, the same-LAN
// decision, its media-session kinds and their fallback, and answers that come after the end.

#include "media/MediaTunnelProvider.h"
#include "media/TunneledRtpSession.h"
#include "sip/RequestFailedException.h"
#include "sip/SipProxyTransaction.h"
#include "sip/TunneledCallHarness.h"
#include "sip/call/CallState.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

using calltest::inviteOf;
using calltest::TunneledCallHarness;

namespace {

// Drives a tunnelled call by hand and compares what it asked for, and what it told its state, with
// strings that the harness's fakes record. A test picks the order of events: answers about the
// users come through connectHandler() and disconnectHandler, same-LAN answers through
// pendingProbe, and media failures through mediaFailed(). Tests that follow real transitions set
// CallState::Idle first and read getState(); the others read h.state.heard. Where an answer is
// delivered on a later pass, the test runs the reactor until the expected condition holds.
const char* const PLAIN_SDP = "v=0\no=b 1 1 IN IP4 192.0.2.20\ns=-\nc=IN IP4 192.0.2.20\nt=0 0\n"
                              "m=audio 4000 RTP/AVP 0\nm=video 4002 RTP/AVP 99\nb=AS:384\n";

TEST(TunneledCallConnect, TheDialogAsksForTheUsersAndTheAnswerMovesTheState)
{
    TunneledCallHarness h;
    testsupport::TraceCapture log("SIP", "WARNING");
    EXPECT_TRUE(h.call->isTunneled());
    h.begin(true);
    EXPECT_EQ(h.onTunnel().connects, std::vector<std::string>{"bob@example.com call-1"});
    EXPECT_FALSE(h.call->isConnected());

    h.onTunnel().connectHandler()->connectUsersOk("10.0.0.7", 5000, true);
    EXPECT_TRUE(h.call->isConnected());
    // A failure reported after a success takes the connected flag back, so isConnected() follows
    // the latest answer and not the first one.
    h.call->connectUsersFailed("no such user");
    EXPECT_FALSE(h.call->isConnected());
    EXPECT_EQ(h.state.heard,
              (std::vector<std::string>{"usersConnected 10.0.0.7:5000", "userConnectFailed no such user"}));
    EXPECT_TRUE(log.contains("Whops, failed connecting users! no such user"));
}

// The tunnel server's frames separate their fields with ";;": neither a user id nor a Call-ID
// from SIP may add one.
TEST(TunneledCallConnect, RemoteUserIdsAddNoFieldsToControlFrames)
{
    TunneledCallHarness h;
    h.begin(true);
    for (const char* callId : {"c-2", "c;;-2"}) {
        SCOPED_TRACE(callId);
        h.registration->connectToUser(h.call.get(), "bob;;x@example.com", callId);
        // The disconnect builds its own frame, so it needs the same stripping as the connect. The
        // false argument is what the fake records as "relayed".
        h.registration->disconnectFromUser(nullptr, "bob;;x@example.com", callId, false, nullptr);
        EXPECT_EQ(h.onTunnel().connects.back(), "bobx@example.com c-2");
        EXPECT_EQ(h.onTunnel().disconnects.back(), "bobx@example.com c-2 relayed null");
    }
}

TEST(TunneledCallSameLan, TheDecisionFollowsTheRegistrationsAndTheProbe)
{
    // Says whether a probe is expected and how it is answered. YesAfterDecision gives the same
    // answer as Yes, but only after useDirectMedia(false) has settled the matter.
    enum class Probe { None, Yes, No, YesAfterDecision };
    struct Case {
        const char* name;
        const char* aliceHost;
        bool bobRegisteredHere;
        Probe probe;
        CallStateOwner::SameLanStatus status;
        std::vector<std::string> heard;
    };
    const Case cases[] = {
        {"loopback media", "127.0.0.1", false, Probe::None, CallStateOwner::SL_NO_DIRECT_MEDIA, {}},
        {"peer of this proxy", "192.0.2.5", true, Probe::None, CallStateOwner::SL_SAME_LAN, {}},
        {"peer answers", "192.0.2.5", false, Probe::Yes, CallStateOwner::SL_SAME_LAN, {"isOnSameLan direct"}},
        {"peer silent", "192.0.2.5", false, Probe::No, CallStateOwner::SL_NOT_SAME_LAN, {"isOnSameLan relayed"}},
        // The states decided before the probe answered: the decision stands.
        {"late yes", "192.0.2.5", false, Probe::YesAfterDecision, CallStateOwner::SL_NO_DIRECT_MEDIA,
         {"isOnSameLan relayed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TunneledCallHarness h(c.aliceHost);
        // With bob registered at this same proxy the call can decide on SL_SAME_LAN from the
        // registrations alone, which is why this row expects no probe and no isOnSameLan event.
        if (c.bobRegisteredHere) {
            (void)h.proxy->getRegistrations().create(
                "bob@example.com", sipstack::NameAddr(std::string_view("<sip:bob@192.0.2.6:5070>")), 3600, false,
                false);
        }
        h.begin(true);
        h.call->probeSameLan("10.0.0.7", 5000);
        // A row that is decided without asking must not send a probe at all; the other rows send
        // exactly one.
        EXPECT_EQ(h.environment.probes.size(), c.probe == Probe::None ? 0u : 1u);
        if (c.probe != Probe::None) {
            EXPECT_EQ(h.environment.probes.front(), "bob@example.com 10.0.0.7:5000");
            // While the probe is out the decision is open, so the media must not count as reserved
            // yet; otherwise the call could go on before it knows whether media is direct or
            // relayed.
            EXPECT_EQ(h.call->getSameLanStatus(), CallStateOwner::SL_PROBING);
            EXPECT_FALSE(h.call->isAllMediaReserved());
        }
        if (c.probe == Probe::YesAfterDecision) {
            // Settles on relayed media while the probe is still pending. The yes that follows must
            // leave the status at SL_NO_DIRECT_MEDIA, and the state hears "isOnSameLan relayed" in
            // spite of the positive answer.
            h.call->useDirectMedia(false);
        }
        if (c.probe == Probe::No) {
            // std::exchange clears pendingProbe before the answer is delivered, so the fake no
            // longer holds a handler that has already been answered.
            std::exchange(h.environment.pendingProbe, nullptr)->isNotOnSameLan();
        } else if (c.probe != Probe::None) {
            std::exchange(h.environment.pendingProbe, nullptr)->isOnSameLan();
        }
        EXPECT_EQ(h.call->getSameLanStatus(), c.status);
        // Only SL_SAME_LAN means direct media. The loopback row and the late yes both end in
        // SL_NO_DIRECT_MEDIA and stay relayed.
        EXPECT_EQ(h.call->isUsingDirectMedia(), c.status == CallStateOwner::SL_SAME_LAN);
        EXPECT_EQ(h.state.heard, c.heard);
    }
}

// With the check switched off the probe answers inside probeSameLan; the state hears it later.
TEST(TunneledCallSameLan, AProbeThatAnswersAtOnceLeavesNothingToWithdraw)
{
    TunneledCallHarness h;
    h.environment.answerProbesAtOnce = true;
    // The test never calls probeSameLan itself: with this flag the probe starts from within the
    // connectUsersOk below, which is the nested case to be covered.
    h.state.probeOnConnect = true;
    h.begin(true);
    h.onTunnel().connectHandler()->connectUsersOk("10.0.0.7", 5000, false);
    // Directly after connectUsersOk the state has heard of the connection only. The probe's answer
    // must not reach it inside that call, but on a later reactor pass.
    EXPECT_EQ(h.state.heard, std::vector<std::string>{"usersConnected 10.0.0.7:5000"});
    EXPECT_TRUE(testsupport::runUntil(h.engine.reactor, [&] { return h.state.heard.size() == 2; }));
    EXPECT_EQ(h.call->getSameLanStatus(), CallStateOwner::SL_NOT_SAME_LAN);
    EXPECT_EQ(h.state.heard, (std::vector<std::string>{"usersConnected 10.0.0.7:5000", "isOnSameLan relayed"}));
    // The probe has been answered, so destroying the call must not cancel it. A probe still
    // pending at the end is cancelled once, as
    // AnswersPendingAtTheEndAreWithdrawnWhetherTheCallEndsOrGoes expects.
    h.call.reset();
    EXPECT_EQ(h.environment.probesCancelled, 0);
}

// All media reserved when the users get connected (an INVITE without SDP): the INVITE goes on
// once, whenever the probe answers.
TEST(TunneledCallSameLan, AnInviteIsForwardedOnceWhenTheProbeAnswersAtOnce)
{
    TunneledCallHarness h("192.0.2.5");
    h.environment.answerProbesAtOnce = true;
    // Starts from the real Idle state, so that handleInvite moves the call to Reserving and the
    // answers below move it on to Proceeding.
    h.call->setState(CallState::Idle);
    h.invite = inviteOf(true, std::string());
    calltest::RecordingInviteHandler handler(inviteOf(true, std::string()));
    h.call->handleInvite(h.invite.get(), true, &handler);
    ASSERT_EQ(h.call->getState(), CallState::Reserving);
    h.onTunnel().connectHandler()->connectUsersOk("10.0.0.7", 5000, false);
    EXPECT_TRUE(testsupport::runUntil(h.engine.reactor,
                                      [&] { return h.call->getSameLanStatus() == CallStateOwner::SL_NOT_SAME_LAN; }));
    EXPECT_EQ(h.call->getState(), CallState::Proceeding);
    // A second entry would mean that the connect answer and the probe's answer had each sent the
    // INVITE on.
    EXPECT_EQ(handler.heard.size(), 1u) << ::testing::PrintToString(handler.heard);
    // The handler is declared after the harness and so is destroyed before it; the call must let
    // go of it first or it would keep a dangling pointer.
    h.call->setInviteHandler(nullptr);
}

TEST(TunneledCallEnd, AnswersPendingAtTheEndAreWithdrawnWhetherTheCallEndsOrGoes)
{
    // Ending the call and destroying it are separate paths, and each has to withdraw both the
    // connect request and the probe.
    for (const bool endsFirst : {true, false}) {
        SCOPED_TRACE(endsFirst ? "ended" : "deleted");
        TunneledCallHarness h;
        h.begin(true);
        h.call->probeSameLan("10.0.0.7", 5000);
        ASSERT_NE(h.onTunnel().connectHandler(), nullptr);
        if (endsFirst) {
            h.call->callEnded(CallEndReason::NORMAL);
        } else {
            h.call.reset();
        }
        // With the handler gone from the fake, a late answer from the tunnel server has no way to
        // reach a call that has ended or been deleted.
        EXPECT_EQ(h.onTunnel().connectHandler(), nullptr);
        EXPECT_EQ(h.environment.pendingProbe, nullptr);
        EXPECT_EQ(h.environment.probesCancelled, 1);
        // Withdrawing is silent: the state must not take it for a failed connection or a negative
        // probe.
        EXPECT_TRUE(h.state.heard.empty());
    }
}

TEST(TunneledCallEnd, TheDisconnectGoesWhileTheRegistrationLivesAndItsAnswerNeedsNoCall)
{
    for (const bool answerOk : {true, false}) {
        TunneledCallHarness h;
        testsupport::TraceCapture log("SIP", "WARNING");
        h.begin(true);
        // Set before the disconnect because the request reports how the media went; this is where
        // "direct" in the expected string comes from.
        h.call->useDirectMedia(true);
        h.call->disconnectUsers(CallEndReason::NORMAL);
        EXPECT_EQ(h.onTunnel().disconnects, std::vector<std::string>{"bob@example.com call-1 direct NORMAL"});
        // The call goes before the answer arrives, so the callback must work without it in both
        // the ok and the failed case.
        h.call.reset();
        // The callback goes with its answer (the sanitizer would see a leak or a double delete).
        if (answerOk) {
            h.onTunnel().disconnectHandler->disconnectUsersOk();
        } else {
            h.onTunnel().disconnectHandler->disconnectUsersFailed("timeout");
            EXPECT_TRUE(log.contains("Failed disconnecting? timeout. Well I'm done with this call anyway. "));
        }
    }
}

TEST(TunneledCallEnd, WithoutItsRegistrationNothingIsAskedAndNothingLeaks)
{
    TunneledCallHarness h;
    testsupport::TraceCapture log("SIP", "WARNING");
    // Not in the table: the user's registration is gone.
    TunnelRegistration lost("carol@example.com", sipstack::NameAddr(std::string_view("<sip:carol@192.0.2.9:5070>")),
                            60, h.proxy->getRegistrations(), nullptr, *h.proxy);
    // Declared after the registration it points to, so the call is destroyed first and never
    // outlives it.
    TunneledCall lostCall("call-2", &lost, h.proxy.get(), &h.environment, &h.environment);
    lostCall.disconnectUsers(CallEndReason::NORMAL);
    EXPECT_TRUE(log.contains("WARNING: Local users registration's lost, can't disconnect"));

    // In the table, but its tunnel-side registration was closed: nothing is asked, and the callback
    // hears of the failure on a later pass and goes (LeakSanitizer watches).
    TunneledCall closedCall("call-3", h.closedRegistration(), h.proxy.get(), &h.environment, &h.environment);
    // Unlike the lost registration, this one is still found, so the call gets as far as making a
    // callback. That callback has to be answered although no request goes out.
    closedCall.disconnectUsers(CallEndReason::NORMAL);
    EXPECT_TRUE(h.onTunnel().disconnects.empty());
    EXPECT_TRUE(testsupport::runUntil(h.engine.reactor, [&] { return log.contains("Failed disconnecting?"); }));
}

// A relayed stream's session, by settings and by what the offer says.
TEST(TunneledCallMedia, TheSessionKindFollowsTheFirstConditionThatHolds)
{
    const std::string ice = "v=0\no=b 1 1 IN IP4 192.0.2.20\ns=-\nc=IN IP4 192.0.2.20\nt=0 0\n"
                            "m=audio 4000 RTP/AVP 0\na=candidate:1 1 UDP 2130706431 192.0.2.20 4000 typ host\n";
    const std::string plain = "v=0\no=b 1 1 IN IP4 192.0.2.20\ns=-\nc=IN IP4 192.0.2.20\nt=0 0\n"
                              "m=audio 4000 RTP/AVP 0\n";
    const std::string relayed = plain + "a=forcerelay\n";
    struct Case {
        const char* name;
        bool alwaysTunnel;
        bool iceEnabled;
        bool udp;
        bool stun;
        int nat;
        // Refers to one of the three strings above, which therefore have to outlive the table.
        const std::string& sdp;
        const char* created;
    };
    // The rows show which condition wins. "always tunnel" has ICE, UDP and STUN all available and
    // is still tunnelled; an ICE offer gives TunneledIce with or without UDP; nat 2 permits a STUN
    // session, while 3 and 5 fall through to Direct.
    const Case cases[] = {
        {"always tunnel", true, true, true, true, 2, ice, "Tunneled audio multi"},
        {"no UDP, no ICE", false, false, false, true, 2, plain, "Tunneled audio multi"},
        {"ICE without UDP", false, true, false, true, 2, ice, "TunneledIce audio multi"},
        {"ICE", false, true, true, true, 2, ice, "TunneledIce audio multi"},
        {"STUN", false, false, true, true, 2, plain, "Stunned audio"},
        {"STUN but forced relay", false, true, true, true, 2, relayed, "Direct audio"},
        {"STUN behind a symmetric NAT", false, false, true, true, 5, plain, "Direct audio"},
        {"STUN behind a symmetric firewall", false, false, true, true, 3, plain, "Direct audio"},
        {"no STUN", false, false, true, false, 2, plain, "Direct audio"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TunneledCallHarness h;
        h.environment.callSettings.alwaysTunnelMedia = c.alwaysTunnel;
        h.environment.callSettings.iceEnabled = c.iceEnabled;
        h.environment.callSettings.stunMediaEnabled = c.stun;
        // Switched on for every row to show where it counts: the tunnelled kinds are created with
        // "multi", the Stunned and Direct ones without.
        h.environment.callSettings.multiOnAudio = true;
        h.environment.udp = c.udp;
        h.environment.nat = c.nat;
        h.begin(false, c.sdp);
        // The session kind is chosen here from the settings as they stand, so they must all be in
        // place by now. The offers have one audio stream, hence one session created.
        h.call->processSdp(*h.invite->getSdp(), true);
        EXPECT_EQ(h.environment.created, std::vector<std::string>{c.created});
    }
}

// A STUN or TURN session that fails is replaced by one the server relays; other failures go to
// the state, fatal for the audio even when media goes directly.
TEST(TunneledCallMedia, FailedStunIsRelayedInsteadAndOtherFailuresReachTheState)
{
    for (const bool udp : {true, false}) {
        SCOPED_TRACE(udp ? "UDP" : "no UDP");
        TunneledCallHarness h;
        h.environment.callSettings.stunMediaEnabled = true;
        h.begin(false, PLAIN_SDP);
        h.call->storeSdp(h.invite->getSdp(), false, true);
        h.call->processSdp(*h.invite->getSdp(), true);
        // Changed only after the first sessions exist, so it affects just the replacement: Direct
        // while UDP works, Tunneled when it does not.
        h.environment.udp = udp;
        // Fetched before the failure is reported, because mediaFailed puts the replacement under
        // the same name and the old pointer could not be found in the map afterwards.
        MediaSession* video = h.call->getMediaSessions().at("video");
        h.call->mediaFailed(video, CallEndReason::SOCKET_FAILURE);
        delete video; // a failed session ends itself; the fake leaves that to the test
        EXPECT_EQ(h.environment.created.back(), udp ? "Direct video" : "Tunneled video");
        if (!udp) {
            // The tunnelled replacement needs a bandwidth, taken from the offer's video section.
            // The check against zero below keeps the comparison from passing merely because both
            // sides are 0.
            EXPECT_EQ(h.environment.lastKbps, Call::guesstimateBandwidth(*h.invite->getSdp(), "video"));
            EXPECT_NE(h.environment.lastKbps, 0u);
        }
        EXPECT_EQ(h.state.heard, std::vector<std::string>{"mediaReserved"});

        // The replacement failing is not replaced again, and the video alone is not fatal.
        video = h.call->getMediaSessions().at("video");
        // The replacement is no STUN session, so its failure is final: it leaves the map, and the
        // state hears of it without the word "fatal".
        h.call->mediaFailed(video, CallEndReason::EXTERNAL_TIMEOUT);
        delete video;
        EXPECT_EQ(h.state.heard.back(), "mediaChannelFailed EXTERNAL_TIMEOUT");
        EXPECT_EQ(h.call->getMediaSessions().count("video"), 0u);
    }
}

// A late report from a session the call no longer uses leaves the one now under its name.
TEST(TunneledCallMedia, AReportFromASessionNoLongerInUseChangesNothing)
{
    TunneledCallHarness h;
    h.begin(false, PLAIN_SDP);
    h.call->processSdp(*h.invite->getSdp(), true);
    MediaSession* audio = h.call->getMediaSessions().at("audio");
    // Has the same name as the session in use but was never put into the call's map. Matching the
    // report by name alone would drop the live audio session.
    MediaSession* stale = h.environment.createDummy("audio", MediaSession::rtpAvpTransport);
    h.call->mediaFailed(stale, CallEndReason::SOCKET_FAILURE);
    delete stale;
    EXPECT_EQ(h.call->getMediaSessions().at("audio"), audio);
    EXPECT_TRUE(h.state.heard.empty()) << ::testing::PrintToString(h.state.heard);
}

TEST(TunneledCallMedia, AnAudioFailureIsFatalEvenWithDirectMedia)
{
    TunneledCallHarness h;
    // Without UDP the sessions are tunnelled and not STUN ones, so each failure below goes
    // straight to the state and is not answered with a replacement.
    h.environment.udp = false;
    h.begin(false, PLAIN_SDP);
    h.call->processSdp(*h.invite->getSdp(), true);
    h.call->useDirectMedia(true);
    MediaSession* video = h.call->getMediaSessions().at("video");
    h.call->mediaFailed(video, CallEndReason::EXTERNAL_TIMEOUT);
    delete video;
    MediaSession* audio = h.call->getMediaSessions().at("audio");
    // Direct media does not soften this: the audio failure is reported as fatal, while the video
    // failure just before it was not.
    h.call->mediaFailed(audio, CallEndReason::SOCKET_FAILURE);
    delete audio;
    EXPECT_EQ(h.state.heard, (std::vector<std::string>{"mediaChannelFailed EXTERNAL_TIMEOUT",
                                                       "mediaChannelFailed fatal SOCKET_FAILURE"}));
}

// The call keeps the body it is reserving media for; a transaction that goes takes its body
// away from the call too.
TEST(TunneledCallRequests, AnInviteTransactionThatGoesLeavesTheCallNoBodyOfIts)
{
    TunneledCallHarness h;
    h.call->setState(CallState::Idle);
    std::unique_ptr<sipstack::SipMessage> request = inviteOf(true, PLAIN_SDP);
    std::unique_ptr<SipProxyTransaction> invite =
        h.call->getRequestHandler(request, *h.proxy, h.proxy->readSettings(), &h.proxy->getRegistrations(), false);
    invite->processRequest();
    ASSERT_EQ(h.call->getState(), CallState::Reserving);
    // Compares pointers, not text: the call refers to the body inside the transaction's own
    // request and holds no copy. Destroying the transaction would leave that pointer dangling if
    // the call did not drop it.
    ASSERT_EQ(h.call->getLastSdp(), invite->getRequest().getSdp());
    invite.reset();
    EXPECT_EQ(h.call->getLastSdp(), nullptr);
}

// The engine's tunnelled sessions when the port range has no two consecutive ports left: real
// sessions without sockets, which fail as soon as they start.
class PortlessEnvironment : public calltest::TunnelRecordingEnvironment {
public:
    // Returns a real session, which deletes itself when it has failed, so this class keeps only a
    // handle to it and never frees it.
    MediaSession* createTunneled(Registration* registration, const std::string& name, MediaSessionOwner* owner,
                                 const std::string& callId, unsigned kbps, bool multi) override
    {
        auto* session = new TunneledRtpSession(registration, name, owner, callId, kbps, multi, nullptr, nullptr,
                                               tunnels, "relay.example", "127.0.0.1");
        sessions.push_back(session->ReserveLegHandler::handle());
        return session;
    }
    bool allSessionsGone() const
    {
        // A handle's target turns null once its session is gone. The result is also true for an
        // empty list, so a caller must check separately that sessions were created.
        return std::all_of(sessions.begin(), sessions.end(), [](const auto& alive) { return *alive == nullptr; });
    }

    std::vector<ResponseHandler::Handle> sessions;

private:
    class NoTunnels : public MediaTunnelProvider {
    public:
        MediaTunnel* createMediaTunnel(const std::string&, MediaTunnelListener*, const std::string&, int, int, int, int,
                                       bool) override
        {
            // A null tunnel is how the provider reports that it has no ports to give, and it makes
            // the session fail after it starts.
            return nullptr;
        }
        void releaseMediaTunnel(MediaTunnel*& tunnel) override { tunnel = nullptr; }
    } tunnels;
};

// A call whose media cannot start for want of ports, before or after the users are connected:
// the softphone gets 503 (the ports come back as other calls end), the call waits in Ending for
// its ACK holding no session, and the force-down at shutdown touches none of the failed ones,
// which have ended themselves.
TEST(TunneledCallMedia, MediaThatCannotStartRejectsTheInviteAndLeavesNothingToForceDown)
{
    for (const bool connectedFirst : {false, true}) {
        SCOPED_TRACE(connectedFirst ? "users connected first" : "users not yet connected");
        calltest::TunneledCallHarness h;
        PortlessEnvironment portless;
        // Without UDP the call picks the tunnelled kind, which is the one createTunneled above
        // supplies.
        portless.udp = false;
        h.call = std::make_unique<TunneledCall>("call-2", h.registration, h.proxy.get(), &portless, &portless);
        h.call->setState(CallState::Idle);
        h.invite = inviteOf(true, PLAIN_SDP);
        calltest::RecordingInviteHandler handler(inviteOf(true, PLAIN_SDP));
        h.call->handleInvite(h.invite.get(), true, &handler);
        // The failure is not delivered inside handleInvite: the call is still reserving here,
        // which leaves room to connect the users before it arrives.
        ASSERT_EQ(h.call->getState(), CallState::Reserving);
        if (connectedFirst)
            h.onTunnel().connectHandler()->connectUsersOk("10.0.0.7", 5000, false);

        EXPECT_TRUE(testsupport::runUntil(h.engine.reactor, [&] { return h.call->getMediaSessions().empty(); }));
        EXPECT_EQ(handler.heard, std::vector<std::string>{"reject 503"});
        EXPECT_EQ(h.call->getState(), CallState::Ending);
        // The ACK never comes, so the call is still in Ending; forcing it down must bring it to
        // Idle without reaching for sessions that have already failed.
        h.call->forceDown(CallEndReason::OAM_CLOSED, true);
        EXPECT_EQ(h.call->getState(), CallState::Idle);
        // One session each for the audio and video of PLAIN_SDP. A larger number would mean that a
        // failed tunnelled session had been replaced.
        EXPECT_EQ(portless.sessions.size(), 2u);
        EXPECT_TRUE(testsupport::runUntil(h.engine.reactor, [&] { return portless.allSessionsGone(); }));
        h.call->setInviteHandler(nullptr);
        // The environment is declared after the harness and is destroyed before it, so the call
        // that uses it has to go here.
        h.call.reset();
    }
}

TEST(TunneledCallRequests, InviteByeAndInfoGetTunnelledTransactionsAndOtherMethods500)
{
    TunneledCallHarness h;
    h.begin(true);
    const struct {
        const char* method;
        const char* transaction;
    } cases[] = {{"INVITE", "TunneledInviteTransaction"},
                 {"BYE", "TunneledByeTransaction"},
                 {"INFO", "TunneledInfoTransaction"},
                 {"UPDATE", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // The replacement covers every INVITE in the text, so the request line and the CSeq header
        // change together and the message stays consistent.
        std::unique_ptr<sipstack::SipMessage> request = sipstack::SipMessage::make(
            std::regex_replace(inviteOf(true)->encode(), std::regex("INVITE"), std::string(c.method)));
        ASSERT_NE(request, nullptr);
        try {
            const std::unique_ptr<SipProxyTransaction> handler = h.call->getRequestHandler(
                request, *h.proxy, h.proxy->readSettings(), &h.proxy->getRegistrations(), false);
            // Reaching this line with UPDATE is a failure: a null transaction name marks a method
            // for which getRequestHandler has to throw.
            ASSERT_NE(c.transaction, nullptr);
            // rfind with position 0 tests for a prefix, so whatever toString() adds after the
            // class name does not matter.
            EXPECT_EQ(handler->toString().rfind(c.transaction, 0), 0u) << handler->toString();
        } catch (const RequestFailedException& failure) {
            EXPECT_EQ(c.transaction, nullptr);
            EXPECT_EQ(failure.getCode(), 500);
        }
    }
    MediaSession* sharing = h.call->createAppsharingSession("application", true);
    EXPECT_EQ(h.environment.created.back(), "Appsharing application");
    sharing->close(CallEndReason::NORMAL);
}

} // namespace
