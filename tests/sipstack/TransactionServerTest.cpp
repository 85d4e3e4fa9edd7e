// Server transactions: retransmitted requests absorbed and answered with the kept answer, the
// INVITE server's own 100 Trying, CANCEL and the ACKs, and responses without transaction.

#include "LogCapture.h"
#include "TransactionFixture.h"
#include "sipstack/AnsweredTransactions.h"

#include <algorithm>
#include <thread>

using namespace transactiontest;
using sipstack::MethodTypes;

namespace {

class TransactionServerTest : public TransactionFixture {
protected:
    // The request as received, passed up; a copy stays here to answer from.
    SipMessage receiveNew(const std::string& method, const std::string& branch = "z9hG4bK-1",
                          const std::string& viaTransport = "UDP")
    {
        std::unique_ptr<SipMessage> incoming = request(method, branch, viaTransport);
        SipMessage copy = *incoming;
        const std::size_t before = passed.size();
        layer.receive(std::move(incoming), peer());
        EXPECT_EQ(passed.size(), before + 1) << method;
        return copy;
    }

    void answer(const SipMessage& request, int code)
    {
        EXPECT_EQ(layer.sendResponse(response(request, code)), nullptr) << code;
    }
};

TEST_F(TransactionServerTest, AbsorbsRetransmittedRequestsAndResendsTheKeptAnswer)
{
    for (const char* method : {"OPTIONS", "INVITE"}) {
        SCOPED_TRACE(method);
        sent.clear();
        passed.clear();
        const SipMessage incoming = receiveNew(method, std::string("z9hG4bK-") + method);
        EXPECT_FALSE(passed[0].absorbedAck);
        EXPECT_EQ(passed[0].message->methodName(), method);

        // Before an answer, a retransmission is only absorbed.
        layer.receive(std::make_unique<SipMessage>(incoming), peer());
        EXPECT_EQ(passed.size(), 1u);
        EXPECT_TRUE(sent.empty());

        answer(incoming, 486);
        layer.receive(std::make_unique<SipMessage>(incoming), peer());
        layer.receive(std::make_unique<SipMessage>(incoming), peer());
        EXPECT_EQ(passed.size(), 1u);
        ASSERT_EQ(sentWith(486).size(), 3u);
        for (const Sent& one : sentWith(486)) {
            EXPECT_EQ(one.message.to().param("tag"), "b1");
            EXPECT_EQ(one.destination.host, peerHost);
            EXPECT_EQ(one.destination.port, peerPort);
            EXPECT_EQ(one.destination.transport, TransportType::UDP);
        }
    }
}

// A branch is unique per client only: another client's request with the same branch is a new
// transaction, neither absorbed nor answered with the first client's answer.
TEST_F(TransactionServerTest, TellsClientsApartThatReuseABranch)
{
    for (const char* method : {"OPTIONS", "INVITE"}) {
        SCOPED_TRACE(method);
        passed.clear();
        const std::string branch = std::string("z9hG4bK-shared-") + method;
        const SipMessage first = receiveNew(method, branch);
        answer(first, 200);

        std::unique_ptr<SipMessage> other = request(method, branch);
        sipstack::Via via = other->topVia();
        via.setSentHost("127.0.0.9");
        via.setSentPort(5071);
        other->setTopVia(via);
        const SipMessage second = *other;
        sent.clear();
        layer.receive(std::move(other), peer());
        EXPECT_EQ(passed.size(), 2u);
        EXPECT_TRUE(sent.empty()); // not taken for a retransmission of the first
        answer(second, 486);
        EXPECT_EQ(sentWith(486).size(), 1u);
    }
}

TEST_F(TransactionServerTest, KeepsTheAnswerItSentWhenASecondFinalComesTooLate)
{
    const SipMessage incoming = receiveNew("MESSAGE");
    std::unique_ptr<SipMessage> ok = response(incoming, 200);
    ok->setTextBody("accepted");
    EXPECT_EQ(layer.sendResponse(std::move(ok)), nullptr);
    answer(incoming, 404);
    layer.receive(std::make_unique<SipMessage>(incoming), peer());
    EXPECT_TRUE(sentWith(404).empty());
    ASSERT_EQ(sentWith(200).size(), 2u);
    EXPECT_EQ(sentWith(200)[1].message.body(), "accepted");
}

TEST_F(TransactionServerTest, RetransmitsAFailureOfAnInviteUntilItsAck)
{
    const SipMessage invite = receiveNew("INVITE");
    answer(invite, 486);
    // Timer G: T1, then doubling.
    advance(1600ms);
    EXPECT_EQ(sentWith(486).size(), 3u);

    std::unique_ptr<SipMessage> ack = request("ACK");
    ack->setTo(response(invite, 486)->to());
    layer.receive(std::move(ack), peer());
    ASSERT_EQ(passed.size(), 2u);
    EXPECT_EQ(passed[1].message->method(), MethodTypes::ACK);
    EXPECT_TRUE(passed[1].absorbedAck);
    advance(3000ms);
    EXPECT_EQ(sentWith(486).size(), 3u);
}

TEST_F(TransactionServerTest, EndsEachOfManyAnsweredTransactionsOnItsOwnTimer)
{
    // Answered non-INVITEs over UDP live 64*T1 (timer J), so a busy stack holds thousands; each
    // must still end on its own time, and a client transaction among them time out on time.
    constexpr int count = 200;
    constexpr int spacingMs = 100;
    constexpr int clientAt = count / 2;
    // Ticks 10 ms apart, as the stack's.
    auto tickUntil = [this](int ms) {
        while (elapsed() < std::chrono::milliseconds(ms)) {
            now += 10ms;
            layer.process();
        }
    };
    for (int i = 0; i < count; ++i) {
        answer(receiveNew("OPTIONS", "z9hG4bK-many-" + std::to_string(i)), 200);
        if (i == clientAt) {
            ASSERT_TRUE(layer.sendRequest(request("OPTIONS", "z9hG4bK-client"), peer()));
        }
        tickUntil((i + 1) * spacingMs);
    }
    const std::vector<std::string> briefs = layer.transactionBriefs();
    ASSERT_EQ(briefs.size(), count + 1u);
    EXPECT_EQ(std::count_if(briefs.begin(), briefs.end(),
                            [](const std::string& brief) {
                                return brief.starts_with("server ") && brief.find("OPTIONS") != std::string::npos;
                            }),
              count);
    passed.clear();
    // Halfway between two deadlines, so that a late tick cannot blur them.
    for (int at = spacingMs / 2; at < count * spacingMs + 33000; at += spacingMs) {
        tickUntil(at);
        const int ended = std::clamp((at - 32000) / spacingMs + (at > 32000 ? 1 : 0), 0, count);
        const bool clientEnded = at > clientAt * spacingMs + 32000;
        ASSERT_EQ(layer.transactionCount(), static_cast<std::size_t>(count - ended + (clientEnded ? 0 : 1))) << at;
        ASSERT_EQ(passed.size(), clientEnded ? 1u : 0u) << at;
    }
    EXPECT_EQ(passed[0].message->statusCode(), 408);

    // Timer E: T1 doubling up to T2, each counted from the tick that sent the one before.
    const std::vector<int> dueMs{0, 500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500};
    std::vector<std::chrono::milliseconds> times;
    for (const Sent& one : sent) {
        if (one.message.isRequest()) {
            times.push_back(one.at);
        }
    }
    ASSERT_EQ(times.size(), dueMs.size());
    for (std::size_t i = 1; i < times.size(); ++i) {
        const auto interval = (times[i] - times[i - 1]).count();
        EXPECT_GE(interval, dueMs[i] - dueMs[i - 1]) << i;
        EXPECT_LE(interval, dueMs[i] - dueMs[i - 1] + spacingMs / 4) << i;
    }
}

// A UDP request whose Via names TCP gets no timer J: its answer is not kept behind the answers
// that wait for theirs, which would hold it until they end.
TEST_F(TransactionServerTest, AnAnswerWithoutTimerJEndsAtOnceBehindKeptOnes)
{
    answer(receiveNew("OPTIONS", "z9hG4bK-kept"), 200);
    for (int i = 0; i < 100; ++i) {
        now += 100ms;
        layer.process();
    }
    answer(receiveNew("OPTIONS", "z9hG4bK-tcp-via", "TCP"), 200);
    for (int i = 0; i < 5; ++i) {
        now += 10ms;
        layer.process();
    }
    EXPECT_EQ(layer.transactionCount(), 1u);
}

TEST_F(TransactionServerTest, Sends100TryingWhenAnInviteIsNotAnsweredWithin200Ms)
{
    const SipMessage invite = receiveNew("INVITE");
    advance(199ms);
    EXPECT_TRUE(sent.empty());
    advance(2ms);
    ASSERT_EQ(sentWith(100).size(), 1u);
    EXPECT_EQ(sent[0].message.callId(), invite.callId());
    EXPECT_EQ(sent[0].message.topVia().param("branch"), "z9hG4bK-1");
    EXPECT_EQ(passed.size(), 1u);
    // A retransmitted INVITE gets the 100 again; the answer later replaces it.
    layer.receive(std::make_unique<SipMessage>(invite), peer());
    EXPECT_EQ(sentWith(100).size(), 2u);
    answer(invite, 180);
    layer.receive(std::make_unique<SipMessage>(invite), peer());
    EXPECT_EQ(sentWith(180).size(), 2u);
    EXPECT_EQ(sentWith(100).size(), 2u);
}

TEST_F(TransactionServerTest, SendsNo100TryingOnceAnsweredOrForOtherRequests)
{
    const SipMessage invite = receiveNew("INVITE");
    receiveNew("OPTIONS", "z9hG4bK-2");
    advance(50ms);
    answer(invite, 180);
    advance(500ms);
    EXPECT_TRUE(sentWith(100).empty());
    EXPECT_EQ(sentWith(180).size(), 1u);
}

TEST_F(TransactionServerTest, PassesUpCancelAsItsOwnTransactionWithoutAnsweringIt)
{
    const SipMessage invite = receiveNew("INVITE");
    answer(invite, 180);
    const SipMessage cancel = receiveNew("CANCEL");
    EXPECT_EQ(passed[1].message->method(), MethodTypes::CANCEL);
    advance(1000ms);
    EXPECT_EQ(sent.size(), 1u);
    // Its answer goes through the CANCEL's transaction, the INVITE's stays untouched.
    answer(cancel, 200);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].message.cseqMethodName(), "CANCEL");
    answer(invite, 487);
    ASSERT_EQ(sentWith(487).size(), 1u);
    EXPECT_EQ(sentWith(487)[0].message.cseqMethodName(), "INVITE");
}

TEST_F(TransactionServerTest, PassesUpTheAckOfA2xxUnmarked)
{
    const SipMessage invite = receiveNew("INVITE");
    answer(invite, 200);
    const std::size_t sentBefore = sent.size();
    std::unique_ptr<SipMessage> ack = request("ACK", "z9hG4bK-ack2xx");
    ack->setTo(response(invite, 200)->to());
    layer.receive(std::move(ack), peer());
    ASSERT_EQ(passed.size(), 2u);
    EXPECT_EQ(passed[1].message->method(), MethodTypes::ACK);
    EXPECT_FALSE(passed[1].absorbedAck);
    EXPECT_EQ(sent.size(), sentBefore);
}

TEST_F(TransactionServerTest, MatchesAnAnswerByItsRfc2543Id)
{
    const SipMessage incoming = receiveNew("OPTIONS", "old-style-1");
    std::unique_ptr<SipMessage> reply = response(incoming, 200);
    reply->setRFC2543TransactionId(incoming.getTransactionId());
    EXPECT_EQ(layer.sendResponse(std::move(reply)), nullptr);
    layer.receive(std::make_unique<SipMessage>(incoming), peer());
    EXPECT_EQ(sentWith(200).size(), 2u);
    EXPECT_EQ(passed.size(), 1u);
}

TEST_F(TransactionServerTest, HandsBackAResponseWithoutTransaction)
{
    const SipMessage incoming = receiveNew("OPTIONS");
    for (const char* branch : {"z9hG4bK-other", "old-style-2"}) {
        SCOPED_TRACE(branch);
        std::unique_ptr<SipMessage> reply = response(*request("OPTIONS", branch), 200);
        const std::string text = reply->encode();
        std::unique_ptr<SipMessage> back = layer.sendResponse(std::move(reply));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->encode(), text);
    }
    // A response to the INVITE method does not match the OPTIONS transaction of the same branch.
    std::unique_ptr<SipMessage> wrongMethod = response(incoming, 200);
    wrongMethod->setCSeqMethod("INVITE");
    EXPECT_NE(layer.sendResponse(std::move(wrongMethod)), nullptr);
    EXPECT_TRUE(sent.empty());
}

// A request refused without state leaves nothing behind: its open transaction ends unanswered,
// and a retransmission comes up as a new request, the refusal going out again elsewhere.
TEST_F(TransactionServerTest, AnAbandonedServerTransactionKeepsNothing)
{
    for (const char* method : {"OPTIONS", "INVITE"}) {
        SCOPED_TRACE(method);
        sent.clear();
        passed.clear();
        const SipMessage incoming = receiveNew(method, std::string("z9hG4bK-shed-") + method);
        ASSERT_EQ(layer.transactionCount(), 1u);
        layer.abandonServer(*response(incoming, 503));
        EXPECT_EQ(layer.transactionCount(), 0u);
        EXPECT_FALSE(layer.knows(incoming));

        layer.receive(std::make_unique<SipMessage>(incoming), peer());
        EXPECT_EQ(passed.size(), 2u);
        // Nor does an INVITE left so send its own 100 Trying.
        layer.abandonServer(*response(incoming, 503));
        advance(300ms);
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(layer.transactionCount(), 0u);
    }
}

// Answered transactions kept for retransmissions are bounded: past the bound the oldest goes
// (its retransmission is a new request again), the newest still answer from what they kept,
// and the log says so once while the bound stays met.
TEST_F(TransactionServerTest, KeepsAnsweredTransactionsUpToItsBoundTheOldestGoingFirst)
{
    // The stack's bound: a few tens of MB under a flood.
    EXPECT_EQ(sipstack::AnsweredTransactions::DEFAULT_BOUND, 32768u);
    constexpr std::size_t bound = 3;
    stacktest::LogCapture log(sipstack::LogLevel::Warning);
    sipstack::TransactionLayer bounded{*this, *this, [this] { return now; }, bound};
    std::vector<SipMessage> requests;
    for (int i = 0; i < 5; ++i) {
        std::unique_ptr<SipMessage> incoming = request("OPTIONS", "z9hG4bK-bound-" + std::to_string(i));
        requests.push_back(*incoming);
        bounded.receive(std::move(incoming), peer());
        EXPECT_EQ(bounded.sendResponse(response(requests.back(), 200)), nullptr);
    }
    EXPECT_EQ(bounded.transactionCount(), bound);
    EXPECT_EQ(log.count("reached their bound of 3"), 1);
    ASSERT_EQ(passed.size(), 5u);

    sent.clear();
    bounded.receive(std::make_unique<SipMessage>(requests[4]), peer());
    EXPECT_EQ(passed.size(), 5u);
    ASSERT_EQ(sentWith(200).size(), 1u);
    EXPECT_EQ(sentWith(200)[0].message.getTransactionId(), "z9hG4bK-bound-4");
    bounded.receive(std::make_unique<SipMessage>(requests[0]), peer());
    EXPECT_EQ(passed.size(), 6u);
    EXPECT_EQ(sentWith(200).size(), 1u);
}

// What comes up is the request as received, whether oSIP's transaction holds all of it (an
// INVITE's) or only what names the transaction (the others').
TEST_F(TransactionServerTest, PassesUpTheWholeRequest)
{
    for (const char* method : {"INVITE", "MESSAGE", "OPTIONS"}) {
        SCOPED_TRACE(method);
        passed.clear();
        std::unique_ptr<SipMessage> incoming =
            withUnreadParts(requestText(method, std::string("z9hG4bK-") + method), "a body\r\n");
        ASSERT_TRUE(incoming);
        const std::string asReceived = incoming->encode();
        layer.receive(std::move(incoming), peer());
        ASSERT_EQ(passed.size(), 1u);
        EXPECT_EQ(passed[0].message->encode(), asReceived);
    }
}

TEST_F(TransactionServerTest, AnswersOverTheTransportTheRequestCameOn)
{
    // The connection's peer, not the Via's sent-by: over TCP the answer goes back on it.
    const TransactionDestination connection{"127.0.0.1", 40000, TransportType::TCP};
    layer.receive(request("OPTIONS", "z9hG4bK-1", "TCP"), connection);
    ASSERT_EQ(passed.size(), 1u);
    answer(*passed[0].message, 200);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].destination.transport, TransportType::TCP);
    EXPECT_EQ(sent[0].destination.host, connection.host);
    EXPECT_EQ(sent[0].destination.port, connection.port);
}

// The transport gets the bytes of an answer kept for retransmissions with its status and method:
// without them no 2xx sent inside a transaction would mark its TCP connection as carrying a
// registration or dialog, and the softphone's connection would go at the idle limit.
TEST_F(TransactionServerTest, AnAnswerReachesTheTransportWithItsStatusAndMethod)
{
    struct Case {
        const char* method;
        int code;
    };
    const TransactionDestination connection{"127.0.0.1", 40000, TransportType::TCP};
    for (const Case& c : {Case{"REGISTER", 200}, Case{"SUBSCRIBE", 202}, Case{"INVITE", 180}, Case{"INVITE", 200},
                          Case{"OPTIONS", 404}}) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.code));
        sent.clear();
        passed.clear();
        const std::string branch = std::string("z9hG4bK-") + c.method + std::to_string(c.code);
        layer.receive(request(c.method, branch, "TCP"), connection);
        ASSERT_EQ(passed.size(), 1u);
        answer(*passed[0].message, c.code);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].statusCode, c.code);
        EXPECT_EQ(sent[0].method, sipstack::getMethodType(c.method));
    }
    // The layer's own 100 Trying too.
    sent.clear();
    layer.receive(request("INVITE", "z9hG4bK-trying", "TCP"), connection);
    advance(201ms);
    ASSERT_EQ(sentWith(100).size(), 1u);
    EXPECT_EQ(sent[0].statusCode, 100);
    EXPECT_EQ(sent[0].method, MethodTypes::INVITE);
}

// Without a clock of its own the layer runs on oSIP's and the steady clock.
TEST_F(TransactionServerTest, Sends100TryingOnTheRealClock)
{
    sipstack::TransactionLayer real(*this, *this);
    const auto begin = std::chrono::steady_clock::now();
    real.receive(request("INVITE"), peer());
    while (sent.empty() && std::chrono::steady_clock::now() - begin < 2s) {
        std::this_thread::sleep_for(5ms);
        real.process();
    }
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_EQ(sentWith(100).size(), 1u);
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 1s);
}

// A message that lacks what matches it to a transaction still reaches the transaction user,
// which answers a bad request with 400; nothing is sent for it.
TEST_F(TransactionServerTest, PassesUpMessagesWithoutTheFieldsOfATransaction)
{
    const std::vector<std::string> missing{"Via", "From", "To", "Call-ID", "CSeq"};
    for (const std::string& header : missing) {
        for (const bool asResponse : {false, true}) {
            SCOPED_TRACE(header + (asResponse ? " response" : " request"));
            passed.clear();
            std::unique_ptr<SipMessage> message = request("OPTIONS", "z9hG4bK-" + header);
            if (asResponse) {
                message = response(*message, 200);
            }
            std::string text = message->encode();
            const std::size_t at = text.find("\r\n" + header + ":");
            ASSERT_NE(at, std::string::npos);
            text.erase(at, text.find("\r\n", at + 2) - at);
            std::unique_ptr<SipMessage> broken = SipMessage::make(text);
            ASSERT_NE(broken, nullptr);
            layer.receive(std::move(broken), peer());
            EXPECT_EQ(passed.size(), 1u);
            layer.process();
        }
    }
    EXPECT_TRUE(sent.empty());
}

} // namespace
