#include "sip/RequestMap.h"

#include "sip/FakeProxy.h"
#include "sip/ParsedMessage.h"
#include "sip/ProxyEngine.h"
#include "sip/SipProxyTransaction.h"
#include "sipstack/SipMessage.h"
#include "stun/StunDetectorHarness.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

namespace requestmaptest {

using siptest::ProxyEngine;

using siptest::parsed;

std::string requestText(const std::string& method, const std::string& sentBy, const std::string& branch,
                        const std::string& fromTag = "a1", const std::string& cseqMethod = {})
{
    return method + " sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP " + sentBy + ";branch=" + branch +
           "\r\nFrom: <sip:alice@example.com>;tag=" + fromTag +
           "\r\nTo: <sip:bob@example.com>\r\nCall-ID: c1\r\nCSeq: 7 " + (cseqMethod.empty() ? method : cseqMethod) +
           "\r\nContent-Length: 0\r\n\r\n";
}

// A transaction that counts its deletion and how often it was unfiled.
class CountedTransaction : public SipProxyTransaction {
public:
    CountedTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy, bool mapAlone, int& deleted)
        : SipProxyTransaction(std::move(request), proxy, ProxySettings()),
          mapAlone(mapAlone),
          deleted(deleted)
    {
    }
    ~CountedTransaction() override { ++deleted; }
    bool heldByMapAlone() const override { return mapAlone; }
    void unfiled() override { ++unfiledCount; }
    std::string toString() const override { return "Counted"; }
    bool matches(const sipstack::SipMessage& message) const override
    {
        ++matchesAsked;
        return SipProxyTransaction::matches(message);
    }
    mutable int matchesAsked = 0;
    // Files itself as the forwarding transaction does, under its request's key.
    void forwardAs(const sipstack::SipMessage& forwarded, RequestMap& map)
    {
        forwardedRequest = std::make_unique<sipstack::SipMessage>(forwarded);
        map.put(forwarded, this);
    }
    int unfiledCount = 0;

protected:
    bool isMyAddress(const std::string&, int) const override { return false; }

private:
    bool mapAlone;
    int& deleted;
};

class RequestMapTest : public testing::Test {
protected:
    ProxyEngine engine;
    siptest::FakeProxy proxy;
    RequestMap map;
    int deleted = 0;

    CountedTransaction* transaction(const std::string& text, bool mapAlone = true)
    {
        return new CountedTransaction(parsed(text), proxy, mapAlone, deleted);
    }
};

} // namespace requestmaptest

using requestmaptest::CountedTransaction;
using requestmaptest::parsed;
using requestmaptest::RequestMapTest;
using requestmaptest::requestText;

TEST_F(RequestMapTest, AKeyIsTheTransactionIdTheMethodNumberAndTheSentBy)
{
    struct Case {
        std::string text;
        const char* key;
    };
    const Case cases[] = {
        {requestText("OPTIONS", "127.0.0.1:5070", "z9hG4bK-x"), "z9hG4bK-x6@127.0.0.1:5070"},
        {requestText("INVITE", "10.0.0.1", "z9hG4bK-x"), "z9hG4bK-x4@10.0.0.1:0"},
        {requestText("FOO", "10.0.0.1:5060", "z9hG4bK-y"), "z9hG4bK-y0@10.0.0.1:5060"},
        {"SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK-y\r\nFrom: <sip:a@b>;tag=1\r\n"
         "To: <sip:b@c>;tag=2\r\nCall-ID: c1\r\nCSeq: 7 SUBSCRIBE\r\nContent-Length: 0\r\n\r\n",
         "z9hG4bK-y9@10.0.0.1:5060"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RequestMap::getKey(*parsed(c.text)), c.key) << c.text;
    }
    // Two senders that reuse a branch are two transactions.
    EXPECT_NE(RequestMap::getKey(*parsed(requestText("OPTIONS", "127.0.0.1:5070", "z9hG4bK-x"))),
              RequestMap::getKey(*parsed(requestText("OPTIONS", "127.0.0.1:5071", "z9hG4bK-x"))));
}

TEST_F(RequestMapTest, APutOverAKeyInUseDeletesOnlyWhatTheMapAloneHolds)
{
    testsupport::TraceCapture log("SIP", "WARNING");
    const auto forwarded = parsed(requestText("INVITE", "127.0.0.1:5070", "z9hG4bK-own"));
    CountedTransaction* first = transaction(requestText("INVITE", "127.0.0.1:5080", "z9hG4bK-a"));
    first->forwardAs(*forwarded, map);
    CountedTransaction* second = transaction(requestText("INVITE", "127.0.0.1:5080", "z9hG4bK-a"));
    second->forwardAs(*forwarded, map);
    EXPECT_EQ(deleted, 1);
    EXPECT_TRUE(log.contains("WARNING: Overwriting existing transaction for z9hG4bK-own4@127.0.0.1:5070"));
    EXPECT_EQ(map.get(RequestMap::getKey(*forwarded)), second);

    // One its call also holds is only unfiled.
    CountedTransaction* heldByCall = transaction(requestText("INVITE", "127.0.0.1:5080", "z9hG4bK-a"), false);
    map.remove(second);
    delete second;
    heldByCall->forwardAs(*forwarded, map);
    CountedTransaction* third = transaction(requestText("INVITE", "127.0.0.1:5080", "z9hG4bK-a"));
    third->forwardAs(*forwarded, map);
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(heldByCall->unfiledCount, 1);
    delete heldByCall;
    map.deleteAll();
    EXPECT_EQ(deleted, 4);
    EXPECT_TRUE(map.isEmpty());
}

// A CANCEL carries the softphone's branch, not the proxy's: it is found by matching.
TEST_F(RequestMapTest, ACancelIsMatchedToItsInviteAndAStrangerFindsNothing)
{
    testsupport::TraceCapture log("SIP", "WARNING");
    CountedTransaction* invite = transaction(requestText("INVITE", "127.0.0.1:5080", "z9hG4bK-a"));
    invite->forwardAs(*parsed(requestText("INVITE", "127.0.0.1:5070", "z9hG4bK-own")), map);
    const auto cancel = parsed(requestText("CANCEL", "127.0.0.1:5080", "z9hG4bK-a"));
    EXPECT_EQ(map.get(cancel.get()), invite);
    const auto otherTag = parsed(requestText("CANCEL", "127.0.0.1:5080", "z9hG4bK-a", "zz"));
    EXPECT_EQ(map.get(otherTag.get()), nullptr);
    const auto response = parsed("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.9.9.9:5060;branch=z9hG4bK-q\r\n"
                                 "From: <sip:a@b>;tag=1\r\nTo: <sip:b@c>;tag=2\r\nCall-ID: c1\r\nCSeq: 7 INVITE\r\n"
                                 "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(map.get(response.get()), nullptr);
    // The line names the message, never the open transactions.
    EXPECT_TRUE(log.contains("Found no matching transaction for "));
    EXPECT_FALSE(log.contains("z9hG4bK-own4@127.0.0.1:5070")) << log.lines().back();
    EXPECT_EQ(map.toString(), "RequestMap: z9hG4bK-own4@127.0.0.1:5070->Counted");
    map.deleteAll();
}

TEST_F(RequestMapTest, ATransactionThatForwardedNothingIsNotFiled)
{
    CountedTransaction* idle = transaction(requestText("OPTIONS", "127.0.0.1:5080", "z9hG4bK-a"));
    EXPECT_EQ(idle->getTransactionId(), "");
    map.remove(idle);
    EXPECT_FALSE(map.holds(*idle));
    EXPECT_FALSE(map.contains(idle));
    EXPECT_EQ(map.toString(), "RequestMap: <empty>");
    delete idle;
}

// An ACK of a 2xx carries a branch of its own: it is found by Call-ID, From tag and CSeq number,
// and only an INVITE takes it. A CANCEL never goes to a CANCEL of the proxy's own.
TEST_F(RequestMapTest, AnAckOfA2xxIsFoundByItsDialogAndCSeq)
{
    CountedTransaction* invite = transaction(requestText("INVITE", "127.0.0.1:5080", "z9hG4bK-a"));
    invite->forwardAs(*parsed(requestText("INVITE", "127.0.0.1:5070", "z9hG4bK-own")), map);
    CountedTransaction* ownCancel = transaction(requestText("CANCEL", "127.0.0.1:5080", "z9hG4bK-a"));
    ownCancel->forwardAs(*parsed(requestText("CANCEL", "127.0.0.1:5070", "z9hG4bK-own")), map);
    CountedTransaction* options = transaction(requestText("OPTIONS", "127.0.0.1:5080", "z9hG4bK-b"));
    options->forwardAs(*parsed(requestText("OPTIONS", "127.0.0.1:5070", "z9hG4bK-own2")), map);

    EXPECT_EQ(map.get(parsed(requestText("ACK", "127.0.0.1:5080", "z9hG4bK-ack2xx")).get()), invite);
    EXPECT_EQ(map.get(parsed(requestText("ACK", "127.0.0.1:5080", "z9hG4bK-a")).get()), invite);
    EXPECT_EQ(map.get(parsed(requestText("CANCEL", "127.0.0.1:5080", "z9hG4bK-a")).get()), invite);
    EXPECT_EQ(map.get(parsed(requestText("ACK", "127.0.0.1:5080", "z9hG4bK-x", "other")).get()), nullptr);
    std::string laterCSeq = requestText("ACK", "127.0.0.1:5080", "z9hG4bK-ack2xx");
    laterCSeq.replace(laterCSeq.find("CSeq: 7"), 7, "CSeq: 8");
    EXPECT_EQ(map.get(parsed(laterCSeq).get()), nullptr);
    map.remove(invite);
    EXPECT_EQ(map.get(parsed(requestText("ACK", "127.0.0.1:5080", "z9hG4bK-ack2xx")).get()), nullptr);
    EXPECT_FALSE(map.contains(invite));
    EXPECT_TRUE(map.contains(options));
    delete invite;
    map.deleteAll();
    EXPECT_EQ(deleted, 3);
}

// A flood of strays writes a few lines a second, each naming its message, and counts the rest.
TEST_F(RequestMapTest, UnmatchedMessagesAreLoggedAFewTimesASecond)
{
    testsupport::TraceCapture log("SIP", "WARNING");
    auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    map.unmatchedLog().setClock([&now] { return now; });
    const std::string stray = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.9.9.9:5060;branch=z9hG4bK-q\r\n"
                              "From: <sip:a@b>;tag=1\r\nTo: <sip:b@c>;tag=2\r\nCall-ID: stray\r\n"
                              "CSeq: 7 INVITE\r\nContent-Length: 0\r\n\r\n";
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(map.get(parsed(stray).get()), nullptr);
    }
    EXPECT_EQ(log.count("Found no matching transaction for "), RequestMapUnmatchedLog::LINES_PER_SECOND);
    EXPECT_EQ(map.unmatchedLog().leftOut(), 50u - RequestMapUnmatchedLog::LINES_PER_SECOND);
    now += std::chrono::seconds(1);
    EXPECT_EQ(map.get(parsed(stray).get()), nullptr);
    EXPECT_TRUE(log.contains("(47 more such messages not logged)")) << log.lines().back();
}

// An entry answered finally but never ended (an accepted INVITE whose ACK never comes, an INVITE
// its call refused before forwarding it) goes 64×T1 after the answer: deleted when the map alone
// holds it, else unfiled.
TEST_F(RequestMapTest, AnAnsweredEntryEndsSixtyFourT1AfterItsFinalAnswer)
{
    stuntest::ManualStunClock clock;
    map.setClock(clock);
    CountedTransaction* accepted = transaction(requestText("INVITE", "127.0.0.1:5080", "z9hG4bK-a"));
    accepted->forwardAs(*parsed(requestText("INVITE", "127.0.0.1:5070", "z9hG4bK-own")), map);
    CountedTransaction* heldByCall = transaction(requestText("INVITE", "127.0.0.1:5081", "z9hG4bK-b"), false);
    heldByCall->forwardAs(*parsed(requestText("INVITE", "127.0.0.1:5070", "z9hG4bK-own2")), map);
    CountedTransaction* unanswered = transaction(requestText("INVITE", "127.0.0.1:5082", "z9hG4bK-c"));
    unanswered->forwardAs(*parsed(requestText("INVITE", "127.0.0.1:5070", "z9hG4bK-own3")), map);

    // Timer H of RFC 3261: 64×T1 with T1 at 500 ms.
    constexpr int sixtyFourT1 = 32000;
    clock.advanceTo(1000);
    map.finallyAnswered(*accepted);
    map.finallyAnswered(*heldByCall);
    // A repeated final answer (a retransmitted 2xx) keeps the wait the first one started.
    clock.advanceTo(20000);
    map.finallyAnswered(*accepted);
    EXPECT_EQ(clock.armed(), 2u);
    clock.advanceTo(1000 + sixtyFourT1 - 1);
    EXPECT_EQ(map.size(), 3u);
    clock.advanceTo(1000 + sixtyFourT1);
    EXPECT_EQ(map.size(), 1u);
    EXPECT_TRUE(map.holds(*unanswered));
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(heldByCall->unfiledCount, 1);
    delete heldByCall;

    // An entry that ends first takes its wait with it.
    map.finallyAnswered(*unanswered);
    map.remove(unanswered);
    EXPECT_EQ(clock.armed(), 0u);
    delete unanswered;
}

// A stray ACK or CANCEL is weighed against the transactions of its own dialog and request only,
// however many others are open.
TEST_F(RequestMapTest, AStrayAckOrCancelIsNotComparedWithEveryOpenTransaction)
{
    std::vector<CountedTransaction*> open;
    for (int i = 0; i < 200; ++i) {
        std::string text = requestText("INVITE", "127.0.0.1:5080", "z9hG4bK-a" + std::to_string(i));
        text.replace(text.find("Call-ID: c1"), 11, "Call-ID: c" + std::to_string(i + 100));
        open.push_back(transaction(text));
        open.back()->forwardAs(*parsed(requestText("INVITE", "127.0.0.1:5070", "z9hG4bK-own" + std::to_string(i))),
                               map);
    }
    std::string stray = requestText("ACK", "127.0.0.1:5080", "z9hG4bK-stray");
    stray.replace(stray.find("Call-ID: c1"), 11, "Call-ID: nobody");
    EXPECT_EQ(map.get(parsed(stray).get()), nullptr);
    EXPECT_EQ(map.get(parsed(requestText("CANCEL", "127.0.0.1:5080", "z9hG4bK-none")).get()), nullptr);
    int asked = 0;
    for (const CountedTransaction* transaction : open) {
        asked += transaction->matchesAsked;
    }
    EXPECT_EQ(asked, 0);
    map.deleteAll();
}

// An INVITE its call held back (during the engine's own re-INVITE) is filed under its own key
// while it waits, and files itself again when replayed: the entry stays, and so does the
// transaction, which is still running.
TEST_F(RequestMapTest, FilingATransactionAgainUnderItsKeyKeepsIt)
{
    testsupport::TraceCapture log("SIP", "WARNING");
    CountedTransaction* held = transaction(requestText("INVITE", "127.0.0.1:5080", "z9hG4bK-a"));
    const std::string key = RequestMap::getKey(held->getRequest());
    map.put(held->getRequest(), held);
    map.put(held->getRequest(), held);
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(held->unfiledCount, 0);
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.get(key), held);
    EXPECT_EQ(map.get(parsed(requestText("CANCEL", "127.0.0.1:5080", "z9hG4bK-a")).get()), held);
    EXPECT_FALSE(log.contains("Overwriting existing transaction"));
    map.remove(held->getRequest());
    EXPECT_TRUE(map.isEmpty());
    delete held;
}
