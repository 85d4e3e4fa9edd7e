// How a call reads an SDP (ICE support, bandwidth, ICE role), which media session it makes for
// each stream, and the three rewrites, as golden text in and out.

#include "sdk/core/CallEndReason.h"
#include "sip/CallHarness.h"
#include "sip/SipUtils.h"

#include <gtest/gtest.h>

using calltest::CallHarness;
using calltest::sdpOf;
using calltest::SessionLook;
using testsupport::crlf;

namespace {

// Two styles of test share these tables and texts. Table rows feed the static readers of Call
// directly, while the other tests build a CallHarness, set its environment and drive a live call:
// begin() fixes the ICE role, processSdp() then makes the media sessions, and the rewrites or
// address stores work on those sessions. The environment records what was created and what the
// sessions were told, so the checks compare plain strings. Settings, NAT type and session looks
// have to be in place before the step that reads them, or the call decides from the defaults.
struct IceSupportCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold just
    // letters, digits and underscores, as GoogleTest demands.
    const char* name;
    const char* sdp;
    // 0 is no ICE, 1 is ICE lite, 2 is full ICE, and 3 means there are candidates but none at the
    // address and port the stream gives as its default.
    int expected;
};

const IceSupportCase iceSupportCases[] = {
    {"OnlyStreamClosedIsFull", "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\nm=audio 0 RTP/AVP 0\n",
     2},
    {"OnlyStreamClosedLite",
     "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\na=ice-lite\nm=audio 0 RTP/AVP 0\n", 1},
    {"RtpWithoutCandidate", "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\nm=audio 4000 RTP/AVP 0\n",
     0},
    {"CandidatesMissTheDefaultAddress",
     "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\nm=audio 4000 RTP/AVP 0\n"
     "a=candidate:1 1 UDP 2130706431 192.0.2.99 4000 typ host\n",
     3},
    {"CandidateAtTheStreamsOwnConnection",
     "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\nm=audio 4000 RTP/AVP 0\nc=IN IP4 192.0.2.5\n"
     "a=candidate:1 1 UDP 2130706431 192.0.2.5 4000 typ host\n",
     2},
    {"TcpStreamsAreNotAsked",
     "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\nm=application 5000 TCP *\n", 2},
};

class CallIceSupport : public testing::TestWithParam<IceSupportCase> {};

TEST_P(CallIceSupport, ReadsTheLevel)
{
    // The parsed SDP is a temporary that lives to the end of this statement, long enough for the
    // raw pointer. A text that fails to parse is reported by sdpOf itself.
    EXPECT_EQ(Call::supportsIce(sdpOf(GetParam().sdp).get()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Sdp, CallIceSupport, testing::ValuesIn(iceSupportCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A plain TEST beside the parameterised suite of the same name: this one runs as CallIceSupport,
// the table as Sdp/CallIceSupport, so the two do not clash.
TEST(CallIceSupport, NoSdpHasNoIce)
{
    // A message without a body has no SDP, so both readers must take null and answer as for a peer
    // without ICE.
    EXPECT_EQ(Call::supportsIce(nullptr), 0);
    EXPECT_FALSE(Call::hasForceRelay(nullptr));
}

struct BandwidthCase {
    // The text from the first b= or t= line on; the test puts the v=, o=, s= and c= lines before
    // it, so a row must not repeat them.
    const char* sdp;
    const char* media;
    // In kbit/s, as b=AS counts; 0 means that nothing usable was found.
    unsigned expected;
};

// A b=AS line of the stream wins and is taken as it stands: 48, although the session says 300.
// Otherwise the session's AS value is used. For audio it is halved below 130 (64 gives 32, 129
// gives 64 by integer division) and limited to 100 when a video stream shares it. TIAS lines are
// not read, and a media type the SDP does not contain gets 0.
const BandwidthCase bandwidthCases[] = {
    {"b=AS:64\nt=0 0\nm=audio 4000 RTP/AVP 0\n", "audio", 32},
    {"b=AS:256\nt=0 0\nm=audio 4000 RTP/AVP 0\nm=video 4002 RTP/AVP 99\n", "audio", 100},
    {"b=AS:256\nt=0 0\nm=audio 4000 RTP/AVP 0\n", "audio", 256},
    {"b=AS:129\nt=0 0\nm=audio 4000 RTP/AVP 0\n", "audio", 64}, // halved below 130 kbps
    {"b=AS:130\nt=0 0\nm=audio 4000 RTP/AVP 0\n", "audio", 130},
    {"b=AS:256\nt=0 0\nm=audio 4000 RTP/AVP 0\nm=video 4002 RTP/AVP 99\n", "video", 256},
    {"b=CT:80\nt=0 0\nm=application 5000 TCP *\n", "application", 50},
    {"t=0 0\nm=audio 4000 RTP/AVP 0\nb=TIAS:64000\n", "audio", 0},
    {"b=AS:300\nt=0 0\nm=audio 4000 RTP/AVP 0\nb=TIAS:1\nb=AS:48\n", "audio", 48},
    {"b=AS:0\nt=0 0\nm=video 4000 RTP/AVP 99\n", "video", 0},
    {"b=AS:64\nt=0 0\nm=audio 4000 RTP/AVP 0\n", "video", 0},
};

TEST(CallBandwidth, GuessesFromStreamThenSessionLines)
{
    for (const BandwidthCase& row : bandwidthCases) {
        const std::string text = std::string("v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\n") + row.sdp;
        // EXPECT rather than ASSERT, so one wrong row does not hide the ones after it; the row's
        // text is printed because these rows have no names. Every row must parse, as the result is
        // dereferenced.
        EXPECT_EQ(Call::guesstimateBandwidth(*sdpOf(text), row.media), row.expected) << row.sdp << row.media;
    }
}

// Without a candidate this reads as ICE level 0. Its b=AS:64, shared by the three offers below, is
// what an audio session's rate of 32 comes from.
const char* const PLAIN_OFFER = "v=0\no=bob 1 1 IN IP4 192.0.2.20\ns=-\nc=IN IP4 192.0.2.20\nb=AS:64\nt=0 0\n"
                                "m=audio 4000 RTP/AVP 0\n";
const char* const FULL_ICE_OFFER = "v=0\no=bob 1 1 IN IP4 192.0.2.20\ns=-\nc=IN IP4 192.0.2.20\nb=AS:64\nt=0 0\n"
                                   "m=audio 4000 RTP/AVP 0\na=candidate:1 1 UDP 2130706431 192.0.2.20 4000 typ host\n";
const char* const LITE_ICE_OFFER = "v=0\no=bob 1 1 IN IP4 192.0.2.20\ns=-\nc=IN IP4 192.0.2.20\nb=AS:64\nt=0 0\n"
                                   "a=ice-lite\nm=audio 4000 RTP/AVP 0\n"
                                   "a=candidate:1 1 UDP 2130706431 192.0.2.20 4000 typ host\n";
// The full ICE offer with a=forcerelay on the audio stream, so a test that uses it differs from
// FULL_ICE_OFFER in that flag alone.
const char* const FORCE_RELAY_ICE_OFFER =
    "v=0\no=bob 1 1 IN IP4 192.0.2.20\ns=-\nc=IN IP4 192.0.2.20\nb=AS:64\nt=0 0\nm=audio 4000 RTP/AVP 0\n"
    "a=candidate:1 1 UDP 2130706431 192.0.2.20 4000 typ host\na=forcerelay\n";

struct IceRoleCase {
    const char* name;
    // True when the local client sends the INVITE, false when the far side does; the same SDP
    // leads to different roles in the two directions.
    bool fromAlice;
    const char* sdp;
    bool iceEnabled;
    bool alwaysTunnelMedia;
    // 0 means the call does no ICE, 1 that the far side controls it, 2 that this side does.
    int role;
    bool forceRelay;
};

// A far offerer with full ICE controls, so the call takes role 1; a lite one cannot, so the call
// takes 2. For a local client without ICE the call does ICE in its place and, as the offering
// side, controls. A client that brings its own candidates is left to do ICE itself, which gives 0.
// Tunnelling media, or ICE switched off, gives 0 as well. The force relay flag is taken from the
// far side's offer alone.
const IceRoleCase iceRoleCases[] = {
    {"FarFullIceControlsUs", false, FULL_ICE_OFFER, true, false, 1, false},
    {"FarIceLiteWeControl", false, LITE_ICE_OFFER, true, false, 2, false},
    {"FarWithoutIce", false, PLAIN_OFFER, true, false, 0, false},
    {"FarIceButIceOff", false, FULL_ICE_OFFER, false, false, 0, false},
    {"FarIceButAlwaysTunnel", false, FULL_ICE_OFFER, true, true, 0, false},
    {"FarForceRelay", false, FORCE_RELAY_ICE_OFFER, true, false, 1, true},
    {"ClientWithoutIceWeControl", true, PLAIN_OFFER, true, false, 2, false},
    {"ClientDoesIceItself", true, FULL_ICE_OFFER, true, false, 0, false},
    {"ClientWithoutIceAlwaysTunnel", true, PLAIN_OFFER, true, true, 0, false},
    {"ClientForceRelayIsNotRead", true, FORCE_RELAY_ICE_OFFER, true, false, 0, false},
};

class CallIceRole : public testing::TestWithParam<IceRoleCase> {};

TEST_P(CallIceRole, IsDecidedAtTheFirstInvite)
{
    const IceRoleCase& row = GetParam();
    CallHarness h;
    // Has to come before begin(), since initSession() decides the role from these settings and
    // nothing later in this test would decide it again.
    h.environment.callSettings.iceEnabled = row.iceEnabled;
    h.environment.callSettings.alwaysTunnelMedia = row.alwaysTunnelMedia;
    h.begin(row.fromAlice, row.sdp);
    EXPECT_EQ(h.call->getIceRole(), row.role);
    EXPECT_EQ(h.call->isForceRelay(), row.forceRelay);
    // Role and use are separate: the FarForceRelay row keeps role 1, yet the call does not use
    // ICE.
    EXPECT_EQ(h.call->isUsingIce(), row.role != 0 && !row.forceRelay);
    EXPECT_EQ(h.call->isControllingIce(), row.role == 2);
}

INSTANTIATE_TEST_SUITE_P(Invites, CallIceRole, testing::ValuesIn(iceRoleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The role taken at the INVITE is provisional. The call offers ICE as role 2, but an answer
// without candidates shows that the far side will not take part, so the role must drop to 0.
TEST(CallIceRole, AnAnswerWithoutIceLowersTheLocalCallersRole)
{
    CallHarness h;
    h.environment.callSettings.iceEnabled = true;
    h.begin(true, PLAIN_OFFER);
    ASSERT_EQ(h.call->getIceRole(), 2);
    // Call-ID, CSeq and the From tag repeat those of inviteOf(), so this is an answer to that
    // INVITE. The length is counted after the line ends are converted, because each CRLF adds a
    // byte to the text as written here.
    const std::string answer = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-1\r\n"
                               "From: <sip:alice@example.com>;tag=a1\r\nTo: <sip:bob@example.com>;tag=b9\r\n"
                               "Call-ID: call-1\r\nCSeq: 3 INVITE\r\nAllow: INVITE, ACK, BYE, info\r\n"
                               "Content-Type: application/sdp\r\nContent-Length: " +
                               std::to_string(crlf(PLAIN_OFFER).size()) + "\r\n\r\n" + crlf(PLAIN_OFFER);
    // The message is gone after this statement, so the checks below also show that the call has
    // kept the callee's tag and the Allow list for itself.
    h.call->callAccepted(*sipstack::SipMessage::make(answer));
    EXPECT_EQ(h.call->getIceRole(), 0);
    EXPECT_EQ(h.call->getCalleeAddr().param("tag"), "b9");
    // The answer writes the method as "info" in its Allow header, so the comparison must ignore
    // case.
    EXPECT_TRUE(h.call->calledSupports("INFO"));
    EXPECT_FALSE(h.call->calledSupports("UPDATE"));
}

// Which session carries each stream of an offer, as the recording factories saw it.
struct ChoiceCase {
    const char* name;
    bool fromAlice;
    const char* sdp;
    bool ice;
    bool stun;
    bool turn;
    // The NAT type as discovery reports it. As the rows use it: 0 unknown, 1 UDP blocked, 2 open
    // internet, 3 symmetric firewall, 5 symmetric NAT, 6 restricted NAT.
    int nat;
    bool registrationHasStun;
    // One entry for each session made, in stream order: the kind and the media type, then the rate
    // for an Ice session or the transport for a Dummy one.
    std::vector<std::string> created;
    // This and the next member have defaults and stand last, so most rows can leave them out.
    bool alwaysTunnelMedia = false;
    // What NAT discovery calls public, when not the environment's own.
    const char* publicAddress = nullptr;
};

// The address must equal the recording environment's own public address, or the rows that count on
// a client at its public address would get a relay.
const char* const CLIENT_PUBLIC_OFFER = "v=0\no=alice 1 1 IN IP4 198.51.100.7\ns=-\nc=IN IP4 198.51.100.7\nt=0 0\n"
                                        "m=audio 4000 RTP/AVP 0\n";
// Its two closed streams differ: the application stream gets a session in spite of port 0, the
// image stream gets none, so six streams make five sessions.
const char* const MIXED_OFFER = "v=0\no=bob 1 1 IN IP4 192.0.2.20\ns=-\nc=IN IP4 192.0.2.20\nb=AS:256\nt=0 0\n"
                                "m=audio 4000 RTP/AVP 0\nm=video 4002 RTP/AVP 99\nm=application 0 TCP *\n"
                                "m=text 4010 RTP/AVP 98\nm=message 4020 TCP/MSRP *\nm=image 0 udptl t38\n";

// The choice falls through in order. Force relay gives a Dummy session even with everything
// enabled; then comes ICE, if the call has a role; then STUN, which NAT types 3 and 5 rule out;
// then TURN, which types 0 and 1 rule out; and Dummy if nothing is left. A registration that
// itself uses STUN, or a client already on its public address, needs no relay and gets Dummy too,
// but the public address does not stop ICE.
const ChoiceCase choiceCases[] = {
    {"ForceRelayGivesDummy", false, FORCE_RELAY_ICE_OFFER, true, true, true, 2, false, {"Dummy audio RTP/AVP"}},
    {"IceWithItsRate", false, FULL_ICE_OFFER, true, true, true, 2, false, {"Ice audio 32"}},
    {"StunOnOpenInternet", false, PLAIN_OFFER, false, true, true, 2, false, {"Stunned audio"}},
    {"StunNotOnSymmetricNatTurnThere", false, PLAIN_OFFER, false, true, true, 5, false, {"Turned audio"}},
    {"StunNotBehindSymmetricFirewall", false, PLAIN_OFFER, false, true, false, 3, false, {"Dummy audio RTP/AVP"}},
    {"TurnNotWhenUdpBlocked", false, PLAIN_OFFER, false, false, true, 1, false, {"Dummy audio RTP/AVP"}},
    {"TurnNotWhileNatUnknown", false, PLAIN_OFFER, false, false, true, 0, false, {"Dummy audio RTP/AVP"}},
    {"TurnOnRestrictedNat", false, PLAIN_OFFER, false, false, true, 6, false, {"Turned audio"}},
    {"NeitherEnabled", false, PLAIN_OFFER, false, false, false, 2, false, {"Dummy audio RTP/AVP"}},
    {"RegistrationReachesServiceByStun", false, PLAIN_OFFER, false, true, true, 2, true, {"Dummy audio RTP/AVP"}},
    {"AlwaysTunnelMediaWithoutIce", false, FULL_ICE_OFFER, true, true, true, 2, false, {"Stunned audio"}, true},
    {"ClientOnItsPublicAddressNeedsNoRelay",
     true,
     CLIENT_PUBLIC_OFFER,
     false,
     true,
     true,
     2,
     false,
     {"Dummy audio RTP/AVP"}},
    // An address of this host is never the client's public one, whatever discovery says.
    {"ClientOnALocalAddressNeedsARelay",
     true,
     "v=0\no=alice 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio 4000 RTP/AVP 0\n",
     false,
     true,
     true,
     2,
     false,
     {"Stunned audio"},
     false,
     "127.0.0.1"},
    {"ClientOnItsPublicAddressStillDoesIce", true, CLIENT_PUBLIC_OFFER, true, true, true, 2, false, {"Ice audio 0"}},
    {"EveryStreamKind",
     false,
     MIXED_OFFER,
     false,
     true,
     false,
     2,
     false,
     {"Stunned audio", "Stunned video", "Dummy application RTP/AVP", "Stunned text", "Dummy message TCP/MSRP"}},
};

class CallSessionChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(CallSessionChoice, FollowsSettingsNatAndOffer)
{
    const ChoiceCase& row = GetParam();
    CallHarness h;
    h.environment.callSettings.iceEnabled = row.ice;
    h.environment.callSettings.stunMediaEnabled = row.stun;
    h.environment.callSettings.turnMediaEnabled = row.turn;
    h.environment.nat = row.nat;
    h.environment.callSettings.alwaysTunnelMedia = row.alwaysTunnelMedia;
    // Left alone for the other rows, so that the environment's own public address stays in force.
    if (row.publicAddress != nullptr)
        h.environment.publicAddress = row.publicAddress;
    h.registration->supportsStun(row.registrationHasStun);
    h.begin(row.fromAlice, row.sdp);
    // True marks the SDP as an offer. Sessions are made here, not in begin(), so the recorded list
    // is filled by this call.
    h.call->processSdp(*h.invite->getSdp(), true);
    EXPECT_EQ(h.environment.created, row.created);
}

INSTANTIATE_TEST_SUITE_P(Offers, CallSessionChoice, testing::ValuesIn(choiceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Both sessions come from one b=AS:256: the audio is limited to 100 because video shares the line,
// and the video gets the whole 256. The flag must show on the video session alone.
TEST(CallSessionChoice, TheMultiFlagFollowsTheMediaType)
{
    CallHarness h;
    h.environment.callSettings.iceEnabled = true;
    h.environment.callSettings.multiOnVideo = true;
    h.begin(true, "v=0\no=a 1 1 IN IP4 10.0.0.5\ns=-\nc=IN IP4 10.0.0.5\nb=AS:256\nt=0 0\n"
                  "m=audio 4000 RTP/AVP 0\nm=video 4002 RTP/AVP 99\n");
    h.call->processSdp(*h.invite->getSdp(), true);
    EXPECT_EQ(h.environment.created, (std::vector<std::string>{"Ice audio 100", "Ice video 256 multi"}));
}

TEST(CallSessionChoice, AnswersAcceptCloseAndDropStreams)
{
    CallHarness h;
    h.environment.callSettings.stunMediaEnabled = true;
    h.begin(false, "v=0\no=b 1 1 IN IP4 192.0.2.20\ns=-\nc=IN IP4 192.0.2.20\nt=0 0\n"
                   "m=audio 4000 RTP/AVP 0\nm=video 4002 RTP/AVP 99\nm=text 4004 RTP/AVP 98\n");
    h.call->processSdp(*h.invite->getSdp(), true);
    // Drops what was logged while the sessions were made, so that the list below starts with the
    // second offer.
    h.environment.log.lines.clear();

    // An offer closing a stream only prepares its close; the answer closes it and drops what it
    // left out.
    h.call->processSdp(*sdpOf("v=0\no=a 1 1 IN IP4 10.0.0.5\ns=-\nc=IN IP4 10.0.0.5\nt=0 0\nm=text 0 RTP/AVP 98\n"),
                       true);
    // False marks an answer, which is final: a stream missing from it has been refused, whereas
    // the offer before it could leave out audio and video without any effect on them.
    h.call->processSdp(*sdpOf("v=0\no=a 1 1 IN IP4 10.0.0.5\ns=-\nc=IN IP4 10.0.0.5\nt=0 0\nm=audio 5000 RTP/AVP 0\n"
                              "m=text 0 RTP/AVP 98\n"),
                       false);
    // The answer's own streams are handled first, in their order, and the sessions it did not
    // mention afterwards. The reason tells the two endings apart: MEDIA_CLOSED for port 0, BAD_SDP
    // for a stream left out.
    EXPECT_EQ(h.environment.log.lines, (std::vector<std::string>{"text prepareClose", "audio accepted",
                                                                 "text close MEDIA_CLOSED", "video close BAD_SDP"}));
    EXPECT_EQ(h.call->getMediaSessions().size(), 1u);

    // No session exists for an image stream, and port 0 makes none. What counts is that audio is
    // missing, so the last session goes.
    h.call->processSdp(*sdpOf("v=0\no=a 1 1 IN IP4 10.0.0.5\ns=-\nc=IN IP4 10.0.0.5\nt=0 0\nm=image 0 RTP/AVP 0\n"),
                       false);
    EXPECT_TRUE(h.call->getMediaSessions().empty());
}

TEST(CallSessionChoice, AnAppsharingStreamWithPortZeroStillGetsASession)
{
    CallHarness h;
    h.begin(false, "v=0\no=b 1 1 IN IP4 192.0.2.20\ns=-\nc=IN IP4 192.0.2.20\nt=0 0\nm=application 0 TCP *\n");
    h.call->processSdp(*h.invite->getSdp(), true);
    EXPECT_EQ(h.environment.created, (std::vector<std::string>{"Dummy application RTP/AVP"}));
}

TEST(CallSessionChoice, AClientOnLoopbackIsMarkedAndToldToItsRegistration)
{
    CallHarness h;
    h.environment.callSettings.stunMediaEnabled = true;
    const char* loopback = "v=0\no=a 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio 4000 RTP/AVP 0\n";
    h.begin(true, loopback);
    h.call->processSdp(*h.invite->getSdp(), true);
    // Already set by processSdp(), while the registration learns of the loopback media from
    // storePeerAddresses() below.
    EXPECT_EQ(h.call->getSameLanStatus(), CallStateOwner::SL_CLIENT_LOOPBACK);
    h.call->storePeerAddresses(*h.invite->getSdp());
    EXPECT_TRUE(h.registration->usingLoopbackMedia());
    // The last number is the control port, 0 here because the offer has no a=rtcp line.
    EXPECT_EQ(h.environment.log.lines.back(), "audio peer 127.0.0.1 4000 0");
}

// The sessions the rewrites work with: relayed audio and video at public and local addresses.
SessionLook relayed(const std::string& publicAddress, unsigned publicPort, unsigned controlPort,
                    const std::string& localAddress, unsigned localPort)
{
    // Fields not set here, such as the ICE candidates, keep the defaults of SessionLook; the ICE
    // test adds them afterwards.
    SessionLook look;
    look.publicAddress = publicAddress;
    look.publicPort = publicPort;
    look.publicControlPort = controlPort;
    look.localAddress = localAddress;
    look.localPort = localPort;
    return look;
}

// Made to differ stream by stream: audio has the usual control port (4000 + 1), video has its own
// address and an unusual control port, and text is closed but still describes its format.
const char* const CLIENT_OFFER = R"(v=0
o=alice 1 1 IN IP4 10.0.0.5
s=-
c=IN IP4 10.0.0.5
t=0 0
m=audio 4000 RTP/AVP 0
a=rtcp:4001
m=video 4002 RTP/AVP 99
c=IN IP4 10.0.0.6
a=rtcp:4013
m=text 0 RTP/AVP 98
a=rtpmap:98 t140/1000
)";

// The first relayed stream's address becomes the session's c= line, and a stream gets its own c=
// line only where it differs, as video does. For the control port, 30001 is the RTP port plus one
// and needs no a=rtcp line, while 30007 beside 30002 must be written. The closed text stream keeps
// port 0 and loses its format from the m= line but not its rtpmap.
TEST(CallRewrite, TowardsTheFarSideWithoutIce)
{
    CallHarness h;
    h.environment.callSettings.stunMediaEnabled = true;
    // The key is the session's kind and media type, as in the created list. It must be set before
    // processSdp(), which makes the sessions that take these looks.
    h.environment.looks["Stunned audio"] = relayed("203.0.113.9", 30000, 30001, "127.0.0.1", 20000);
    h.environment.looks["Stunned video"] = relayed("203.0.113.10", 30002, 30007, "127.0.0.1", 20002);
    h.begin(true, CLIENT_OFFER);
    h.call->processSdp(*h.invite->getSdp(), true);
    // A copy, because the rewrite changes the SDP in place and the call's INVITE should stay as it
    // came.
    sipstack::SdpContents sdp = *h.invite->getSdp();
    h.call->replaceAddressesToRemote(sdp);
    EXPECT_EQ(sdp.encode(), crlf(R"(v=0
o=alice 1 1 IN IP4 10.0.0.5
s=-
c=IN IP4 203.0.113.9
t=0 0
m=audio 30000 RTP/AVP 0
m=video 30002 RTP/AVP 99
c=IN IP4 203.0.113.10
a=rtcp:30007
m=text 0 RTP/AVP
a=rtpmap:98 t140/1000
)"));
}

// A stream whose session relays nothing keeps its port, so it keeps the address it came with.
TEST(CallRewrite, AStreamWithoutRelayKeepsItsOwnAddressTowardsEitherSide)
{
    CallHarness h;
    h.environment.callSettings.stunMediaEnabled = true;
    h.environment.looks["Stunned audio"] = relayed("203.0.113.9", 30000, 30001, "127.0.0.1", 20000);
    h.begin(true, "v=0\no=alice 1 1 IN IP4 10.0.0.5\ns=-\nc=IN IP4 10.0.0.5\nt=0 0\nm=audio 4000 RTP/AVP 0\n"
                  "m=message 4020 TCP/MSRP\n");
    h.call->processSdp(*h.invite->getSdp(), true);
    // The expected texts below hold only if the message stream got a Dummy session, so the test
    // stops here if it did not.
    ASSERT_EQ(h.environment.created, (std::vector<std::string>{"Stunned audio", "Dummy message TCP/MSRP"}));
    sipstack::SdpContents towardsFarSide = *h.invite->getSdp();
    h.call->replaceAddressesToRemote(towardsFarSide);
    // The session's c= line now names the relay, so the message stream needs a c= line of its own;
    // without it, port 4020 would be looked for at 203.0.113.9.
    EXPECT_EQ(towardsFarSide.encode(), crlf(R"(v=0
o=alice 1 1 IN IP4 10.0.0.5
s=-
c=IN IP4 203.0.113.9
t=0 0
m=audio 30000 RTP/AVP 0
m=message 4020 TCP/MSRP
c=IN IP4 10.0.0.5
)"));
    sipstack::SdpContents towardsClient = *h.invite->getSdp();
    // The same rule towards the client, with the session's local address and port in place of the
    // public ones.
    h.call->replaceAddressesToPeer(&towardsClient);
    EXPECT_EQ(towardsClient.encode(), crlf(R"(v=0
o=alice 1 1 IN IP4 10.0.0.5
s=-
c=IN IP4 127.0.0.1
t=0 0
m=audio 20000 RTP/AVP 0
m=message 4020 TCP/MSRP
c=IN IP4 10.0.0.5
)"));
}

// With ICE the control port is written even when it is the RTP port plus one, unlike in the
// rewrite without ICE. The stream also carries the session's candidates and its own ICE password
// and user fragment.
TEST(CallRewrite, TowardsTheFarSideWithIce)
{
    CallHarness h;
    h.environment.callSettings.iceEnabled = true;
    SessionLook look = relayed("203.0.113.9", 30000, 30001, "127.0.0.1", 20000);
    // A host candidate and a reflexive one; the related address and port at the end of the second
    // come out as raddr and rport.
    look.alternates = {
        AlternateMediaAddress("1", 1, "10.0.0.5", 30000, 2130706431, "host", "UDP", "", 0),
        AlternateMediaAddress("2", 1, "203.0.113.9", 30000, 1694498815, "srflx", "UDP", "10.0.0.5", 30000)};
    h.environment.looks["Ice audio"] = look;
    h.begin(true, "v=0\no=alice 1 1 IN IP4 10.0.0.5\ns=-\nc=IN IP4 10.0.0.5\nt=0 0\nm=audio 4000 RTP/AVP 0\n");
    h.call->processSdp(*h.invite->getSdp(), true);
    // Remote candidates are sent by the controlling side, so the second half of the test depends
    // on role 2.
    ASSERT_EQ(h.call->getIceRole(), 2);

    sipstack::SdpContents offer = *h.invite->getSdp();
    h.call->replaceAddressesToRemote(offer);
    EXPECT_EQ(offer.encode(), crlf(R"(v=0
o=alice 1 1 IN IP4 10.0.0.5
s=-
c=IN IP4 203.0.113.9
t=0 0
m=audio 30000 RTP/AVP 0
a=rtcp:30001
a=candidate:1 1 UDP 2130706431 10.0.0.5 30000 typ host
a=candidate:2 1 UDP 1694498815 203.0.113.9 30000 typ srflx raddr 10.0.0.5 rport 30000
a=ice-pwd:lpass
a=ice-ufrag:lufr
)"));

    // Once the checks of a controlling call are done, the chosen far candidates go along.
    h.environment.iceSessions["audio"]->checkCompleted = true;
    h.environment.iceSessions["audio"]->validRemote = {
        AlternateMediaAddress("9", 1, "192.0.2.20", 4000, 0, "host", "UDP", "", 0)};
    // Starts again from the client's INVITE, not from the offer rewritten above, which already
    // holds relay addresses and candidates.
    sipstack::SdpContents reoffer = *h.invite->getSdp();
    h.call->replaceAddressesToRemote(reoffer);
    EXPECT_TRUE(reoffer.media()[0].attributes().exists("remote-candidates"));
    EXPECT_EQ(reoffer.media()[0].attributes().first("remote-candidates"), "1 192.0.2.20 4000");
}

// A call whose two ends use direct media: the native address travels as "ORG".
class DirectMediaCall : public Call {
public:
    using Call::Call;
    // Fixed to true, so that the rewrites in Call take the direct media path without two real ends
    // that agree on it.
    [[nodiscard]] bool isUsingDirectMedia() const override { return true; }
};

// The direct-media call's client offer rewritten towards the far side, audio relayed.
sipstack::SdpContents directMediaOfferToRemote(CallHarness& h, const char* offer)
{
    h.environment.callSettings.stunMediaEnabled = true;
    // The control port is 0, so no a=rtcp line appears in the rewritten SDP.
    h.environment.looks["Stunned audio"] = relayed("203.0.113.9", 30000, 0, "127.0.0.1", 20000);
    // Must replace the harness's call before begin(), which starts whichever call the harness
    // holds at that moment.
    h.call = std::make_unique<DirectMediaCall>("call-1", h.registration, h.proxy.get(), &h.environment);
    h.begin(true, offer);
    h.call->processSdp(*h.invite->getSdp(), true);
    sipstack::SdpContents sdp = *h.invite->getSdp();
    h.call->replaceAddressesToRemote(sdp);
    return sdp;
}

TEST(CallRewrite, DirectMediaKeepsTheNativeAddressAndRevertsToIt)
{
    CallHarness h;
    sipstack::SdpContents sdp = directMediaOfferToRemote(
        h, "v=0\no=alice 1 1 IN IP4 10.0.0.5\ns=-\nc=IN IP4 10.0.0.5\nt=0 0\nm=audio 4000 RTP/AVP 0\n");
    EXPECT_EQ(sdp.encode(), crlf(R"(v=0
o=alice 1 1 IN IP4 10.0.0.5
s=-
c=IN IP4 203.0.113.9
t=0 0
m=audio 30000 RTP/AVP 0
a=ORG:VDORG 0 udp 16777216 10.0.0.5 4000 typ native
)"));
    h.call->revertNativeMedia(&sdp);
    EXPECT_EQ(sdp.encode(), crlf(R"(v=0
o=alice 1 1 IN IP4 10.0.0.5
s=-
c=IN IP4 10.0.0.5
t=0 0
m=audio 4000 RTP/AVP 0
)"));
}

TEST(CallRewrite, DirectMediaRoundTripsAStreamsOwnAddressAndSkipsAnUndecodableOrigin)
{
    CallHarness h;
    // The only c= line belongs to the stream, so the saved address has to be read from there, and
    // the revert has to give the stream that address again.
    sipstack::SdpContents sdp = directMediaOfferToRemote(
        h, "v=0\no=alice 1 1 IN IP4 10.0.0.5\ns=-\nt=0 0\nm=audio 4000 RTP/AVP 0\nc=IN IP4 10.0.0.5\n");
    EXPECT_EQ(sdp.media()[0].attributes().first("ORG"), "VDORG 0 udp 16777216 10.0.0.5 4000 typ native");
    h.call->revertNativeMedia(&sdp);
    EXPECT_EQ(sdp.media()[0].port(), 4000u);
    EXPECT_EQ(sdp.media()[0].connectionAddress(), "10.0.0.5");

    // Written with CRLF and parsed directly, so that the encoded result can be compared byte for
    // byte. An origin that cannot be decoded changes nothing, and its attribute stays too.
    const std::string garbled = "v=0\r\no=bob 1 1 IN IP4 203.0.113.9\r\ns=-\r\nc=IN IP4 203.0.113.9\r\nt=0 0\r\n"
                                "m=audio 30000 RTP/AVP 0\r\na=ORG:garbage\r\n";
    std::unique_ptr<sipstack::SdpContents> peerSdp = sipstack::SdpContents::parse(garbled);
    h.call->revertNativeMedia(peerSdp.get());
    EXPECT_EQ(peerSdp->encode(), garbled);
}

TEST(CallRewrite, RevertKeepsOnlyTheStreamsThatCarryANativeCandidate)
{
    CallHarness h;
    std::unique_ptr<sipstack::SdpContents> sdp = sdpOf(R"(v=0
o=bob 1 1 IN IP4 203.0.113.9
s=-
c=IN IP4 203.0.113.9
t=0 0
a=ice-ufrag:rufr
a=ice-pwd:rpass
m=audio 30000 RTP/AVP 0
a=candidate:1 1 UDP 2130706431 203.0.113.9 30000 typ host
a=candidate:7f3a 1 udp 16777215 192.168.1.4 6000 typ native
a=candidate:7f3a 2 udp 16777214 192.168.1.4 6009 typ native
a=remote-candidates:1 203.0.113.9 30000
a=sendrecv
m=video 30002 RTP/AVP 99
a=candidate:1 1 UDP 2130706431 203.0.113.9 30002 typ host
)");
    h.call->revertNativeMedia(sdp.get());
    EXPECT_EQ(sdp->encode(), crlf(R"(v=0
o=bob 1 1 IN IP4 203.0.113.9
s=-
c=IN IP4 192.168.1.4
t=0 0
m=audio 6000 RTP/AVP 0
a=sendrecv
)"));
    // An absent SDP is accepted and ignored, so callers need not test for a body first.
    h.call->revertNativeMedia(nullptr);
}

TEST(CallRewrite, TowardsTheLocalClient)
{
    CallHarness h;
    h.environment.callSettings.stunMediaEnabled = true;
    h.environment.looks["Stunned audio"] = relayed("203.0.113.9", 30000, 30001, "127.0.0.1", 20000);
    h.environment.looks["Stunned video"] = relayed("203.0.113.9", 30002, 30003, "127.0.0.2", 20002);
    const char* farOffer = R"(v=0
o=bob 1 1 IN IP4 192.0.2.20
s=-
c=IN IP4 192.0.2.20
t=0 0
a=ice-ufrag:rufr
a=ice-pwd:rpass
m=audio 4000 RTP/AVP 0
a=rtcp:4001
a=candidate:1 1 UDP 2130706431 192.0.2.20 4000 typ host
m=video 4002 RTP/AVP 99
m=text 4004 RTP/AVP 98
)";
    h.begin(false, farOffer);
    h.call->processSdp(*h.invite->getSdp(), true);
    // The text session has no local side, so its stream keeps the address it came with; no
    // session was ever made for the message stream.
    sipstack::SdpContents sdp = *h.invite->getSdp();
    // Added to the copy after the sessions were made, so it cannot influence their choice; the
    // expected text shows that the flag is not passed on to the client.
    sdp.media()[0].attributes().add("forcerelay");
    sdp.media().push_back(sipstack::SdpMedium("message", 4006, "TCP/MSRP"));
    h.call->replaceAddressesToPeer(&sdp);
    EXPECT_EQ(sdp.encode(), crlf(R"(v=0
o=bob 1 1 IN IP4 192.0.2.20
s=-
c=IN IP4 127.0.0.1
t=0 0
m=audio 20000 RTP/AVP 0
m=video 20002 RTP/AVP 99
c=IN IP4 127.0.0.2
m=text 4004 RTP/AVP 98
c=IN IP4 192.0.2.20
m=message 4006 TCP/MSRP
c=IN IP4 192.0.2.20
)"));
}

TEST(CallRewrite, TowardsTheLocalClientNeedsARelayingSession)
{
    CallHarness h;
    std::unique_ptr<sipstack::SdpContents> sdp = sdpOf(PLAIN_OFFER);
    const std::string before = sdp->encode();
    // No session exists yet, so there is nothing to point the client at, and the SDP must stay as
    // it is.
    h.call->replaceAddressesToPeer(sdp.get());
    h.begin(false, PLAIN_OFFER);
    h.call->processSdp(*h.invite->getSdp(), true); // a Dummy session: no local address
    h.call->replaceAddressesToPeer(sdp.get());
    h.call->replaceAddressesToPeer(nullptr);
    EXPECT_EQ(sdp->encode(), before);
}

// The stream's own ICE values win over the session's: audio has user fragment mufr but takes the
// password spass from the session, and video takes both from there. The malformed candidate and
// the native one are left out of the alternates. From a=rtcp only port 4005 reaches the session,
// not the address beside it. The video stream, with a=rtcp:0, gets its ICE data but no "remote"
// entry.
TEST(CallStoreAddresses, FarSideIceDataReachesTheIceSession)
{
    CallHarness h;
    h.environment.callSettings.iceEnabled = true;
    const char* farOffer = R"(v=0
o=bob 1 1 IN IP4 192.0.2.20
s=-
c=IN IP4 192.0.2.20
t=0 0
a=ice-ufrag:sufr
a=ice-pwd:spass
m=audio 4000 RTP/AVP 0
a=rtcp:4005 IN IP4 192.0.2.21
a=ice-ufrag:mufr
a=candidate:1 1 UDP 2130706431 192.0.2.20 4000 typ host
a=candidate:bad
a=candidate:7f3a 1 udp 16777215 192.168.1.4 6000 typ native
a=candidate:2 2 UDP 2130706430 192.0.2.20 4005 typ host
a=remote-candidates:1 203.0.113.9 30000
m=video 4002 RTP/AVP 99
a=rtcp:0
a=candidate:1 1 UDP 2130706431 192.0.2.20 4002 typ host
)";
    h.begin(false, farOffer);
    h.call->processSdp(*h.invite->getSdp(), true);
    // Leaves only what storeRemoteAddresses() tells the sessions that processSdp() has just made.
    h.environment.log.lines.clear();
    h.call->storeRemoteAddresses(*h.invite->getSdp());
    EXPECT_EQ(h.environment.log.lines,
              (std::vector<std::string>{
                  "audio remote 192.0.2.20 4000 4005", "audio remotePass spass", "audio remoteUfrag mufr",
                  "audio peersAlternates 192.0.2.20:4000/1 192.0.2.20:4005/2", "audio selectedByRemote 1",
                  "video remotePass spass", "video remoteUfrag sufr", "video peersAlternates 192.0.2.20:4002/1"}));
}

// A relay towards the softphone is offered where the softphone's SIP reaches the engine: for a
// softphone registered from this host, loopback, whatever other addresses the host has.
TEST(CallSdp, TheSoftphonesSipArrivesOnTheRouteToWhereItRegistered)
{
    CallHarness h;
    EXPECT_EQ(h.call->getSipArrivalAddress(), "127.0.0.1");
    const sipstack::NameAddr named(std::string_view("<sip:alice@softphone.example:5070>"));
    // Changes the contact of the registration the call already points to, so the next question
    // must use the new one. A host name would first have to be looked up, and the result is empty
    // instead.
    h.registration->reregister(named, 3600);
    EXPECT_EQ(h.call->getSipArrivalAddress(), "") << "nothing is resolved on the engine thread";
}

} // namespace
