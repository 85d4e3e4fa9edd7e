// Which new requests go into a congested control tunnel: the marks alone, then the proxy on a
// road with a fake tunnel that says how full it is. A stranger here is the phone before it
// registered; registered, its own flow carries its requests.

#include "sip/TunnelAdmission.h"

#include "sip/ProxyRoad.h"
#include "sip/RegistrationTable.h"
#include "sip/RequestMap.h"
#include "sip/TunnelledRoad.h"
#include "sip/UdpRegistration.h"
#include "sipstack/Helper.h"
#include "sipstack/SipMessage.h"
#include "support/TraceCapture.h"
#include "tunnel/base/MessageClient.h"

#include <gtest/gtest.h>

namespace admissiontest {

using Sender = TunnelAdmission::Sender;
constexpr std::size_t LIMIT = MessageClient::MAX_BACKLOG;

// The phone's flow becomes a registered softphone's.
void registerPhone(siptest::ProxyRoad& road)
{
    UdpRegistration* alice = road.proxy->getRegistrations().create(
        "alice@example.com", sipstack::NameAddr("sip:alice@" + road.phone.hostPort()), 60, false, false);
    alice->setFlow(SenderFlow{"127.0.0.1", road.phone.port()});
}

// The final answer the phone gets to the request of the Call-ID, or 0 when the request went into
// the tunnel instead.
int outcome(siptest::TunnelledRoad& tunnelled, std::size_t sentBefore, const std::string& callId)
{
    int status = -1;
    const bool settled = testsupport::runUntil(tunnelled.road.engine.reactor, [&] {
        if (tunnelled.tunnel.sent.size() > sentBefore) {
            status = 0;
            return true;
        }
        const auto answer = tunnelled.road.phone.receive(tunnelled.road.engine.reactor, 0.01);
        if (answer != nullptr && answer->callId() == callId && answer->statusCode() >= 200)
            status = answer->statusCode();
        return status > 0;
    });
    EXPECT_TRUE(settled) << callId;
    return status;
}

} // namespace admissiontest

using admissiontest::LIMIT;
using admissiontest::Sender;

TEST(TunnelAdmission, StrangersStopAtAQuarterSoftphonesAtHalfAndDialogsGoOn)
{
    struct Case {
        Sender sender;
        std::size_t bytes;
        std::size_t limit;
        bool admitted;
    };
    const Case cases[] = {
        {Sender::STRANGER, LIMIT / 4 - 1, LIMIT, true},
        {Sender::STRANGER, LIMIT / 4, LIMIT, false},
        {Sender::SOFTPHONE, LIMIT / 4, LIMIT, true},
        {Sender::SOFTPHONE, LIMIT / 2 - 1, LIMIT, true},
        {Sender::SOFTPHONE, LIMIT / 2, LIMIT, false},
        {Sender::DIALOG, LIMIT, LIMIT, true},
        {Sender::STRANGER, LIMIT, 0, true}, // a tunnel that keeps nothing of its own has no marks
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(TunnelAdmission::nameOf(c.sender)) + " at " + std::to_string(c.bytes));
        EXPECT_EQ(TunnelAdmission::admits(c.sender, {c.bytes, c.limit}), c.admitted);
    }
}

// Past the strangers' mark the phone's MESSAGE is refused statelessly with a Retry-After and
// nothing of it is kept; registered, the same phone gets on up to its own mark, and inside a
// dialog further still.
TEST(TunnelAdmission, OnACongestedTunnelStrangersAreRefusedFirst)
{
    testsupport::TraceCapture log("SIP", "WARNING");
    siptest::TunnelledRoad tunnelled;
    siptest::ProxyRoad& road = tunnelled.road;
    siptest::FakeControlTunnel& tunnel = tunnelled.tunnel;
    tunnel.backlog = {LIMIT / 4, LIMIT};
    road.phoneSends(road.request("MESSAGE", {}, "z9hG4bK-s1", "s1"));
    const auto refused = tunnelled.finalAtPhone();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->statusCode(), 503);
    EXPECT_TRUE(refused->hasHeader("Retry-After"));
    EXPECT_TRUE(tunnel.sent.empty());
    EXPECT_TRUE(road.proxy->getRequestMap().isEmpty());
    EXPECT_TRUE(log.contains("Admission: tunnel congested (65536 of 262144 bytes kept), rejecting strangers'"))
        << ::testing::PrintToString(log.lines());

    admissiontest::registerPhone(road);
    struct Case {
        const char* name;
        std::size_t bytes;
        std::string extra; // a To tag makes it a dialog's
        int answer;        // 0: it went into the tunnel
    };
    const Case cases[] = {
        {"a softphone's below its mark", LIMIT / 2 - 1, "", 0},
        {"a softphone's at its mark", LIMIT / 2, "", 503},
        {"a dialog's past the softphones' mark", LIMIT * 3 / 4, "tag", 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tunnel.backlog.bytes = c.bytes;
        const std::string id = "p" + std::to_string(++n);
        std::string text = road.request("MESSAGE", {}, "z9hG4bK-" + id, id);
        if (!c.extra.empty())
            text.replace(text.find("To: <sip:bob@example.com>"), 25, "To: <sip:bob@example.com>;tag=b1");
        const std::size_t before = tunnel.sent.size();
        road.phoneSends(text);
        EXPECT_EQ(admissiontest::outcome(tunnelled, before, id), c.answer);
    }
}

// Strangers together hold at most their share of the requests waiting in the tunnel (one in 64
// of the open-transaction cap); a registered softphone's request is not counted among them, and
// an answer gives the share back.
TEST(TunnelAdmission, StrangersTogetherHoldTheirShareOfTheTunnelsRequests)
{
    siptest::TunnelledRoad tunnelled;
    siptest::ProxyRoad& road = tunnelled.road;
    road.proxy->setRequestCaps(128, 1); // a share of 2
    for (const char* id : {"s1", "s2"}) {
        const std::size_t before = tunnelled.tunnel.sent.size();
        road.phoneSends(road.request("MESSAGE", {}, std::string("z9hG4bK-") + id, id));
        EXPECT_EQ(admissiontest::outcome(tunnelled, before, id), 0);
    }
    road.phoneSends(road.request("MESSAGE", {}, "z9hG4bK-s3", "s3"));
    EXPECT_EQ(admissiontest::outcome(tunnelled, 2, "s3"), 503);
    // A phone's first REGISTER comes from a stranger's flow too, yet strangers' other requests
    // held open do not keep it out: REGISTERs have a share of their own.
    road.phoneSends(
        road.request("REGISTER", "Contact: <sip:alice@" + road.phone.hostPort() + ">\r\n", "z9hG4bK-r1", "r1"));
    EXPECT_EQ(admissiontest::outcome(tunnelled, 2, "r1"), 0);

    admissiontest::registerPhone(road);
    road.phoneSends(road.request("MESSAGE", {}, "z9hG4bK-p1", "p1"));
    EXPECT_EQ(admissiontest::outcome(tunnelled, 3, "p1"), 0);
    delete road.proxy->getRegistrations().remove("alice@example.com");

    road.proxy->receiveSip(sipstack::Helper::makeResponse(*tunnelled.sentThroughTunnel(1), 200)->encode());
    ASSERT_NE(tunnelled.finalAtPhone(), nullptr);
    road.phoneSends(road.request("MESSAGE", {}, "z9hG4bK-s4", "s4"));
    EXPECT_EQ(admissiontest::outcome(tunnelled, 4, "s4"), 0);
}

// A request the tunnel does not take (its backlog has no room for it) fails its own transaction
// at once with 503, as a transport error does, instead of waiting for an answer that cannot come;
// nothing of it stays.
TEST(TunnelAdmission, ARequestTheTunnelDoesNotTakeIsAnswered503AtOnce)
{
    siptest::TunnelledRoad tunnelled;
    siptest::ProxyRoad& road = tunnelled.road;
    road.proxy->setTransactionTimeouts(5.0, 30.0);
    tunnelled.tunnel.backlog = {0, 200}; // below every mark, too small for the request
    road.phoneSends(road.request("MESSAGE", {}, "z9hG4bK-u1", "u1"));
    const auto answer = tunnelled.finalAtPhone();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 503);
    EXPECT_EQ(answer->callId(), "u1");
    EXPECT_EQ(tunnelled.tunnel.refusedSends, 1);
    EXPECT_TRUE(road.proxy->getRequestMap().isEmpty()) << road.proxy->getRequestMap().toString();

    // Once there is room again, requests go.
    tunnelled.tunnel.backlog = {};
    road.phoneSends(road.request("MESSAGE", {}, "z9hG4bK-u2", "u2"));
    EXPECT_EQ(admissiontest::outcome(tunnelled, 0, "u2"), 0);
}
