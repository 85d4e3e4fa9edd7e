#include "sip/RequestMap.h"

#include "sip/CProxy.h"
#include "sip/ParsedMessage.h"
#include "sip/ProxyEngine.h"
#include "sip/SipProxyTransaction.h"
#include "sipstack/SipMessage.h"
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
    CProxy proxy{&engine.config};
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
    EXPECT_TRUE(log.contains("Found no matching transaction for "));
    EXPECT_TRUE(log.contains(" in RequestMap: z9hG4bK-own4@127.0.0.1:5070->Counted"));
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
