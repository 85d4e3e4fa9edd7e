// The call object: its timers on a clock the test steps, what it hands its INVITE transaction,
// media failures, and the requests it builds and sends itself inside the dialog.

#include "sip/CallHarness.h"
#include "sip/Md5Hex.h"
#include "sip/ProxyRoad.h"
#include "sip/RequestFailedException.h"
#include "sip/SipProxyTransaction.h"
#include "sip/call/CallState.h"
#include "sip/call/CallStateMoves.h"
#include "sip/call/OwnRequestTransaction.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <regex>

using calltest::CallHarness;
using calltest::RecordingInviteHandler;
using calltest::RecordingState;
using calltest::sdpOf;
using calltest::SessionLook;

namespace {

TEST(CallTimers, AckTimerLengthFollowsWhereTheLastInviteCameFromAndARestartReplacesIt)
{
    CallHarness h;
    RecordingState state;
    h.call->setState(&state);
    stuntest::ManualStunClock& clock = h.environment.manualClock;

    h.call->setLastInviteFromClient(true);
    h.call->startAckTimer();
    h.call->setLastInviteFromClient(false);
    clock.advanceTo(5000);
    h.call->startAckTimer(); // replaces the 10 s one with 30 s from now
    EXPECT_EQ(clock.armed(), 1u);
    clock.advanceTo(34999);
    EXPECT_TRUE(state.heard.empty());
    clock.advanceTo(35000);
    EXPECT_EQ(state.heard, std::vector<std::string>{"ackTimerExpired"});

    // The client's INVITE waits 10 s for its ACK.
    h.call->setLastInviteFromClient(true);
    h.call->startAckTimer();
    clock.advanceTo(44999);
    EXPECT_EQ(state.heard.size(), 1u);
    clock.advanceTo(45000);
    EXPECT_EQ(state.heard, (std::vector<std::string>{"ackTimerExpired", "ackTimerExpired"}));

    h.call->startAckTimer();
    h.call->stopAckTimer();
    h.call->startAuthenticatingTimer();
    clock.advanceTo(59999);
    EXPECT_EQ(state.heard.size(), 2u);
    clock.advanceTo(60000);
    EXPECT_EQ(state.heard.back(), "authenticationTimerExpired");
    EXPECT_EQ(clock.names, (std::vector<std::string>{"Call.AckTimer", "Call.AckTimer", "Call.AckTimer", "Call.AckTimer",
                                                     "Call.AuthenticationTimer"}));
    h.call->onTimeout(reinterpret_cast<const void*>(std::intptr_t{42})); // logged, nothing else
    EXPECT_EQ(state.heard.size(), 3u);
}

// The call states are shared singletons: the call keeps to the moves of their table, and a move
// outside it (a programming error) leaves the call where it was.
TEST(CallStateMove, AMoveOutsideTheTableIsRefused)
{
    CallHarness h;
    testsupport::TraceCapture log("ALL", "SEVERE");
    EXPECT_DEBUG_DEATH(h.call->setState(CallState::Active), "allowed call state change");
#ifdef NDEBUG
    EXPECT_EQ(h.call->getState(), CallState::Idle);
    EXPECT_TRUE(log.contains("call-1: ERROR: Illegal state change Idle -> Active"));
#endif
    h.call->setState(CallState::Reserving);
    EXPECT_EQ(h.call->getState(), CallState::Reserving);
}

// Moves no state may make: the first INVITE passes Proceeding and Answered before the call is
// up, a re-INVITE never goes back to the first INVITE's states, a cancelled INVITE only ends,
// and the engine's own re-INVITE only returns to Active or ends.
TEST(CallStateMove, TheTableRefusesMovesOffTheCallsRoad)
{
    struct Case {
        CallState* from;
        std::vector<CallState*> refused;
    };
    const Case cases[] = {
        {CallState::Idle, {CallState::Active, CallState::Answered, CallState::Challenged, CallState::Cancelling,
                           CallState::OwnReinviting, CallState::ReProceeding}},
        {CallState::Reserving, {CallState::Answered, CallState::Active, CallState::Challenged, CallState::ReReserving}},
        {CallState::Proceeding, {CallState::Active, CallState::Reserving, CallState::ReProceeding}},
        {CallState::Challenged, {CallState::Answered, CallState::Active, CallState::ReChallenged}},
        {CallState::Answered, {CallState::Proceeding, CallState::Reserving, CallState::ReProceeding}},
        {CallState::Active, {CallState::Answered, CallState::Proceeding, CallState::Reserving, CallState::Cancelling}},
        {CallState::Ending, {CallState::Active, CallState::Answered, CallState::Cancelling}},
        {CallState::ReReserving, {CallState::ReAnswered, CallState::Reserving, CallState::OwnReinviting}},
        {CallState::ReProceeding, {CallState::Answered, CallState::Proceeding, CallState::OwnReinviting}},
        {CallState::ReChallenged, {CallState::ReAnswered, CallState::Challenged, CallState::Answered}},
        {CallState::ReAnswered, {CallState::ReProceeding, CallState::Proceeding}},
        {CallState::Cancelling, {CallState::Active, CallState::Proceeding, CallState::Answered, CallState::Reserving}},
        {CallState::OwnReinviting, {CallState::ReProceeding, CallState::ReAnswered, CallState::Proceeding}},
    };
    for (const Case& c : cases) {
        for (const CallState* to : c.refused) {
            EXPECT_FALSE(CallStateMoves::allows(*c.from, *to)) << c.from->getName() << " -> " << to->getName();
        }
        EXPECT_TRUE(CallStateMoves::allows(*c.from, *CallState::Idle)) << c.from->getName() << " -> Idle";
    }
}

TEST(CallTimers, ReInviteRetryWaitsOneToFourSeconds)
{
    for (int random = 0; random < 8; ++random) {
        CallHarness h;
        RecordingState state;
        h.call->setState(&state);
        h.environment.nextRandom = random;
        h.call->startReInviteTimer();
        const long expected = ((random & 3) + 1) * 1000L;
        h.environment.manualClock.advanceTo(expected - 1);
        EXPECT_TRUE(state.heard.empty()) << random;
        h.environment.manualClock.advanceTo(expected);
        EXPECT_EQ(state.heard, std::vector<std::string>{"mediaChanged"}) << random;
    }
}

TEST(CallTimers, OwnReInviteNeedsTheClientsSdp)
{
    CallHarness h;
    h.call->setNeedToReInvite();
    h.call->sendReInvite();
    EXPECT_FALSE(h.call->needToReInvite());
    EXPECT_EQ(h.environment.manualClock.armed(), 0u);
}

// A call whose own direct-media status the test sets.
class StatusCall : public Call {
public:
    using Call::Call;
    void setStatus(SameLanStatus status) { sameLanStatus = status; }
};

struct DirectMediaCase {
    CallStateOwner::SameLanStatus status;
    const char* onInvite;
    const char* onResponse;
};

TEST(CallPassOn, TheDirectMediaValueFollowsTheCallsStatus)
{
    const DirectMediaCase cases[] = {
        {CallStateOwner::SL_UNKNOWN, "passOnInvite sdp -", "passOnResponse sdp -"},
        {CallStateOwner::SL_SAME_LAN, "passOnInvite sdp Preferred", "passOnResponse sdp Accepted"},
        {CallStateOwner::SL_DIRECT_MEDIA, "passOnInvite sdp Required", "passOnResponse sdp Accepted"},
        {CallStateOwner::SL_NO_DIRECT_MEDIA, "passOnInvite sdp -", "passOnResponse sdp Rejected"},
        {CallStateOwner::SL_PROBING, "passOnInvite sdp -", "passOnResponse sdp -"},
    };
    for (const DirectMediaCase& row : cases) {
        CallHarness h;
        RecordingInviteHandler handler;
        auto call = std::make_unique<StatusCall>("call-1", h.registration, h.proxy.get(), &h.environment);
        call->setStatus(row.status);
        call->setInviteHandler(&handler);
        std::unique_ptr<sipstack::SdpContents> sdp = sdpOf("v=0\no=a 1 1 IN IP4 10.0.0.5\ns=-\nt=0 0\n");
        call->storeSdp(sdp.get(), false, true);
        call->passOnInvite();
        EXPECT_EQ(call->getLastSdp(), nullptr);
        call->storeSdp(sdp.get(), false, false);
        call->passOnResponse();
        call->passOnInvite(); // the SDP went with the first
        EXPECT_EQ(handler.heard, (std::vector<std::string>{row.onInvite, row.onResponse,
                                                           std::string(row.onInvite).replace(13, 3, "nosdp")}))
            << row.status;
    }
}

TEST(CallPassOn, WithoutAnInviteTransactionNothingIsSent)
{
    CallHarness h;
    h.call->reject(500);
    h.call->sendCancel();
    h.call->deleteInviteHandler();
    RecordingInviteHandler handler;
    h.call->setInviteHandler(&handler);
    h.call->reject(486);
    h.call->sendCancel();
    h.call->deleteInviteHandler(); // still in no request map: kept
    EXPECT_EQ(h.call->getInviteHandler(), &handler);
    EXPECT_EQ(handler.heard, (std::vector<std::string>{"reject 486", "sendCancel"}));
    h.call->setInviteHandler(nullptr);
}

// A call with relayed audio and video (through STUN, or TURN when asked), its state recording what
// it hears.
struct MediaCall {
    explicit MediaCall(bool ice, bool turn = false)
    {
        h.environment.callSettings.iceEnabled = ice;
        h.environment.callSettings.stunMediaEnabled = !turn;
        h.environment.callSettings.turnMediaEnabled = turn;
        h.begin(false, ice ? "v=0\no=b 1 1 IN IP4 192.0.2.20\ns=-\nc=IN IP4 192.0.2.20\nt=0 0\n"
                             "m=audio 4000 RTP/AVP 0\na=candidate:1 1 UDP 2130706431 192.0.2.20 4000 typ host\n"
                             "m=video 4002 RTP/AVP 99\na=candidate:1 1 UDP 2130706431 192.0.2.20 4002 typ host\n"
                           : "v=0\no=b 1 1 IN IP4 192.0.2.20\ns=-\nc=IN IP4 192.0.2.20\nt=0 0\n"
                             "m=audio 4000 RTP/AVP 0\nm=video 4002 RTP/AVP 99\n");
        h.call->processSdp(*h.invite->getSdp(), true);
        h.call->setState(&state);
    }
    MediaSession* session(const std::string& name) const { return h.call->getMediaSessions().at(name); }

    CallHarness h;
    RecordingState state;
};

TEST(CallMediaFailure, AFailedStunOrTurnSessionIsReplacedByADummy)
{
    for (const bool turn : {false, true}) {
        SCOPED_TRACE(turn ? "TURN" : "STUN");
        MediaCall m(false, turn);
        MediaSession* video = m.session("video");
        ASSERT_EQ(video->getTransportMethod(), turn ? 5 : 4);
        m.h.call->mediaFailed(video, CallEndReason::SOCKET_FAILURE);
        delete video; // a failed session ends itself; the fake leaves that to the test
        EXPECT_EQ(m.state.heard, std::vector<std::string>{"mediaReserved"});
        EXPECT_EQ(m.session("video")->getTransportMethod(), 0);
        EXPECT_EQ(m.h.environment.created.back(), "Dummy video RTP/AVP");
    }
}

TEST(CallMediaFailure, AFailedIceSessionEndsTheCallWhenItCarriesTheAudio)
{
    MediaCall m(true);
    MediaSession* video = m.session("video");
    m.h.call->mediaFailed(video, CallEndReason::EXTERNAL_TIMEOUT);
    delete video; // a failed session ends itself; the fake leaves that to the test
    MediaSession* audio = m.session("audio");
    m.h.call->mediaFailed(audio, CallEndReason::SOCKET_FAILURE);
    delete audio;
    EXPECT_EQ(m.state.heard, (std::vector<std::string>{"mediaChannelFailed EXTERNAL_TIMEOUT",
                                                       "mediaChannelFailed fatal SOCKET_FAILURE"}));
    EXPECT_TRUE(m.h.call->getMediaSessions().empty());
}

// Without audio, the last session left failing ends the call all the same.
TEST(CallMediaFailure, TheLastSessionFailingEndsTheCallWhateverItCarries)
{
    CallHarness h;
    RecordingState state;
    h.environment.callSettings.iceEnabled = true;
    h.begin(false, "v=0\no=b 1 1 IN IP4 192.0.2.20\ns=-\nc=IN IP4 192.0.2.20\nt=0 0\n"
                   "m=video 4002 RTP/AVP 99\na=candidate:1 1 UDP 2130706431 192.0.2.20 4002 typ host\n");
    h.call->processSdp(*h.invite->getSdp(), true);
    h.call->setState(&state);
    MediaSession* video = h.call->getMediaSessions().at("video");
    h.call->mediaFailed(video, CallEndReason::EXTERNAL_TIMEOUT);
    delete video;
    EXPECT_EQ(state.heard, std::vector<std::string>{"mediaChannelFailed fatal EXTERNAL_TIMEOUT"});
    EXPECT_TRUE(h.call->getMediaSessions().empty());
}

TEST(CallMediaFailure, ReservationWaitsForEverySessionAndForTheSameLanProbe)
{
    MediaCall m(false);
    EXPECT_TRUE(m.h.call->isAllMediaReserved());
    m.h.environment.looks["Stunned text"].reserved = false;
    m.h.call->processSdp(*sdpOf("v=0\no=b 1 1 IN IP4 192.0.2.20\ns=-\nc=IN IP4 192.0.2.20\nt=0 0\n"
                                "m=text 4004 RTP/AVP 98\n"),
                         true);
    EXPECT_FALSE(m.h.call->isAllMediaReserved());
}

TEST(CallMediaFailure, CancelledModificationsDropSessionsThatGoInactive)
{
    MediaCall m(false);
    m.h.environment.looks["Stunned text"].activeAfterCancel = false;
    m.h.call->processSdp(*sdpOf("v=0\no=b 1 1 IN IP4 192.0.2.20\ns=-\nc=IN IP4 192.0.2.20\nt=0 0\n"
                                "m=text 4004 RTP/AVP 98\n"),
                         true);
    MediaSession* text = m.session("text");
    m.h.call->cancelModifications();
    EXPECT_EQ(m.h.call->getMediaSessions().size(), 2u);
    delete text; // an inactive session ends itself; the fake leaves that to the test
}

// A session that fails inside its own start: the call does not keep it, its media are not all
// reserved meanwhile, and on the next pass, out of the handler that started the session, the
// failure takes its course: a STUN session's stream is replaced by a dummy.
TEST(CallMediaFailure, ASessionFailingInsideItsStartIsStillReported)
{
    MediaCall m(false);
    MediaSession* failed = nullptr;
    m.h.environment.looks["Stunned text"].onInit = [&](MediaSession& session) {
        failed = &session;
        m.h.call->mediaFailed(&session, CallEndReason::SOCKET_FAILURE);
    };
    m.h.call->processSdp(*sdpOf("v=0\no=b 1 1 IN IP4 192.0.2.20\ns=-\nc=IN IP4 192.0.2.20\nt=0 0\n"
                                "m=text 4004 RTP/AVP 98\n"),
                         true);
    EXPECT_EQ(m.h.call->getMediaSessions().count("text"), 0u);
    EXPECT_TRUE(m.state.heard.empty());
    EXPECT_FALSE(m.h.call->isAllMediaReserved());
    EXPECT_TRUE(testsupport::runUntil(m.h.engine.reactor, [&] { return !m.state.heard.empty(); }));
    EXPECT_EQ(m.state.heard, std::vector<std::string>{"mediaReserved"});
    ASSERT_EQ(m.h.call->getMediaSessions().count("text"), 1u);
    EXPECT_EQ(m.h.call->getMediaSessions().at("text")->getTransportMethod(), 0);
    EXPECT_EQ(m.h.environment.created.back(), "Dummy text RTP/AVP");
    delete failed; // a failed session ends itself; the fake leaves that to the test
}

// A late report from a session the call no longer uses leaves the one now under its name.
TEST(CallMediaFailure, AReportFromASessionNoLongerInUseChangesNothing)
{
    MediaCall m(false);
    MediaSession* video = m.session("video");
    for (MediaSession* stale : {m.h.environment.createDummy("video", MediaSession::rtpAvpTransport),
                                m.h.environment.createStunned("video", nullptr, MediaSession::rtpAvpTransport)}) {
        m.h.call->mediaFailed(stale, CallEndReason::SOCKET_FAILURE);
        delete stale;
        EXPECT_EQ(m.session("video"), video);
        EXPECT_TRUE(m.state.heard.empty());
    }
}

TEST(CallRequests, AnUpdateInsideACallIsRefused500)
{
    CallHarness h;
    h.begin(true);
    std::unique_ptr<sipstack::SipMessage> update = calltest::inviteOf(true);
    update =
        sipstack::SipMessage::make(std::regex_replace(update->encode(), std::regex("INVITE"), std::string("UPDATE")));
    ASSERT_NE(update, nullptr);
    try {
        (void)h.call->getRequestHandler(update, *h.proxy, h.proxy->readSettings(), &h.proxy->getRegistrations(), false);
        FAIL() << "UPDATE accepted";
    } catch (const RequestFailedException& failure) {
        EXPECT_EQ(failure.getCode(), 500);
    }
    EXPECT_NE(update, nullptr); // still there to be answered
}

// A started proxy whose call between alice (the phone peer) and bob (behind the server peer)
// is established: alice's INVITE had CSeq 3 and came through a Record-Route; bob answered through
// two proxies of his own.
struct EstablishedCall {
    explicit EstablishedCall(bool aliceCalls)
    {
        road.start();
        registration = road.proxy->getRegistrations().create(
            "alice@example.com", sipstack::NameAddr("<sip:alice@" + road.phone.hostPort() + ">"), 3600, false, false);
        call = std::make_unique<Call>("call-9", registration, road.proxy.get(), &environment);
        const std::string own = road.proxy->getOwnUri().host() + ":" + std::to_string(road.proxy->getOwnUri().port());
        const std::string invite =
            "INVITE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-1\r\n" +
            std::string(aliceCalls ? "From: <sip:alice@example.com>;tag=a1\r\nTo: <sip:bob@example.com>\r\n"
                                   : "From: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>\r\n") +
            "Call-ID: call-9\r\nCSeq: 3 INVITE\r\nRecord-Route: <sip:edge.example.com;lr>\r\n" + "Contact: " +
            (aliceCalls ? "<sip:alice@" + road.phone.hostPort() + ">" : std::string("<sip:bob@192.0.2.20:5060>")) +
            "\r\nContent-Length: 0\r\n\r\n";
        call->initSession(*sipstack::SipMessage::make(invite), aliceCalls);
        call->setLastInviteCSeq(true, 3);
        const std::string ok =
            "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-1\r\n" +
            std::string(aliceCalls ? "From: <sip:alice@example.com>;tag=a1\r\nTo: <sip:bob@example.com>;tag=b2\r\n"
                                   : "From: <sip:bob@example.com>;tag=b1\r\nTo: <sip:alice@example.com>;tag=a2\r\n") +
            "Call-ID: call-9\r\nCSeq: 3 INVITE\r\n" +
            "Record-Route: <sip:farther.example.com;lr>, <sip:far.example.com;lr>, <sip:" + own +
            ";lr>, <sip:edge.example.com;lr>\r\nContact: " +
            (aliceCalls ? std::string("<sip:bob@192.0.2.20:5060>") : "<sip:alice@" + road.phone.hostPort() + ">") +
            "\r\nContent-Length: 0\r\n\r\n";
        call->callAccepted(*sipstack::SipMessage::make(ok));
        call->setState(&state);
        registration->getCalls().put("call-9", call.get());
    }
    ~EstablishedCall() { (void)registration->getCalls().remove("call-9"); }

    siptest::ProxyRoad road;
    calltest::RecordingEnvironment environment;
    UdpRegistration* registration = nullptr;
    std::unique_ptr<Call> call;
    RecordingState state;
};

bool isOwnBranch(const std::string& branch)
{
    return std::regex_match(branch, std::regex("z9hG4bK-vdc-[0-9a-f]{32}"));
}

struct OwnRequestCase {
    const char* name;
    bool aliceCalls;
    bool towardsCaller;
    const char* requestUri; // "phone" for the phone peer's contact
    std::vector<std::string> routes;
    const char* from;
    const char* to;
    bool rport;
    unsigned cseq;
};

const OwnRequestCase ownRequestCases[] = {
    // Towards the called party: its route walked up to the proxy's own entry, reversed, and its
    // Contact last; CSeq after the caller's 3.
    {"AliceCallsByeToBob",
     true,
     false,
     "sip:bob@192.0.2.20:5060",
     {"<sip:far.example.com;lr>", "<sip:farther.example.com;lr>"},
     "a1",
     "b2",
     true,
     4},
    {"AliceCallsByeToAlice", true, true, "phone", {"<sip:edge.example.com;lr>"}, "b2", "a1", false, 1},
    {"BobCallsByeToAlice",
     false,
     false,
     "phone",
     {"<sip:far.example.com;lr>", "<sip:farther.example.com;lr>"},
     "b1",
     "a2",
     false,
     4},
    {"BobCallsByeToBob", false, true, "sip:bob@192.0.2.20:5060", {"<sip:edge.example.com;lr>"}, "a2", "b1", true, 1},
};

class CallOwnRequest : public testing::TestWithParam<OwnRequestCase> {};

TEST_P(CallOwnRequest, IsBuiltForItsTarget)
{
    const OwnRequestCase& row = GetParam();
    EstablishedCall e(row.aliceCalls);
    const std::unique_ptr<sipstack::SipMessage> bye = e.call->createRequest(row.towardsCaller, sipstack::BYE);
    const std::string requestUri =
        std::string(row.requestUri) == "phone" ? "sip:alice@" + e.road.phone.hostPort() : row.requestUri;
    EXPECT_EQ(bye->requestUri().toString(), requestUri);
    std::vector<std::string> routes;
    for (const sipstack::NameAddr& route : bye->routes())
        routes.push_back(route.toString());
    EXPECT_EQ(routes, row.routes);
    EXPECT_EQ(bye->from().param("tag"), row.from);
    EXPECT_EQ(bye->to().param("tag"), row.to);
    EXPECT_EQ(bye->callId(), "call-9");
    EXPECT_EQ(bye->cseqSequence(), row.cseq);
    EXPECT_EQ(bye->cseqMethod(), sipstack::BYE);
    const sipstack::Via via = bye->topVia();
    EXPECT_EQ(bye->vias().size(), 1u);
    EXPECT_EQ(via.sentHost(), e.road.proxy->getOwnUri().host());
    EXPECT_EQ(via.sentPort(), e.road.proxy->getOwnUri().port());
    EXPECT_EQ(via.transport(), "UDP");
    EXPECT_EQ(via.hasParam("rport"), row.rport);
    EXPECT_TRUE(isOwnBranch(via.branch())) << via.branch();
    ASSERT_EQ(bye->contacts().size(), 1u);
    EXPECT_EQ(bye->contacts().front().uri(), e.road.proxy->getOwnUri());
}

INSTANTIATE_TEST_SUITE_P(Dialogs, CallOwnRequest, testing::ValuesIn(ownRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CallOwnRequest, GoesToTheClientsFirstRouteOrRequestUriAndElseToTheServer)
{
    struct Case {
        bool towardsClient;
        const char* route;
        const char* target;
    };
    const Case cases[] = {
        {true, "Route: <sip:edge.example.com;lr>\r\n", "sip:edge.example.com;lr"},
        {true, "", "sip:alice@10.0.0.5:5070"},
        {false, "Route: <sip:edge.example.com;lr>\r\n", "sip:service.example.com:5060"},
        {false, "", "sip:service.example.com:5060"},
    };
    const sipstack::Uri server(std::string_view("sip:service.example.com:5060"));
    for (const Case& row : cases) {
        const std::unique_ptr<sipstack::SipMessage> bye = sipstack::SipMessage::make(
            std::string("BYE sip:alice@10.0.0.5:5070 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5061;branch=z9hG4bK-o\r\n") +
            "From: <sip:bob@example.com>;tag=b\r\nTo: <sip:alice@example.com>;tag=a\r\nCall-ID: c\r\n" +
            "CSeq: 4 BYE\r\n" + row.route + "Content-Length: 0\r\n\r\n");
        ASSERT_NE(bye, nullptr);
        EXPECT_EQ(OwnRequestTransaction::targetOf(*bye, row.towardsClient, server).toString(), row.target)
            << row.towardsClient << " " << row.route;
    }
}

TEST(CallOwnRequest, OwnByesCountOnFromTheCallersCSeqAndTheirAnswersStayWithTheCall)
{
    EstablishedCall e(true);
    e.call->sendBye(false);
    std::unique_ptr<sipstack::SipMessage> first = e.road.atServer();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->cseqSequence(), 4u);
    e.call->sendBye(false);
    std::unique_ptr<sipstack::SipMessage> second = e.road.atServer();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->cseqSequence(), 5u);
    EXPECT_EQ(e.call->getCSeqAddition(false), 2u);

    // The answers reach the call's state, never the phone.
    e.road.serverAnswers(*first, 200);
    e.road.serverAnswers(*second, 481);
    ASSERT_TRUE(testsupport::runUntil(e.road.engine.reactor, [&] { return e.road.proxy->getRequestMap().isEmpty(); }));
    EXPECT_EQ(e.road.atPhone(0.2), nullptr);
}

TEST(CallOwnRequest, TheOwnReInviteCarriesTheClientsRewrittenSdpAndTheProxysRecordRoute)
{
    EstablishedCall e(true);
    e.environment.callSettings.stunMediaEnabled = true;
    e.environment.looks["Stunned audio"].publicAddress = "203.0.113.9";
    e.environment.looks["Stunned audio"].publicPort = 30000;
    std::unique_ptr<sipstack::SdpContents> sdp =
        sdpOf("v=0\no=a 1 1 IN IP4 10.0.0.5\ns=-\nc=IN IP4 10.0.0.5\nt=0 0\nm=audio 4000 RTP/AVP 0\n");
    e.call->processSdp(*sdp, true);
    e.call->storeSdp(sdp.get(), true, true);
    e.call->setNeedToReInvite();
    e.call->sendReInvite();
    EXPECT_FALSE(e.call->needToReInvite());
    e.environment.manualClock.advanceTo(19);
    EXPECT_EQ(e.road.atServer(0.1), nullptr);
    e.environment.manualClock.advanceTo(20);
    std::unique_ptr<sipstack::SipMessage> reinvite = e.road.atServer();
    ASSERT_NE(reinvite, nullptr);
    EXPECT_EQ(reinvite->method(), sipstack::INVITE);
    EXPECT_EQ(reinvite->cseqSequence(), 4u);
    EXPECT_EQ(reinvite->contacts().front().uri().toString(), "sip:edge.example.com;lr");
    EXPECT_EQ(reinvite->recordRoutes().front().uri().toString(), e.road.proxy->getOwnUri().toString() + ";lr");
    ASSERT_NE(reinvite->getSdp(), nullptr);
    EXPECT_EQ(reinvite->getSdp()->connectionAddress(), "203.0.113.9");
    EXPECT_TRUE(e.call->wasLastInviteFromClient());

    // Its 200 is acknowledged end to end by a new request with the INVITE's CSeq number.
    e.road.serverAnswers(*reinvite, 200);
    std::unique_ptr<sipstack::SipMessage> ack = e.road.atServer();
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(e.state.heard, std::vector<std::string>{"ownRequestResponse 200"});
    EXPECT_EQ(ack->method(), sipstack::ACK);
    EXPECT_EQ(ack->cseqSequence(), 4u);
    EXPECT_EQ(ack->requestUri(), reinvite->requestUri());
    EXPECT_EQ(ack->to().param("tag"), "b2");
    EXPECT_NE(ack->topVia().branch(), reinvite->topVia().branch());
    EXPECT_TRUE(isOwnBranch(ack->topVia().branch()));
    EXPECT_EQ(ack->routes().size(), reinvite->routes().size());
    EXPECT_EQ(e.road.atPhone(0.2), nullptr);
}

// When the far side called, the re-INVITE still speaks for the local client: towards the far
// caller, from alice's side of the dialog, with her contact.
TEST(CallOwnRequest, TheOwnReInviteOfACalledLocalUserGoesToTheFarCaller)
{
    EstablishedCall e(false);
    e.call->reallySendReInvite();
    std::unique_ptr<sipstack::SipMessage> reinvite = e.road.atServer();
    ASSERT_NE(reinvite, nullptr);
    EXPECT_EQ(reinvite->method(), sipstack::INVITE);
    EXPECT_EQ(reinvite->requestUri().toString(), "sip:bob@192.0.2.20:5060");
    EXPECT_EQ(reinvite->from().param("tag"), "a2");
    EXPECT_EQ(reinvite->to().param("tag"), "b1");
    EXPECT_EQ(reinvite->cseqSequence(), 1u);
    ASSERT_EQ(reinvite->contacts().size(), 1u);
    EXPECT_EQ(reinvite->contacts().front().uri().toString(), "sip:alice@" + e.road.phone.hostPort());
}

} // namespace

namespace {

// The real machine's own re-INVITE: the final answer is acknowledged (a 2xx end to end with a
// branch of its own, a failure by the stack), the call is Active again, and a 491 arms the retry.
// The client's SDP an established call keeps for its own re-INVITE.
std::unique_ptr<sipstack::SdpContents> clientSdp()
{
    return sdpOf("v=0\no=a 1 1 IN IP4 10.0.0.5\ns=-\nc=IN IP4 10.0.0.5\nt=0 0\nm=audio 4000 RTP/AVP 0\n");
}

// The call sends its own re-INVITE, with the client's SDP, as the answered state has it do; the
// re-INVITE as the server got it, or null.
std::unique_ptr<sipstack::SipMessage> ownReInviteAtServer(EstablishedCall& e, sipstack::SdpContents& sdp)
{
    e.call->storeSdp(&sdp, true, true);
    e.call->sendReInvite();
    e.call->setState(CallState::OwnReinviting);
    e.environment.manualClock.advanceTo(20);
    return e.road.atServer();
}

TEST(CallOwnRequest, TheOwnReInvitesAnswerReturnsTheCallToActive)
{
    struct Case {
        int code;
        bool ackedEndToEnd;
        bool retries;
    };
    for (const Case& c : {Case{200, true, false}, Case{491, false, true}, Case{500, false, false}}) {
        EstablishedCall e(true);
        std::unique_ptr<sipstack::SdpContents> sdp = clientSdp();
        std::unique_ptr<sipstack::SipMessage> reinvite = ownReInviteAtServer(e, *sdp);
        ASSERT_NE(reinvite, nullptr);

        e.road.serverAnswers(*reinvite, c.code);
        ASSERT_TRUE(testsupport::runUntil(e.road.engine.reactor, [&] {
            return e.call->getState() == CallState::Active;
        })) << c.code;
        std::unique_ptr<sipstack::SipMessage> ack = e.road.atServer(c.ackedEndToEnd ? 5.0 : 0.2);
        if (c.ackedEndToEnd) {
            ASSERT_NE(ack, nullptr);
            EXPECT_EQ(ack->method(), sipstack::ACK);
            EXPECT_NE(ack->topVia().branch(), reinvite->topVia().branch());
            EXPECT_TRUE(isOwnBranch(ack->topVia().branch()));
        }
        const auto& names = e.environment.manualClock.names;
        EXPECT_EQ(std::count(names.begin(), names.end(), "Call.tryReInviteAfter491Timer"), c.retries ? 1 : 0) << c.code;
        EXPECT_EQ(e.road.atPhone(0.2), nullptr);
    }
}

// One lost ACK must not end the call: each repeated 2xx to the own re-INVITE is acknowledged
// again, with the same ACK; a 2xx the call never acknowledged is not.
TEST(CallOwnRequest, EveryRepeatedAnswerToTheOwnReInviteIsAcknowledgedAgain)
{
    EstablishedCall e(true);
    std::unique_ptr<sipstack::SdpContents> sdp = clientSdp();
    std::unique_ptr<sipstack::SipMessage> reinvite = ownReInviteAtServer(e, *sdp);
    ASSERT_NE(reinvite, nullptr);
    const std::string ok = sipstack::Helper::makeResponse(*reinvite, 200)->encode();
    e.road.server.sendTo(e.road.proxy->getSipPort(), ok);
    std::unique_ptr<sipstack::SipMessage> first = e.road.atServer();
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->method(), sipstack::ACK);
    for (int repeat = 1; repeat <= 2; ++repeat) {
        e.road.server.sendTo(e.road.proxy->getSipPort(), ok);
        std::unique_ptr<sipstack::SipMessage> again = e.road.atServer();
        ASSERT_NE(again, nullptr) << "repeat " << repeat;
        EXPECT_EQ(again->method(), sipstack::ACK);
        EXPECT_EQ(again->cseqSequence(), first->cseqSequence());
        EXPECT_EQ(again->topVia().branch(), first->topVia().branch());
    }
    std::unique_ptr<sipstack::SipMessage> other = sipstack::Helper::makeResponse(*reinvite, 200);
    other->setCSeqSequence(reinvite->cseqSequence() + 1);
    e.road.server.sendTo(e.road.proxy->getSipPort(), other->encode());
    EXPECT_EQ(e.road.atServer(0.3), nullptr);
    // A 2xx with another To tag (another branch of a fork) is another dialog's: the ACK of this
    // dialog is not its ACK.
    std::unique_ptr<sipstack::SipMessage> forked = sipstack::Helper::makeResponse(*reinvite, 200);
    sipstack::NameAddr to = forked->to();
    to.setParam("tag", "forked-" + first->to().param("tag"));
    forked->setTo(to);
    e.road.server.sendTo(e.road.proxy->getSipPort(), forked->encode());
    for (auto atServer = e.road.atServer(0.3); atServer != nullptr; atServer = e.road.atServer(0.3)) {
        EXPECT_FALSE(atServer->method() == sipstack::ACK && atServer->to().param("tag") == first->to().param("tag"))
            << "the forked answer got this dialog's ACK: " << atServer->encode();
    }
    EXPECT_EQ(e.call->getState(), CallState::Active);
}

} // namespace
