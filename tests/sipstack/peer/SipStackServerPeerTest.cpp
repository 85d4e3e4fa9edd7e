// The stack answering sipp as a client: what its server transactions absorb and what they hand
// up to the user, the 100 Trying of its own, the ACKs, CANCEL, the Via's received and rport,
// stray answers, and TCP framing from a raw client.

#include "sipstack/peer/RawTcpSipClient.h"
#include "sipstack/peer/StackPeerFixture.h"

#include "support/LineEnds.h"

#include <set>

namespace sippeer {
namespace {

std::set<std::string> callIds(const std::vector<Received>& messages)
{
    std::set<std::string> ids;
    for (const Received& one : messages)
        ids.insert(one.message.callId());
    return ids;
}

long answersWith(const ScriptedTransactionUser& user, int code)
{
    const std::vector<sipstack::SipMessage> sent = user.answersSent();
    return std::count_if(sent.begin(), sent.end(),
                         [code](const sipstack::SipMessage& one) { return one.statusCode() == code; });
}

struct LossCase {
    const char* name;
    const char* scenario;
    const char* method;
    int code;
};

// Test listings show a row by its name, not its bytes.
void PrintTo(const LossCase& row, std::ostream* os)
{
    *os << row.name;
}

class StackUnderLossTest : public StackPeerFixture, public testing::WithParamInterface<LossCase> {};

// sipp drops an eighth of what it sends and receives: its retransmitted requests are answered
// again by the server transactions, and the user sees each request once and answers it once.
TEST_P(StackUnderLossTest, RetransmissionsAreAbsorbedByTheServerTransactions)
{
    // Enough calls that some request or answer is lost: with forty, a run loses nothing once in
    // 28000 (the OPTIONS row's 80 messages). A call fails only when every transmission of its
    // request within the time limit is lost: an INVITE's seven in 40 s once in 70000 runs (with
    // a fifth lost and six sent in 20 s it was once in 500).
    constexpr int calls = 40;
    const LossCase& row = GetParam();
    user.script(row.method, Answer{{row.code}});
    SippProcess::Options options = sippClient(row.scenario);
    options.calls = calls;
    options.lostPercent = 12;
    options.extraArguments = {"-T2", "1000"};
    // Long enough to acknowledge again a failure answer the stack repeats.
    options.lingerMs = 2000;
    options.timeLimit = 40s;
    SippProcess client(options);
    const SippProcess::Outcome outcome = client.run();

    EXPECT_TRUE(outcome.allSucceeded()) << outcomeText(outcome, client);
    EXPECT_EQ(outcome.successful, calls);
    EXPECT_GT(outcome.retransmissions, 0);
    const std::vector<Received> requests = user.requests(row.method);
    EXPECT_EQ(requests.size(), size_t{calls});
    EXPECT_EQ(callIds(requests).size(), size_t{calls});
    EXPECT_EQ(answersWith(user, row.code), calls);
}

const LossCase lossCases[] = {
    {"Options", "uac-options.xml", "OPTIONS", 200},
    {"InviteBusy", "uac-invite-486.xml", "INVITE", 486},
};

INSTANTIATE_TEST_SUITE_P(Lost, StackUnderLossTest, testing::ValuesIn(lossCases),
                         [](const testing::TestParamInfo<LossCase>& info) { return info.param.name; });

struct TryingCase {
    const char* name;
    SippTransport transport;
    std::chrono::milliseconds answerDelay;
    long tryingExpected;
};
void PrintTo(const TryingCase& row, std::ostream* os)
{
    *os << row.name;
}

class StackTryingTest : public StackPeerFixture, public testing::WithParamInterface<TryingCase> {};

// An INVITE the user leaves unanswered for more than 200 ms gets the stack's own 100 Trying;
// one answered at once gets none.
TEST_P(StackTryingTest, SlowInviteGetsTheStacksOwnTrying)
{
    const TryingCase& row = GetParam();
    user.script("INVITE", Answer{{180, 200}, row.answerDelay});
    SippProcess client(sippClient("uac-invite.xml", row.transport));
    const SippProcess::Outcome outcome = client.run();

    EXPECT_TRUE(outcome.allSucceeded()) << outcomeText(outcome, client);
    EXPECT_EQ(occurrences(client.messages(), "SIP/2.0 100 "), row.tryingExpected) << client.messages();
    EXPECT_EQ(answersWith(user, 100), 0);
}

const TryingCase tryingCases[] = {
    {"AnsweredAtOnceUdp", SippTransport::Udp, 0ms, 0},
    {"AnsweredLateUdp", SippTransport::Udp, 500ms, 1},
    {"AnsweredLateTcp", SippTransport::Tcp, 500ms, 1},
};

INSTANTIATE_TEST_SUITE_P(Trying, StackTryingTest, testing::ValuesIn(tryingCases),
                         [](const testing::TestParamInfo<TryingCase>& info) { return info.param.name; });

struct AckCase {
    const char* name;
    const char* scenario;
    std::vector<int> codes;
    SippTransport transport;
    bool absorbed;
    // The BYE's 200 is one of them.
    long finalsAtPeer;
};
void PrintTo(const AckCase& row, std::ostream* os)
{
    *os << row.name;
}

class StackAckTest : public StackPeerFixture, public testing::WithParamInterface<AckCase> {};

// The ACK of a 2xx is a request of its own for the user; the ACK of a failure ends the server
// transaction, which stops repeating its answer, and still reaches the user, marked.
TEST_P(StackAckTest, AckReachesTheUserOnceMarkedWhenAbsorbed)
{
    const AckCase& row = GetParam();
    user.script("INVITE", Answer{row.codes});
    SippProcess client(sippClient(row.scenario, row.transport));
    const SippProcess::Outcome outcome = client.run();
    EXPECT_TRUE(outcome.allSucceeded()) << outcomeText(outcome, client);

    ASSERT_TRUE(user.waitForRequests("ACK", 1, 2s));
    // sipp has ended: all it sent, a second copy of the ACK included, is with the stack.
    ASSERT_TRUE(stackTookEverythingSentBefore());
    const std::vector<Received> acks = user.requests("ACK");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].absorbedAck, row.absorbed);
    EXPECT_EQ(acks[0].message.callId(), user.requests("INVITE").at(0).message.callId());
    const std::string finalLine = "SIP/2.0 " + std::to_string(row.codes.back()) + " ";
    EXPECT_EQ(occurrences(client.messages(), finalLine), row.finalsAtPeer) << client.messages();
}

const AckCase ackCases[] = {
    {"Of2xxUdp", "uac-invite.xml", {180, 200}, SippTransport::Udp, false, 2},
    {"Of2xxTcp", "uac-invite.xml", {180, 200}, SippTransport::Tcp, false, 2},
    {"OfFailureUdp", "uac-invite-486.xml", {486}, SippTransport::Udp, true, 1},
    {"OfFailureTcp", "uac-invite-486.xml", {486}, SippTransport::Tcp, true, 1},
};

INSTANTIATE_TEST_SUITE_P(Ack, StackAckTest, testing::ValuesIn(ackCases),
                         [](const testing::TestParamInfo<AckCase>& info) { return info.param.name; });

class StackCancelTest : public StackPeerFixture, public testing::WithParamInterface<SippTransport> {};

// CANCEL reaches the user as a transaction of its own, which the stack does not answer: the user
// answers it 200 and its INVITE 487, whose ACK the INVITE's transaction absorbs.
TEST_P(StackCancelTest, CancelIsHandedUpAndAnsweredByTheUserAlone)
{
    user.script("INVITE", Answer{{180}});
    SippProcess client(sippClient("uac-invite-cancel.xml", GetParam()));
    const SippProcess::Outcome outcome = client.run();
    EXPECT_TRUE(outcome.allSucceeded()) << outcomeText(outcome, client);

    EXPECT_EQ(user.requests("CANCEL").size(), 1u);
    EXPECT_EQ(answersWith(user, 487), 1);
    EXPECT_EQ(occurrences(client.messages(), "SIP/2.0 200 "), 1) << client.messages();
    ASSERT_TRUE(user.waitForRequests("ACK", 1, 2s));
    EXPECT_TRUE(user.requests("ACK").at(0).absorbedAck);
}

INSTANTIATE_TEST_SUITE_P(Cancel, StackCancelTest, testing::Values(SippTransport::Udp, SippTransport::Tcp),
                         [](const testing::TestParamInfo<SippTransport>& info) { return transportName(info.param); });

struct ViaCase {
    const char* name;
    const char* sentByHost;
    const char* params;
    // Empty: the Via carries no received.
    const char* received;
    bool rportFilled;
};
void PrintTo(const ViaCase& row, std::ostream* os)
{
    *os << row.name;
}

class StackViaTest : public StackPeerFixture, public testing::WithParamInterface<ViaCase> {};

// The top Via of a request tells where it came from: received when the sender's address is not
// its sent-by host or rport asks for it, rport filled with the sender's port when asked for; a
// received the sender wrote itself is not believed. The answer reaches sipp in every case.
TEST_P(StackViaTest, SourceIsNotedInTheTopVia)
{
    const ViaCase& row = GetParam();
    SippProcess::Options options = sippClient("uac-options-via.xml");
    options.extraArguments = {"-key", "via_host", row.sentByHost, "-key", "via_params", row.params};
    SippProcess client(options);
    const SippProcess::Outcome outcome = client.run();
    EXPECT_TRUE(outcome.allSucceeded()) << outcomeText(outcome, client);

    const std::vector<Received> requests = user.requests("OPTIONS");
    ASSERT_EQ(requests.size(), 1u);
    const sipstack::Via via = requests[0].message.topVia();
    EXPECT_EQ(via.sentHost(), row.sentByHost);
    EXPECT_EQ(via.param("received"), row.received) << via;
    EXPECT_EQ(via.hasParam("received"), *row.received != '\0') << via;
    EXPECT_EQ(via.param("rport"), row.rportFilled ? std::to_string(client.port()) : std::string()) << via;
}

const ViaCase viaCases[] = {
    {"SentByTheSender", "127.0.0.1", "", "", false},
    {"SentByTheSenderAskingRport", "127.0.0.1", ";rport", "127.0.0.1", true},
    {"SentByAnotherHost", "192.0.2.1", "", "127.0.0.1", false},
    {"SentByAnotherHostAskingRport", "192.0.2.1", ";rport", "127.0.0.1", true},
    {"ReceivedWrittenBySender", "127.0.0.1", ";received=10.9.9.9", "", false},
};

INSTANTIATE_TEST_SUITE_P(Via, StackViaTest, testing::ValuesIn(viaCases),
                         [](const testing::TestParamInfo<ViaCase>& info) { return info.param.name; });

class StackStrayResponseTest : public StackPeerFixture, public testing::WithParamInterface<SippTransport> {};

TEST_P(StackStrayResponseTest, ResponseWithoutTransactionReachesTheUser)
{
    SippProcess client(sippClient("uac-stray-response.xml", GetParam()));
    const SippProcess::Outcome outcome = client.run();
    EXPECT_TRUE(outcome.allSucceeded()) << outcomeText(outcome, client);

    ASSERT_TRUE(user.waitForResponses(200, "OPTIONS", 1, 2s));
    EXPECT_EQ(user.responses(200, "OPTIONS").at(0).message.topVia().branch().rfind("z9hG4bK-stray-", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(Stray, StackStrayResponseTest, testing::Values(SippTransport::Udp, SippTransport::Tcp),
                         [](const testing::TestParamInfo<SippTransport>& info) { return transportName(info.param); });

class StackRawTcpTest : public StackPeerFixture {
protected:
    // A request from the raw client, with a Call-ID naming its number. Its Via names a port of
    // its own, not the connection's, as a client listening on one writes it.
    std::string rawRequest(const std::string& method, int number, const std::string& body = {},
                           const std::string& viaParams = ";rport") const
    {
        const std::string target = "sip:service@127.0.0.1:" + std::to_string(stack->port());
        const std::string n = std::to_string(number);
        return testsupport::crlf(method + " " + target +
                                 " SIP/2.0\nVia: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bK-frame-" + n + viaParams +
                                 "\nMax-Forwards: 70\nFrom: <sip:raw@127.0.0.1>;tag=f" + n + "\nTo: <" + target +
                                 ">\nCall-ID: frame-" + n + "\nCSeq: 1 " + method + "\n" +
                                 (body.empty() ? "" : "Content-Type: text/plain\n") +
                                 "Content-Length: " + std::to_string(body.size()) + "\n\n") +
               body;
    }
};

// Several requests in one segment and one request cut over many segments are each read whole,
// handed up in order and answered on the connection.
TEST_F(StackRawTcpTest, MessagesAreFramedByContentLengthWhateverTheSegments)
{
    RawTcpSipClient client(stack->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.sendPieces({rawRequest("OPTIONS", 1) + rawRequest("OPTIONS", 2) + rawRequest("OPTIONS", 3)}));
    std::vector<std::string> answers = client.receiveMessages(3, 5s);
    ASSERT_EQ(answers.size(), 3u);

    // Cut inside the start line, the headers, the empty line and the body.
    const std::string body = "a body that crosses\r\nseveral cuts";
    const std::string split = rawRequest("MESSAGE", 4, body);
    std::vector<std::string> pieces;
    for (size_t at = 0; at < split.size(); at += 37)
        pieces.push_back(split.substr(at, 37));
    ASSERT_TRUE(client.sendPieces(pieces));
    const std::vector<std::string> last = client.receiveMessages(1, 5s);
    answers.insert(answers.end(), last.begin(), last.end());
    ASSERT_EQ(answers.size(), 4u);

    const std::vector<Received> received = user.received();
    ASSERT_EQ(received.size(), 4u);
    for (size_t i = 0; i < answers.size(); ++i) {
        const std::string callId = "frame-" + std::to_string(i + 1);
        EXPECT_EQ(received[i].message.callId(), callId);
        EXPECT_EQ(answers[i].rfind("SIP/2.0 200 OK\r\n", 0), 0u) << answers[i];
        EXPECT_NE(answers[i].find("Call-ID: " + callId + "\r\n"), std::string::npos) << answers[i];
    }
    EXPECT_EQ(received[3].message.body(), body);
}

// Answers go back on the connection the request came in on, also without rport: the port its
// Via names is where the client listens for new connections, if anywhere. Both the user's
// answers and the stack's own 100 Trying.
TEST_F(StackRawTcpTest, AnswersGoBackOnTheConnectionOfTheRequest)
{
    user.script("INVITE", Answer{{486}, 400ms});
    RawTcpSipClient client(stack->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.sendPieces({rawRequest("OPTIONS", 1, {}, "") + rawRequest("INVITE", 2, {}, "")}));

    const std::vector<std::string> answers = client.receiveMessages(3, 3s);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].rfind("SIP/2.0 200 OK\r\n", 0), 0u) << answers[0];
    EXPECT_EQ(answers[1].rfind("SIP/2.0 100 Trying\r\n", 0), 0u) << answers[1];
    EXPECT_EQ(answers[2].rfind("SIP/2.0 486 Busy Here\r\n", 0), 0u) << answers[2];
}

} // namespace
} // namespace sippeer
