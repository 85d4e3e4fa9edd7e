// Client transactions on a hand-moved clock: the retransmission schedules of timers A and E,
// the 408 of timers B and F, the ACK of a failure, and the 503 of a failed transport.

#include "TransactionFixture.h"

#include <functional>

using namespace transactiontest;
using sipstack::MethodTypes;

namespace {

class TransactionClientTest : public TransactionFixture {
protected:
    // When the request went out, up to the 408 of its time-out.
    std::vector<std::chrono::milliseconds> sendTimesUntilTimeout(const std::string& method, TransportType transport)
    {
        EXPECT_TRUE(layer.sendRequest(request(method, "z9hG4bK-1", transportName(transport)), peer(transport)));
        while (passed.empty() && elapsed() < 40s) {
            advance(1ms);
        }
        std::vector<std::chrono::milliseconds> times;
        for (const Sent& one : sent) {
            times.push_back(one.at);
        }
        return times;
    }
};

// oSIP stamps its deadlines with the real clock while the test steps its own, so on a busy
// machine a step's real time shifts an interval by tens of milliseconds; every fault the schedule
// can have (no doubling, no cap, a missed retransmission) moves it by 500 ms or more.
constexpr int slackMs = 100;

struct Schedule {
    const char* method;
    TransportType transport;
    // When each retransmission is due: T1 = 500 ms doubling (capped at T2 = 4 s for a
    // non-INVITE), none over a reliable transport.
    std::vector<int> dueMs;
};

TEST_F(TransactionClientTest, RetransmitsOnScheduleAndTimesOutWith408At64T1)
{
    const std::vector<Schedule> schedules{
        {"OPTIONS", TransportType::UDP, {0, 500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500}},
        {"INVITE", TransportType::UDP, {0, 500, 1500, 3500, 7500, 15500, 31500}},
        {"OPTIONS", TransportType::TCP, {0}},
        {"INVITE", TransportType::TCP, {0}},
    };
    for (const Schedule& schedule : schedules) {
        SCOPED_TRACE(std::string(schedule.method) + " " + transportName(schedule.transport));
        sent.clear();
        passed.clear();
        start = now;
        const std::vector<std::chrono::milliseconds> times = sendTimesUntilTimeout(schedule.method, schedule.transport);
        ASSERT_EQ(times.size(), schedule.dueMs.size());
        // A timer fires at the first tick past its deadline and the next one counts from there;
        // oSIP stamps deadlines with its own clock, so real time the machine spends between a stamp
        // and the layer's next look at the clock moves a deadline by as much, earlier as well.
        for (std::size_t i = 1; i < times.size(); ++i) {
            const auto interval = (times[i] - times[i - 1]).count();
            const int due = schedule.dueMs[i] - schedule.dueMs[i - 1];
            EXPECT_GE(interval, due - slackMs) << i;
            EXPECT_LE(interval, due + slackMs) << i;
        }
        ASSERT_EQ(passed.size(), 1u);
        EXPECT_GE(elapsed().count(), 32000 - slackMs);
        EXPECT_LE(elapsed().count(), 32000 + slackMs);
        EXPECT_EQ(passed[0].message->statusCode(), 408);
        EXPECT_EQ(passed[0].message->cseqMethodName(), schedule.method);
        EXPECT_EQ(passed[0].message->topVia().param("branch"), "z9hG4bK-1");
        EXPECT_EQ(layer.transactionCount(), 0u);
        for (const Sent& one : sent) {
            EXPECT_EQ(one.destination.host, peerHost);
            EXPECT_EQ(one.destination.port, peerPort);
            EXPECT_EQ(one.destination.transport, schedule.transport);
        }
    }
}

TEST_F(TransactionClientTest, AcknowledgesAFailureOfAnInviteItselfAndAgainForItsRetransmission)
{
    std::unique_ptr<SipMessage> invite = request("INVITE");
    const SipMessage copy = *invite;
    ASSERT_TRUE(layer.sendRequest(std::move(invite), peer()));
    layer.receive(response(copy, 100), peer());
    layer.receive(response(copy, 486), peer());

    ASSERT_EQ(passed.size(), 2u);
    EXPECT_EQ(passed[0].message->statusCode(), 100);
    EXPECT_EQ(passed[1].message->statusCode(), 486);
    ASSERT_EQ(sent.size(), 2u);
    const SipMessage& ack = sent[1].message;
    EXPECT_EQ(ack.method(), MethodTypes::ACK);
    EXPECT_EQ(ack.requestUri().toString(), copy.requestUri().toString());
    EXPECT_EQ(ack.topVia().param("branch"), "z9hG4bK-1");
    EXPECT_EQ(ack.to().param("tag"), "b1");
    EXPECT_EQ(ack.cseqSequence(), 7u);
    EXPECT_EQ(ack.cseqMethodName(), "ACK");
    EXPECT_EQ(sent[1].destination.host, peerHost);
    EXPECT_EQ(sent[1].destination.port, peerPort);

    // The retransmitted failure is answered with the ACK again and not passed up.
    layer.receive(response(copy, 486), peer());
    EXPECT_EQ(passed.size(), 2u);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].message.method(), MethodTypes::ACK);
    // No INVITE retransmission once answered.
    advance(2000ms);
    EXPECT_EQ(sent.size(), 3u);
}

TEST_F(TransactionClientTest, PassesUpEveryResponseOfANonInviteAndAbsorbsARetransmittedFinal)
{
    std::unique_ptr<SipMessage> options = request("OPTIONS");
    const SipMessage copy = *options;
    ASSERT_TRUE(layer.sendRequest(std::move(options), peer()));
    for (int code : {100, 180, 404, 404}) {
        layer.receive(response(copy, code), peer());
    }
    ASSERT_EQ(passed.size(), 3u);
    EXPECT_EQ(passed[0].message->statusCode(), 100);
    EXPECT_EQ(passed[1].message->statusCode(), 180);
    EXPECT_EQ(passed[2].message->statusCode(), 404);
    // Once a provisional answer came, E runs at T2 and F still ends the wait; the final stops both.
    // Retransmissions of the final are absorbed until timer K (T4 = 5 s over UDP), no longer.
    advance(4900ms);
    layer.receive(response(copy, 404), peer());
    EXPECT_EQ(layer.transactionCount(), 1u);
    advance(200ms);
    EXPECT_EQ(layer.transactionCount(), 0u);
    advance(35s);
    EXPECT_EQ(sent.size(), 1u);
    ASSERT_EQ(passed.size(), 3u);
    layer.receive(response(copy, 404), peer());
    EXPECT_EQ(passed.size(), 4u);
}

// oSIP's non-INVITE transaction holds only what names it, yet its answers come up whole.
TEST_F(TransactionClientTest, PassesUpTheWholeAnswerOfANonInvite)
{
    std::unique_ptr<SipMessage> options = request("OPTIONS");
    const SipMessage copy = *options;
    ASSERT_TRUE(layer.sendRequest(std::move(options), peer()));
    std::unique_ptr<SipMessage> answer = withUnreadParts(response(copy, 200)->encode(), "a body\r\n");
    ASSERT_TRUE(answer);
    const std::string asReceived = answer->encode();
    layer.receive(std::move(answer), peer());
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(passed[0].message->encode(), asReceived);
}

// A request sent again under the branch of an answered one hears its own answers, and the
// answered one's retransmissions are not taken for them.
TEST_F(TransactionClientTest, ANewTransactionUnderAnAnsweredOnesBranchHearsItsOwnAnswers)
{
    std::unique_ptr<SipMessage> first = request("OPTIONS", "z9hG4bK-again");
    const SipMessage copy = *first;
    ASSERT_TRUE(layer.sendRequest(std::move(first), peer()));
    layer.receive(response(copy, 200), peer());
    ASSERT_EQ(passed.size(), 1u);
    ASSERT_TRUE(layer.sendRequest(request("OPTIONS", "z9hG4bK-again"), peer()));
    layer.receive(response(copy, 486), peer());
    layer.receive(response(copy, 486), peer());
    ASSERT_EQ(passed.size(), 2u);
    EXPECT_EQ(passed[1].message->statusCode(), 486);
    advance(40s);
    EXPECT_EQ(passed.size(), 2u);
    EXPECT_EQ(layer.transactionCount(), 0u);
}

TEST_F(TransactionClientTest, PassesUpEveryRetransmissionOfA2xxToAnInvite)
{
    std::unique_ptr<SipMessage> invite = request("INVITE");
    const SipMessage copy = *invite;
    ASSERT_TRUE(layer.sendRequest(std::move(invite), peer()));
    for (int i = 0; i < 3; ++i) {
        layer.receive(response(copy, 200), peer());
    }
    ASSERT_EQ(passed.size(), 3u);
    for (const Passed& one : passed) {
        EXPECT_EQ(one.message->statusCode(), 200);
        EXPECT_FALSE(one.absorbedAck);
    }
    // The ACK of a 2xx is the transaction user's; the layer sends none.
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(TransactionClientTest, SendsTheRequestWithItsBodyEveryTime)
{
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
    ASSERT_TRUE(layer.sendRequest(request("INVITE", "z9hG4bK-1", "UDP", sdp), peer()));
    advance(600ms);
    ASSERT_EQ(sent.size(), 2u);
    for (const Sent& one : sent) {
        EXPECT_EQ(one.message.body(), sdp);
        EXPECT_EQ(one.message.contentType(), "application/sdp");
    }
}

TEST_F(TransactionClientTest, SendsAnAckWithoutTransaction)
{
    ASSERT_TRUE(layer.sendRequest(request("ACK", "z9hG4bK-ack"), peer()));
    EXPECT_EQ(layer.transactionCount(), 0u);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message.method(), MethodTypes::ACK);
    advance(1000ms);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(TransactionClientTest, RefusesWhatCannotStartATransaction)
{
    std::unique_ptr<SipMessage> options = request("OPTIONS");
    EXPECT_FALSE(layer.sendRequest(response(*options, 200), peer()));
    EXPECT_FALSE(layer.sendRequest(nullptr, peer()));
    options->popVia();
    EXPECT_FALSE(layer.sendRequest(std::move(options), peer()));
    EXPECT_EQ(layer.transactionCount(), 0u);
    EXPECT_TRUE(sent.empty());
}

// What reaches the transaction user when the transport fails at some point of a client
// transaction, or a time-out and a failure meet: the layer's own 408 or 503 goes up once, and
// never after a final answer of the peer. Each row runs until every timer of the transaction
// is long past.
TEST_F(TransactionClientTest, PassesUpItsOwn408Or503OnceAndNeverAfterAFinalAnswer)
{
    using Step = std::function<void(const SipMessage&)>;
    const Step failNow = [this](const SipMessage&) { sendWorks = false; };
    const Step reportFailure = [this](const SipMessage& request) { layer.transportFailed(request); };
    const Step reportFailureById = [this](const SipMessage& request) {
        layer.transportFailed(request.getTransactionId(), request.method());
    };
    const Step answer = [this](const SipMessage& request) {
        layer.receive(response(request, request.method() == MethodTypes::INVITE ? 486 : 200), peer());
    };
    const Step wait = [this](const SipMessage&) { advance(700ms); };
    const Step timeOut = [this](const SipMessage&) { advance(33s); };
    struct Case {
        const char* name;
        const char* method;
        // Before the request is given to the layer, then after.
        std::vector<Step> before;
        std::vector<Step> after;
        std::vector<int> passedUp;
    };
    const std::vector<Case> cases{
        {"refused at once", "OPTIONS", {failNow}, {}, {503}},
        {"refused at once", "INVITE", {failNow}, {}, {503}},
        {"failed later", "OPTIONS", {}, {reportFailure}, {503}},
        {"failed later", "INVITE", {}, {reportFailure}, {503}},
        {"failed later, reported twice", "OPTIONS", {}, {reportFailure, reportFailureById}, {503}},
        {"refused at a retransmission", "OPTIONS", {}, {failNow, wait}, {503}},
        {"refused at a retransmission", "INVITE", {}, {failNow, wait}, {503}},
        {"timed out, then a failure report", "OPTIONS", {}, {timeOut, reportFailure}, {408}},
        {"timed out, then a failure report", "INVITE", {}, {timeOut, reportFailure}, {408}},
        {"answered, then a failure report", "OPTIONS", {}, {answer, reportFailure}, {200}},
        {"answered, then a failure report", "INVITE", {}, {answer, reportFailure}, {486}},
    };
    int branch = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + c.method);
        passed.clear();
        sendWorks = true;
        std::unique_ptr<SipMessage> request = this->request(c.method, "z9hG4bK-once-" + std::to_string(++branch));
        const SipMessage copy = *request;
        for (const Step& step : c.before) {
            step(copy);
        }
        ASSERT_TRUE(layer.sendRequest(std::move(request), peer()));
        for (const Step& step : c.after) {
            step(copy);
        }
        advance(40s);
        std::vector<int> codes;
        for (const Passed& one : passed) {
            codes.push_back(one.message->statusCode());
            EXPECT_EQ(one.message->topVia().param("branch"), copy.topVia().param("branch"));
        }
        EXPECT_EQ(codes, c.passedUp);
        EXPECT_EQ(layer.transactionCount(), 0u);
    }
}

TEST_F(TransactionClientTest, ATransportFailureStopsTheRetransmissions)
{
    std::unique_ptr<SipMessage> later = request("OPTIONS", "z9hG4bK-later");
    const SipMessage copy = *later;
    ASSERT_TRUE(layer.sendRequest(std::move(later), peer()));
    layer.transportFailed(copy);
    advance(33s);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(TransactionClientTest, PassesUpAStrayResponse)
{
    std::unique_ptr<SipMessage> options = request("OPTIONS", "z9hG4bK-nobody");
    layer.receive(response(*options, 200), peer());
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(passed[0].message->statusCode(), 200);
    EXPECT_EQ(layer.transactionCount(), 0u);
    EXPECT_TRUE(sent.empty());
}

TEST_F(TransactionClientTest, FreesTransactionsInFlightWhenDeleted)
{
    auto own = std::make_unique<sipstack::TransactionLayer>(*this, *this, [this] { return now; });
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(own->sendRequest(request(i % 2 ? "INVITE" : "OPTIONS", "z9hG4bK-f" + std::to_string(i)), peer()));
    }
    own->receive(request("INVITE", "z9hG4bK-in"), peer());
    own->receive(request("MESSAGE", "z9hG4bK-in2"), peer());
    EXPECT_EQ(own->transactionCount(), 7u);
    own.reset();
}

} // namespace
