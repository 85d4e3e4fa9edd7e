// The stack's client transactions towards sipp as a server and towards peers that do not
// answer: 2xx retransmissions handed up, the ACK of a failure sent by the stack, CANCEL sent by
// the user, and the stack's own 408 and 503.

#include "sipstack/peer/SilentUdpPeer.h"
#include "sipstack/peer/StackPeerFixture.h"

namespace sippeer {
namespace {

class StackClientTest : public StackPeerFixture {
protected:
    // The user's INVITE to the server, kept for the requests that follow it.
    const sipstack::SipMessage& invite(const SippProcess& server, SippTransport transport)
    {
        sent = requestTo(sipstack::INVITE, server, transport);
        EXPECT_TRUE(user.send(std::make_unique<sipstack::SipMessage>(*sent)));
        return *sent;
    }

    std::unique_ptr<sipstack::SipMessage> sent;
};

// A server that repeats its 200 until the ACK comes: every copy reaches the user, which then
// acknowledges it and ends the call.
TEST_F(StackClientTest, RetransmittedTwoHundredsReachTheUser)
{
    SippProcess server(sippServer("uas-invite-2xx-repeat.xml"));
    ASSERT_TRUE(server.start()) << server.error();
    invite(server, SippTransport::Udp);

    ASSERT_TRUE(user.waitForResponses(200, "INVITE", 3, 3s));
    const std::vector<Received> answers = user.responses(200, "INVITE");
    for (const Received& answer : answers)
        EXPECT_EQ(answer.message.to().param("tag"), answers[0].message.to().param("tag"));
    ASSERT_TRUE(user.send(dialogRequest(sipstack::ACK, *sent, answers[0].message, sent->cseqSequence())));
    ASSERT_TRUE(user.send(dialogRequest(sipstack::BYE, *sent, answers[0].message, sent->cseqSequence() + 1)));
    EXPECT_TRUE(user.waitForResponses(200, "BYE", 1, 3s));

    const SippProcess::Outcome outcome = server.finish();
    EXPECT_TRUE(outcome.allSucceeded()) << outcomeText(outcome, server);
    EXPECT_EQ(outcome.successful, 1);
}

class StackClientTransportTest : public StackClientTest, public testing::WithParamInterface<SippTransport> {};

// The stack acknowledges a failure answer to an INVITE itself; the user gets the answer once and
// sends nothing.
TEST_P(StackClientTransportTest, FailureToInviteIsAcknowledgedByTheStack)
{
    SippProcess server(sippServer("uas-invite-486.xml", GetParam()));
    ASSERT_TRUE(server.start()) << server.error();
    invite(server, GetParam());

    ASSERT_TRUE(user.waitForResponses(486, "INVITE", 1, 3s));
    // sipp ends its call only on the stack's ACK; every 486 it sent is with the stack by then.
    const SippProcess::Outcome outcome = server.finish();
    EXPECT_TRUE(outcome.allSucceeded()) << outcomeText(outcome, server);
    EXPECT_EQ(outcome.successful, 1);
    ASSERT_TRUE(stackTookEverythingSentBefore());
    EXPECT_EQ(user.responses(486, "INVITE").size(), 1u);
    // sipp repeats its 486 only when the ACK is slow (a loaded machine), and each copy that
    // arrives in time is acknowledged once.
    const long acks = occurrences(server.messages(), "ACK sip:");
    EXPECT_GE(acks, 1) << server.messages();
    EXPECT_LE(acks, 1 + std::max(0L, outcome.retransmissions)) << server.messages();
}

// The user's CANCEL is a client transaction of its own: its 200 and the INVITE's 487 both reach
// the user, and the stack acknowledges the 487.
TEST_P(StackClientTransportTest, CancelOfTheUserEndsItsInvite)
{
    SippProcess server(sippServer("uas-invite-cancel.xml", GetParam()));
    ASSERT_TRUE(server.start()) << server.error();
    const sipstack::SipMessage& sentInvite = invite(server, GetParam());

    ASSERT_TRUE(user.waitForResponses(180, "INVITE", 1, 3s));
    ASSERT_TRUE(user.send(sipstack::Helper::makeCancel(sentInvite)));
    EXPECT_TRUE(user.waitForResponses(200, "CANCEL", 1, 3s));
    EXPECT_TRUE(user.waitForResponses(487, "INVITE", 1, 3s));

    const SippProcess::Outcome outcome = server.finish();
    EXPECT_TRUE(outcome.allSucceeded()) << outcomeText(outcome, server);
    EXPECT_EQ(outcome.successful, 1);
}

INSTANTIATE_TEST_SUITE_P(Transports, StackClientTransportTest, testing::Values(SippTransport::Udp, SippTransport::Tcp),
                         [](const testing::TestParamInfo<SippTransport>& info) { return transportName(info.param); });

// An INVITE and an OPTIONS nobody answers over UDP: retransmitted by timers A and E (doubling
// from 500 ms, the non-INVITE's capped at 4 s), then ended by timers B and F after 32 s with a
// 408 of the stack's own. Both in one test: the wait is the real 32 s.
TEST_F(StackClientTest, UnansweredRequestsEndWith408AfterTheirRetransmissions)
{
    SilentUdpPeer silent;
    ASSERT_GT(silent.port(), 0);
    const auto sentAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(user.send(newRequest(sipstack::INVITE, peerUri(silent.port()), stack->port())));
    ASSERT_TRUE(user.send(newRequest(sipstack::OPTIONS, peerUri(silent.port()), stack->port())));

    ASSERT_TRUE(user.waitForResponses(408, "INVITE", 1, 40s));
    ASSERT_TRUE(user.waitForResponses(408, "OPTIONS", 1, 5s));
    for (const char* method : {"INVITE", "OPTIONS"}) {
        const auto after = user.responses(408, method).at(0).at - sentAt;
        EXPECT_GE(after, 31s) << method;
        EXPECT_LE(after, 35s) << method;
    }

    const std::vector<long> expectedInvite{0, 500, 1500, 3500, 7500, 15500, 31500};
    const std::vector<long> expectedOptions{0, 500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500};
    for (const auto& [method, expected] : {std::pair{"INVITE", expectedInvite}, {"OPTIONS", expectedOptions}}) {
        const std::vector<long> times = silent.arrivals(method);
        ASSERT_EQ(times.size(), expected.size()) << method;
        for (size_t i = 0; i < times.size(); ++i)
            EXPECT_NEAR(times[i], expected[i], 150) << method << " copy " << i;
    }
}

struct RefusedCase {
    const char* name;
    sipstack::MethodTypes method;
    // Through sendTo, the Request-URI naming a host nobody answers for.
    bool sentTo;
};

// Test listings show a row by its name, not its bytes.
void PrintTo(const RefusedCase& row, std::ostream* os)
{
    *os << row.name;
}

class StackRefusedTest : public StackClientTest, public testing::WithParamInterface<RefusedCase> {};

// A TCP peer that refuses the connection: the transaction ends at once with the stack's 503.
TEST_P(StackRefusedTest, RefusedTcpConnectionEndsWith503)
{
    const int closedPort = netpeer::freeLoopbackPort(false);
    ASSERT_GT(closedPort, 0);
    const RefusedCase& row = GetParam();
    const sipstack::Uri refusing = peerUri(closedPort, true);
    const sipstack::Uri target = row.sentTo ? sipstack::Uri("sip:service@192.0.2.1;transport=tcp") : refusing;
    std::unique_ptr<sipstack::SipMessage> request = newRequest(row.method, target, stack->port());
    const std::string methodName = request->methodName();
    ASSERT_TRUE(row.sentTo ? user.sendTo(std::move(request), refusing) : user.send(std::move(request)));

    ASSERT_TRUE(user.waitForResponses(503, methodName, 1, 3s));
    EXPECT_EQ(user.received().size(), 1u);
}

const RefusedCase refusedCases[] = {
    {"Invite", sipstack::INVITE, false},
    {"Options", sipstack::OPTIONS, false},
    {"OptionsSentTo", sipstack::OPTIONS, true},
};

INSTANTIATE_TEST_SUITE_P(Refused, StackRefusedTest, testing::ValuesIn(refusedCases),
                         [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

} // namespace
} // namespace sippeer
