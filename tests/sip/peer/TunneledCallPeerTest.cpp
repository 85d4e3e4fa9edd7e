// A softphone registered through the engine's control tunnel with the test tunnel service calls
// out: what happens when the tunnel server's answers, or the far engine's same-LAN answer, come
// after the call ended. The service holds its answers until the test lets them go, so each late
// answer arrives exactly when the test wants it.

#include "sip/RegistrationTable.h"
#include "sip/UdpRegistration.h"
#include "sip/call/Call.h"
#include "sip/call/CallState.h"
#include "sip/peer/ServiceRoad.h"
#include "sipstack/Helper.h"
#include "support/PortBlock.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"
#include "tunnel/LanUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

using siptest::ServiceRoad;
using siptest::UdpSipPeer;

namespace tunnelledcallpeer {

const int CONNECT_USERS = 16;
const int CONNECT_USERS_RESP = 17;
const int RESERVE_LEG = 20;
const int RELEASE_LEG = 24;
const int SIP_REQUEST = 62;
const char* const CALL_ID = "late-1";
// The same-LAN probe's wire format: a request is type 1, id (4 bytes), address, port, user id;
// an answer type 2, the id, then 1 for "that user is here".
const char PROBE_REQUEST = 1;
const char PROBE_ANSWER = 2;
const std::size_t PROBE_HEAD = 13;
// The softphone's media: on loopback, but not where the engine takes media for its own host's,
// so the call asks the far engine whether it shares the LAN.
const char* const OFFER = "v=0\r\no=alice 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
                          "m=audio 40000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";

std::string requestOf(const ServiceRoad& road, const std::string& method, const std::string& toTag,
                      const std::string& body = "")
{
    return method + " sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP " + road.phone.hostPort() +
           ";branch=z9hG4bK-inv1;rport\r\nFrom: <sip:alice@example.com>;tag=a1\r\nTo: <sip:bob@example.com>" + toTag +
           "\r\nCall-ID: " + CALL_ID + "\r\nCSeq: 1 " + method + "\r\nContact: <sip:alice@" + road.phone.hostPort() +
           ">\r\n" + (body.empty() ? "" : "Content-Type: application/sdp\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The service is up and alice is registered through the tunnel; empty when she is, else what
// went wrong.
std::string aliceRegistered(ServiceRoad& road)
{
    if (!road.serviceReady)
        return "no service\n" + road.server.log();
    road.proxy->start();
    road.phoneSends(road.registerOf("alice", "", "z9hG4bK-a1"));
    const auto registered = road.finalAtPhone();
    if (registered == nullptr || registered->statusCode() != 200)
        return "no 200 to the REGISTER: " + (registered != nullptr ? registered->encode() : "none") + "\n" +
               road.server.log();
    return {};
}

// Media forced into the tunnel, alice registered, and her INVITE with that body held by the
// engine while the service holds its answer to the connect request. Empty when so.
std::string inviteWaitsForConnect(ServiceRoad& road, const std::string& body)
{
    (void)road.engine.config.setAlwaysTunnelMedia(true);
    std::string failure = aliceRegistered(road);
    if (!failure.empty())
        return failure;
    if (!road.server.command("hold CONNECT_USERS on"))
        return "the service took no hold\n" + road.server.log();
    road.phoneSends(requestOf(road, "INVITE", "", body));
    if (!road.serviceSaid("HELD " + std::to_string(CONNECT_USERS_RESP)))
        return "no connect request held\n" + road.server.log();
    return {};
}

// The phone gives up on its INVITE, which the engine still holds: the CANCEL is answered 200 and
// the INVITE 487, whose ACK ends the call. Empty when that went so, else what went wrong.
std::string phoneCancels(ServiceRoad& road)
{
    road.phoneSends(requestOf(road, "CANCEL", ""));
    std::vector<int> answers;
    for (int i = 0; i < 2; ++i) {
        const auto answer = road.finalAtPhone();
        if (answer == nullptr)
            return "an answer to the CANCEL is missing\n" + road.server.log();
        answers.push_back(answer->statusCode());
    }
    std::sort(answers.begin(), answers.end());
    if (answers != std::vector<int>{200, 487})
        return "the CANCEL and the INVITE were not answered 200 and 487";
    road.phoneSends(requestOf(road, "ACK", ";tag=x"));
    return {};
}

// The service relays SIP of its users to the far softphone; the relay socket of the test
// account's login, as the service printed it.
std::pair<std::string, int> relaySocketOf(const ServiceRoad& road)
{
    const std::vector<std::string> lines = road.server.events("SIP-SOCKET");
    std::istringstream words(lines.empty() ? std::string() : lines.front());
    std::string word;
    std::string hostPort;
    words >> word >> word >> hostPort;
    const std::size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos)
        return {};
    return {hostPort.substr(0, colon), std::stoi(hostPort.substr(colon + 1))};
}

// The next request the far softphone gets that is not an ACK, turning the engine meanwhile.
std::unique_ptr<sipstack::SipMessage> requestAt(UdpSipPeer& far, ServiceRoad& road, const std::string& method)
{
    for (int skipped = 0; skipped < 5; ++skipped) {
        std::unique_ptr<sipstack::SipMessage> message = far.receive(road.engine.reactor, 5.0);
        if (message == nullptr || (message->isRequest() && message->methodName() == method))
            return message;
    }
    return nullptr;
}

// The call has ended: the users are disconnected (the engine has the answer, which its request
// waits for) and the registration holds no such call. The log must hold TUNNEL lines at INFO.
bool callGone(ServiceRoad& road, const testsupport::TraceCapture& log)
{
    const bool disconnected = testsupport::runUntil(
        road.engine.reactor, [&] { return log.contains("receive DISCONNECT_USERS_RESP"); }, 10.0);
    UdpRegistration* alice = road.proxy->getRegistrations().get("alice@example.com");
    return disconnected && alice != nullptr && alice->getCall(CALL_ID, false) == nullptr;
}

// The phone gives up while the tunnel server still holds its answer to the connect request: the
// call ends, the users are disconnected, and the connect answer let go afterwards finds nobody.
TEST(TunneledCallPeer, AConnectAnswerAfterTheCallEndedIsDropped)
{
    testsupport::TraceCapture log("TUNNEL", "INFO");
    ServiceRoad road;
    ASSERT_EQ(inviteWaitsForConnect(road, ""), "");
    ASSERT_EQ(phoneCancels(road), "");
    ASSERT_TRUE(callGone(road, log)) << road.server.log();
    EXPECT_TRUE(road.server.sentFrames(CONNECT_USERS_RESP).empty());

    ASSERT_TRUE(road.server.command("hold CONNECT_USERS off"));
    EXPECT_TRUE(testsupport::runUntil(
        road.engine.reactor, [&] { return log.contains("Response received, but have no receiver for msg-no"); }, 5.0))
        << road.server.log();
    EXPECT_EQ(road.server.sentFrames(CONNECT_USERS_RESP).size(), 1u);
    EXPECT_TRUE(callGone(road, log));
}

// The far engine's same-LAN answer, played by the test, comes after the phone gave up: the call
// withdrew its probe when it ended, so the answer is logged and changes nothing. The media leg is
// granted only at the end, so the INVITE stays held whether the probe is answered in time or not.
TEST(TunneledCallPeer, ASameLanAnswerAfterTheCallEndedIsDropped)
{
    testsupport::TraceCapture log("TUNNEL,MEDIA-CTRL", "INFO");
    ServiceRoad road;
    // Signalling through the tunnel, media left to each call.
    (void)road.engine.config.setAlwaysTunnelMedia(false);
    ASSERT_TRUE(road.engine.config.setSignalingMode("tunneled"));
    // Ports of the test's own: the default range is shared with every engine on the machine.
    const testsupport::PortBlock media(testsupport::PortBlock::MAX_SIZE);
    road.engine.ports = std::make_unique<UdpPortManager>(media.first(), media.size());
    ASSERT_EQ(aliceRegistered(road), "");
    UdpSipPeer farEngine;
    ASSERT_TRUE(road.server.command("connect-answer 127.0.0.1 " + std::to_string(farEngine.port()) + " false"));
    ASSERT_TRUE(road.server.command("hold RESERVE_LEG on"));

    road.phoneSends(requestOf(road, "INVITE", "", OFFER));
    const std::string probe = farEngine.receiveRaw(road.engine.reactor, 10.0);
    ASSERT_GT(probe.size(), PROBE_HEAD) << road.server.log();
    ASSERT_EQ(probe[0], PROBE_REQUEST);
    EXPECT_EQ(probe.substr(PROBE_HEAD), "bob@example.com");
    ASSERT_EQ(phoneCancels(road), "");
    ASSERT_TRUE(callGone(road, log)) << road.server.log();

    const std::string yes = std::string(1, PROBE_ANSWER) + probe.substr(1, 4) + std::string(1, '\x01');
    farEngine.sendTo(LanUtil::getLocalUdpPort(), yes);
    EXPECT_TRUE(testsupport::runUntil(
        road.engine.reactor, [&] { return log.contains("Received OK, we are on same LAN"); }, 5.0));
    testsupport::runFor(road.engine.reactor, 0.1);
    EXPECT_TRUE(callGone(road, log));
    // The INVITE never went on to the service.
    for (const auto& frame : road.server.controlFrames(SIP_REQUEST))
        EXPECT_EQ(frame.payload.find("INVITE sip:"), std::string::npos);

    // The media leg granted now is given back by the session the call closed, which then ends.
    ASSERT_TRUE(road.server.command("hold RESERVE_LEG off"));
    EXPECT_TRUE(testsupport::runUntil(
        road.engine.reactor, [&] { return !road.server.controlFrames(RELEASE_LEG).empty(); }, 5.0))
        << road.server.log();
    EXPECT_TRUE(testsupport::runUntil(
        road.engine.reactor, [&] { return log.contains("Terminating audio"); }, 5.0));
}

// Without UDP ports for its relays the call's tunnelled session fails as it starts: the phone's
// INVITE is refused 503 with a Retry-After at once (ports come back as calls end), before the
// users are connected, and never reaches the service; the session, which ends itself, is no
// longer the call's to touch when the call ends.
TEST(TunneledCallPeer, MediaWithoutPortsRefusesTheInviteWith503)
{
    testsupport::TraceCapture log("TUNNEL,SIP", "INFO");
    ServiceRoad road;
    ASSERT_EQ(inviteWaitsForConnect(road, OFFER), "");
    const auto refused = road.finalAtPhone();
    ASSERT_NE(refused, nullptr) << road.server.log();
    EXPECT_EQ(refused->statusCode(), 503);
    EXPECT_TRUE(refused->hasHeader("Retry-After"));
    road.phoneSends(requestOf(road, "ACK", ";tag=" + refused->to().param("tag")));
    EXPECT_TRUE(callGone(road, log)) << road.server.log();
    for (const auto& frame : road.server.controlFrames(SIP_REQUEST))
        EXPECT_EQ(frame.payload.find("INVITE sip:"), std::string::npos);
}

// The engine's own re-INVITE, which ICE makes once the call is answered, gets no answer through
// the tunnel: on a shortened tunnel clock its transaction hears its own 408, the call goes back
// to Active, and neither the 408 nor anything else reaches the phone.
TEST(TunneledCallPeer, TheEnginesOwnReInviteWithoutAnswerEndsIn408AndTheCallGoesOn)
{
    testsupport::TraceCapture log("SIP", "INFO");
    ServiceRoad road;
    (void)road.engine.config.setAlwaysTunnelMedia(true);
    // Ports of the test's own: the default range is shared with every engine on the machine.
    const testsupport::PortBlock media(testsupport::PortBlock::MAX_SIZE);
    road.engine.ports = std::make_unique<UdpPortManager>(media.first(), media.size());
    ASSERT_EQ(aliceRegistered(road), "");
    UdpSipPeer far;
    ASSERT_TRUE(road.server.command("sip relay 127.0.0.1 " + std::to_string(far.port())));
    const auto [relayHost, relayPort] = relaySocketOf(road);
    ASSERT_GT(relayPort, 0) << road.server.log();
    road.proxy->setTransactionTimeouts(5.0, 0.3);

    road.phoneSends(requestOf(road, "INVITE", "", OFFER));
    const std::unique_ptr<sipstack::SipMessage> invite = requestAt(far, road, "INVITE");
    ASSERT_NE(invite, nullptr) << road.server.log();
    std::unique_ptr<sipstack::SipMessage> ok = sipstack::Helper::makeResponse(*invite, 200);
    ok->setContacts({sipstack::NameAddr(std::string_view("<sip:bob@" + far.hostPort() + ">"))});
    far.sendTo(relayPort, ok->encode(), relayHost);
    const auto accepted = road.finalAtPhone();
    ASSERT_NE(accepted, nullptr);
    ASSERT_EQ(accepted->statusCode(), 200);
    road.phoneSends(requestOf(road, "ACK", ";tag=" + accepted->to().param("tag")));
    Call* call = road.proxy->getRegistrations().get("alice@example.com")->getCall(CALL_ID, false);
    ASSERT_NE(call, nullptr);
    ASSERT_TRUE(testsupport::runUntil(road.engine.reactor, [&] { return call->getState() == CallState::Active; }))
        << call->getState()->getName();

    // What the answered state does when ICE asks for the re-INVITE.
    call->setState(CallState::OwnReinviting);
    call->sendReInvite();
    const std::unique_ptr<sipstack::SipMessage> reinvite = requestAt(far, road, "INVITE");
    ASSERT_NE(reinvite, nullptr);
    EXPECT_GT(reinvite->cseqSequence(), invite->cseqSequence());
    EXPECT_TRUE(testsupport::runUntil(road.engine.reactor, [&] { return call->getState() == CallState::Active; }))
        << call->getState()->getName();
    EXPECT_TRUE(log.contains("No final answer through the tunnel, answering 408"));
    EXPECT_TRUE(log.contains("Got response to my own re-invite! SIP/2.0 408"));
    EXPECT_EQ(road.phone.receive(road.engine.reactor, 0.3), nullptr);

    // The phone hangs up, so that the call's media leg is given back before the road goes.
    std::string bye = requestOf(road, "BYE", ";tag=" + accepted->to().param("tag"));
    bye.replace(bye.find("z9hG4bK-inv1"), 12, "z9hG4bK-bye1");
    bye.replace(bye.find("CSeq: 1"), 7, "CSeq: 2");
    road.phoneSends(bye);
    const std::unique_ptr<sipstack::SipMessage> farBye = requestAt(far, road, "BYE");
    ASSERT_NE(farBye, nullptr) << road.server.log();
    far.sendTo(relayPort, sipstack::Helper::makeResponse(*farBye, 200)->encode(), relayHost);
    EXPECT_TRUE(testsupport::runUntil(
        road.engine.reactor, [&] { return !road.server.controlFrames(RELEASE_LEG).empty(); }, 5.0))
        << road.server.log();
    EXPECT_TRUE(testsupport::runUntil(road.engine.reactor, [&] {
        return road.proxy->getRegistrations().get("alice@example.com")->getCall(CALL_ID, false) == nullptr;
    }));
    testsupport::runFor(road.engine.reactor, 0.3);
}

} // namespace tunnelledcallpeer
