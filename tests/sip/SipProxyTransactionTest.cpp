// The transaction base's own rules: its failure, its matching of requests without a usable
// branch, and how answers and CANCELs pass a forwarded request (on a real road).

#include "sip/SipProxyTransaction.h"
#include "sip/FakeProxy.h"
#include "sip/ParsedMessage.h"
#include "sip/ProxyRoad.h"
#include "sip/RequestFailedException.h"
#include "sip/RequestIgnorer.h"
#include "sip/RequestMap.h"
#include "sipstack/SipMessage.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

namespace transactiontest {

using siptest::ProxyRoad;

std::string message(const std::string& method, const std::string& via, const std::string& from,
                    const std::string& to = "<sip:bob@example.com>", const std::string& callId = "m1", int sequence = 3)
{
    return method + " sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP " + via + "\r\nFrom: " + from + "\r\nTo: " + to +
           "\r\nCall-ID: " + callId + "\r\nCSeq: " + std::to_string(sequence) + " " + method +
           "\r\nContent-Length: 0\r\n\r\n";
}

// The base alone, for the rules it holds by itself.
class BareTransaction : public SipProxyTransaction {
public:
    BareTransaction(std::unique_ptr<sipstack::SipMessage> request, CProxy& proxy)
        : SipProxyTransaction(std::move(request), proxy, ProxySettings())
    {
    }

    std::vector<std::unique_ptr<sipstack::SipMessage>> sent;

protected:
    bool isMyAddress(const std::string&, int) const override { return false; }
    void sendResponse(std::unique_ptr<sipstack::SipMessage> response) override { sent.push_back(std::move(response)); }
};

} // namespace transactiontest

using transactiontest::ProxyRoad;

TEST(RequestFailedException, CarriesItsCodeAndAnswersWithTheUnsupportedTagOnly)
{
    const RequestFailedException failure(420, "Unsupported required: foo", "a warning", "foo");
    const RequestFailedException copy = failure;
    EXPECT_EQ(copy.toString(), "RequestFailedException: 420 Unsupported required: foo");
    EXPECT_TRUE(copy.hasWarning());
    EXPECT_EQ(copy.getWarning(), "a warning");
    const auto request =
        siptest::parsed(transactiontest::message("MESSAGE", "127.0.0.1:5070;branch=z9hG4bK-1", "<sip:a@b>;tag=1"));
    const auto answer = copy.createReject(*request, "Softphone Tunnel");
    EXPECT_EQ(answer->statusCode(), 420);
    EXPECT_EQ(answer->tokens(sipstack::TokenHeader::Unsupported), std::vector<std::string>{"foo"});
    EXPECT_EQ(answer->encode().find("a warning"), std::string::npos);
    EXPECT_EQ(answer->encode().find("Unsupported required"), std::string::npos);
    EXPECT_EQ(answer->headerValue("Server").rfind("Softphone Tunnel/", 0), 0u);

    RequestFailedException later(503, "Too many calls waiting");
    later.setRetryAfter(7);
    EXPECT_EQ(later.createReject(*request, "")->headerValue("Retry-After"), "7");

    const RequestFailedException plain(480, "No user here");
    EXPECT_FALSE(plain.hasWarning());
    EXPECT_FALSE(plain.hasUnsupported());
    EXPECT_FALSE(plain.createReject(*request, "")->exists(sipstack::TokenHeader::Unsupported));
    EXPECT_FALSE(plain.createReject(*request, "")->hasHeader("Retry-After"));
}

// A refusal's text reaches a softphone that shows no body through a Warning: code 399, the agent
// the proxy's host and port as the softphone addresses it, the text quoted.
TEST(SipProxyTransaction, ARefusalsWarningNamesTheProxyAsAgent)
{
    struct Case {
        const char* ownUri;
        const char* warning;
    };
    const Case cases[] = {
        {"sip:192.0.2.5:5071", "399 192.0.2.5:5071 \"Not \\\"more\\\" than 3\""},
        {"sip:proxy.example.com", "399 proxy.example.com \"Not \\\"more\\\" than 3\""},
    };
    for (const Case& c : cases) {
        siptest::FakeProxy proxy;
        proxy.ownUri = sipstack::Uri(std::string_view(c.ownUri));
        transactiontest::BareTransaction transaction(
            siptest::parsed(transactiontest::message("REGISTER", "127.0.0.1:5070;branch=z9hG4bK-1", "<sip:a@b>;tag=1")),
            proxy);
        transaction.rejectWithWarning(503, "Not \"more\" than 3");
        ASSERT_EQ(transaction.sent.size(), 1u) << c.ownUri;
        EXPECT_EQ(transaction.sent[0]->statusCode(), 503);
        EXPECT_EQ(transaction.sent[0]->headerValue("Warning"), c.warning) << c.ownUri;
    }
}

// RFC 2543 matching of an ACK or CANCEL to the transaction of its request.
TEST(SipProxyTransaction, MatchesByCallIdSequenceSenderFromAndTo)
{
    siptest::FakeProxy proxy;
    const transactiontest::BareTransaction transaction(
        siptest::parsed(transactiontest::message("INVITE", "127.0.0.1:5070", "<sip:a@b>;tag=1")), proxy);
    struct Case {
        const char* name;
        std::string text;
        bool matches;
    };
    using transactiontest::message;
    const Case cases[] = {
        {"same", message("CANCEL", "127.0.0.1:5070;branch=x", "<sip:a@b>;tag=1"), true},
        {"another address of this host, same port", message("CANCEL", "localhost:5070", "<sip:a@b>;tag=1"), true},
        {"another address of this host, other port", message("CANCEL", "localhost:5071", "<sip:a@b>;tag=1"), false},
        {"other host", message("CANCEL", "192.0.2.1:5070", "<sip:a@b>;tag=1"), false},
        {"other From tag", message("CANCEL", "127.0.0.1:5070", "<sip:a@b>;tag=2"), false},
        {"no From tag, same From URI", message("ACK", "127.0.0.1:5070", "<sip:a@b>"), true},
        {"no From tag, other From URI", message("ACK", "127.0.0.1:5070", "<sip:z@b>"), false},
        {"other To", message("ACK", "127.0.0.1:5070", "<sip:a@b>;tag=1", "<sip:carol@example.com>"), false},
        {"other Call-ID", message("ACK", "127.0.0.1:5070", "<sip:a@b>;tag=1", "<sip:bob@example.com>", "m2"), false},
        {"other sequence", message("ACK", "127.0.0.1:5070", "<sip:a@b>;tag=1", "<sip:bob@example.com>", "m1", 4),
         false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(transaction.matches(*siptest::parsed(c.text)), c.matches) << c.name;
    }
}

// A registering softphone is taken as served by STUN only when its own (bottom) Via shows a NAT
// between it and the proxy, an rport other than its sent-by port, and names as sent-by the public
// address NAT discovery found, which is no address of this host.
TEST(SipProxyTransaction, AHostIsStunServedOnlyWhenItsRportDiffersFromItsSentByPort)
{
    struct Case {
        const char* name;
        std::string vias;
        std::string publicAddress;
        bool served;
    };
    const std::string bottom = "\r\nVia: SIP/2.0/UDP ";
    const Case cases[] = {
        {"public sent-by, another rport", "198.51.100.7:5060;rport=40000", "198.51.100.7", true},
        {"rport equal to the sent-by port: no NAT", "198.51.100.7:5060;rport=5060", "198.51.100.7", false},
        {"rport without a value", "198.51.100.7:5060;rport", "198.51.100.7", false},
        {"no rport", "198.51.100.7:5060", "198.51.100.7", false},
        {"sent-by not the public address", "192.0.2.1:5060;rport=40000", "198.51.100.7", false},
        {"no public address found", "198.51.100.7:5060;rport=40000", "", false},
        {"sent-by an address of this host", "127.0.0.1:5060;rport=40000", "127.0.0.1", false},
        {"only the originator's Via counts: it is", "192.0.2.1:5060;rport=5060" + bottom + "198.51.100.7:5060;rport=40000",
         "198.51.100.7", true},
        {"only the originator's Via counts: it is not",
         "198.51.100.7:5060;rport=40000" + bottom + "198.51.100.7:5060;rport=5060", "198.51.100.7", false},
    };
    for (const Case& c : cases) {
        siptest::FakeProxy proxy;
        proxy.publicAddress = c.publicAddress;
        const transactiontest::BareTransaction transaction(
            siptest::parsed(transactiontest::message("REGISTER", c.vias, "<sip:a@b>;tag=1")), proxy);
        EXPECT_EQ(transaction.fromStunSupportingHost(), c.served) << c.name;
    }
}

// A 100 from upstream is the proxy's own business; a 180 passes without ending the transaction;
// the final answer passes and ends it. With ICE on, an OPTIONS answer's Contact says so.
TEST(SipProxyTransaction, AnswersPassBackByTheirClass)
{
    ProxyRoad road;
    (void)road.engine.config.setIceEnabled(true);
    road.start();
    road.phoneSends(road.request("OPTIONS"));
    // ICE on sends every request to the server over TCP: no TCP listener there, so the stack's
    // 503 brings it back over UDP.
    const auto forwarded = road.atServer();
    ASSERT_NE(forwarded, nullptr);
    road.serverAnswers(*forwarded, 100);
    road.serverAnswers(*forwarded, 180);
    const auto trying = road.atPhone();
    ASSERT_NE(trying, nullptr);
    EXPECT_EQ(trying->statusCode(), 100);
    const auto ringing = road.atPhone();
    ASSERT_NE(ringing, nullptr);
    EXPECT_EQ(ringing->statusCode(), 180);
    EXPECT_FALSE(road.proxy->getRequestMap().isEmpty());
    auto ok = sipstack::Helper::makeResponse(*forwarded, 200);
    ok->setContacts({sipstack::NameAddr("<sip:bob@127.0.0.1:5099>"), sipstack::NameAddr("<sip:bob@127.0.0.1:5098>")});
    road.server.sendTo(road.proxy->getSipPort(), ok->encode());
    const auto answer = road.atPhone();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 200);
    ASSERT_EQ(answer->contacts().size(), 2u);
    EXPECT_TRUE(answer->contacts()[0].hasParam("+sip.ice"));
    EXPECT_FALSE(answer->contacts()[1].hasParam("+sip.ice"));
    EXPECT_TRUE(road.proxy->getRequestMap().isEmpty());
}

// A softphone without RFC 3261 branches still gets its answers: they carry its request's id.
TEST(SipProxyTransaction, AnOldSoftphonesAnswersFindItsTransaction)
{
    ProxyRoad road;
    road.start();
    road.phoneSends(road.request("MESSAGE", {}, "old-style-1"));
    const auto forwarded = road.atServer();
    ASSERT_NE(forwarded, nullptr);
    EXPECT_TRUE(forwarded->topVia().hasMagicCookie());
    road.serverAnswers(*forwarded, 200);
    int tryings = 0;
    const auto answer = road.phone.receiveSkippingTrying(road.engine.reactor, tryings);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 200);
    EXPECT_EQ(answer->topVia().branch(), "old-style-1");
}

// The softphone's CANCEL is matched to the open transaction, answered 200 and sent on with the
// branch of the request it cancels; the proxy's own Route entry is taken off on the way.
TEST(SipProxyTransaction, ACancelFollowsItsRequestsBranchAndTheOwnRouteIsRemoved)
{
    ProxyRoad road;
    road.start();
    const std::string routes =
        "Route: <sip:127.0.0.1:" + std::to_string(road.proxy->getSipPort()) + ";lr>, <sip:next@192.0.2.9;lr>\r\n";
    road.phoneSends(road.request("SUBSCRIBE", routes + "Event: presence\r\n"));
    const auto forwarded = road.atServer();
    ASSERT_NE(forwarded, nullptr);
    ASSERT_EQ(forwarded->routes().size(), 1u);
    EXPECT_EQ(forwarded->routes()[0].uri().host(), "192.0.2.9");

    road.phoneSends(road.request("CANCEL"));
    const auto cancel = road.atServer();
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->methodName(), "CANCEL");
    EXPECT_EQ(cancel->topVia().branch(), forwarded->topVia().branch());
    int tryings = 0;
    const auto answer = road.phone.receiveSkippingTrying(road.engine.reactor, tryings);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->statusCode(), 200);
    EXPECT_EQ(answer->cseqMethodName(), "CANCEL");
    EXPECT_FALSE(road.proxy->getRequestMap().isEmpty()); // the SUBSCRIBE waits for its answer
}

// A strict router before the proxy put the proxy's address in the request-URI and the real
// target in the last Route: the target goes back into the request-URI and leaves the Routes.
TEST(SipProxyTransaction, AStrictRoutersRequestTakesItsTargetFromTheLastRoute)
{
    ProxyRoad road;
    road.start();
    const std::string own = "sip:127.0.0.1:" + std::to_string(road.proxy->getSipPort());
    const std::string routes = "Route: <sip:next@192.0.2.9;lr>, <sip:carol@example.org>\r\n";
    road.phoneSends(road.request("SUBSCRIBE", routes + "Event: presence\r\n", "z9hG4bK-strict", "strict", own));
    const auto forwarded = road.atServer();
    ASSERT_NE(forwarded, nullptr);
    EXPECT_EQ(forwarded->requestUri().toString(), "sip:carol@example.org");
    ASSERT_EQ(forwarded->routes().size(), 1u);
    EXPECT_EQ(forwarded->routes()[0].uri().host(), "192.0.2.9");
}

// A request to be dropped is logged with the reason and done at once, whatever it holds.
TEST(RequestIgnorer, LogsTheRequestAndIsDone)
{
    testsupport::TraceCapture log("SIP", "SEVERE");
    siptest::FakeProxy proxy;
    std::string text = transactiontest::message("MESSAGE", "127.0.0.1:5070;branch=z9hG4bK-1", "<sip:a@b>;tag=1");
    text.insert(text.find("Content-Length"), "Max-Forwards: 0\r\n");
    RequestIgnorer ignorer(siptest::parsed(text), proxy, "not wanted");
    ignorer.validateRequest();
    ignorer.processRequest();
    EXPECT_TRUE(ignorer.isDone());
    EXPECT_TRUE(log.contains("Ignoring SipReq: MESSAGE sip:bob@example.com"));
    EXPECT_TRUE(log.contains(": not wanted"));
}
