// The builders checked field by field against RFC 3261 8.2.6, 9.1 and 17.1.1.3.

#include "sipstack/Helper.h"
#include "sipstack/BaseException.h"
#include "support/LineEnds.h"

#include <gtest/gtest.h>

using namespace sipstack;
using testsupport::crlf;

namespace {

// Each header here feeds a check below: two Vias show which of them a builder copies, the To
// without a tag shows when one is added, and Max-Forwards 69 differs from the 70 of a newly built
// request. The body is "v=0" and "s=-"; with two-byte CRLF line ends that is 5 + 5 = 10 bytes,
// matching Content-Length. With bare newlines it would be 8, so the text has to go through crlf().
const std::string invite = crlf(R"(INVITE sip:bob@biloxi.example.com SIP/2.0
Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKproxyA;rport
Via: SIP/2.0/UDP 192.0.2.10:5062;branch=z9hG4bKclient;received=198.51.100.3;rport=61000
Max-Forwards: 69
Route: <sip:ss1.example.com;lr>
Route: <sip:ss2.biloxi.example.com;lr>
Record-Route: <sip:10.0.0.1:5060;lr>
From: "Alice" <sip:alice@atlanta.example.com>;tag=9fxced76sl
To: Bob <sip:bob@biloxi.example.com>
Call-ID: 3848276298220188511@atlanta.example.com
CSeq: 314159 INVITE
Contact: <sip:alice@192.0.2.10:5062>
Timestamp: 54
Content-Type: application/sdp
Content-Length: 10

v=0
s=-
)");

// Turns the list into texts so that one EXPECT_EQ compares the number of entries, their order and
// all their printed parameters, and a failure shows the differing values.
std::vector<std::string> printed(const std::vector<Via>& vias)
{
    std::vector<std::string> texts;
    for (const Via& via : vias) {
        texts.push_back(via.toString());
    }
    return texts;
}

// The same for the Route and Record-Route lists, whose order matters because it is the path that
// requests take.
std::vector<std::string> printed(const std::vector<NameAddr>& addrs)
{
    std::vector<std::string> texts;
    for (const NameAddr& addr : addrs) {
        texts.push_back(addr.toString());
    }
    return texts;
}

std::unique_ptr<SipMessage> parse(const std::string& text)
{
    std::unique_ptr<SipMessage> message = SipMessage::make(text);
    // gtest's ASSERT macros return without a value and fit only void functions, hence EXPECT here:
    // a null is recorded as a failure and still returned.
    EXPECT_NE(message, nullptr);
    return message;
}

} // namespace

TEST(Helper, ResponsesCopyTheRequestsIdentifiers)
{
    const std::unique_ptr<SipMessage> request = parse(invite);
    // 486 stands for a final failure, which sets up no dialog. That is why Record-Route, Contact
    // and Timestamp are expected to be missing further down.
    const std::unique_ptr<SipMessage> busy = Helper::makeResponse(*request, 486);
    EXPECT_TRUE(busy->isResponse());
    EXPECT_EQ(busy->statusCode(), 486);
    EXPECT_EQ(busy->reason(), "Busy Here");
    // 8.2.6.2: the Vias in order, From, Call-ID and CSeq equal to the request's.
    EXPECT_EQ(printed(busy->vias()), printed(request->vias()));
    EXPECT_EQ(busy->from().toString(), request->from().toString());
    EXPECT_EQ(busy->callId(), request->callId());
    EXPECT_EQ(busy->cseqSequence(), 314159u);
    EXPECT_EQ(busy->cseqMethod(), INVITE);
    // A response has no method in its start line; method() is expected to report that of the
    // request it answers.
    EXPECT_EQ(busy->method(), INVITE);
    // The request's To had no tag: the response gets one of its own.
    const NameAddr to = busy->to();
    // Only the URI is compared, since the added tag makes the full To text differ from the
    // request's.
    EXPECT_EQ(to.uri(), request->to().uri());
    EXPECT_FALSE(to.param("tag").empty());
    // The header itself must be present, not just read as zero, and the request's 10-byte body
    // must not be carried over.
    EXPECT_TRUE(busy->hasContentLength());
    EXPECT_EQ(busy->contentLength(), 0u);
    EXPECT_FALSE(busy->hasMaxForwards());
    EXPECT_TRUE(busy->contacts().empty());
    EXPECT_TRUE(busy->recordRoutes().empty());
    EXPECT_FALSE(busy->hasHeader("Timestamp"));
    EXPECT_FALSE(busy->isExternal());

    const std::unique_ptr<SipMessage> onWire = parse(busy->encode());
    // Parsing the encoded text and encoding it again must change nothing. The transaction id then
    // matches the request's, although one message is a response, because the identifying headers
    // were copied.
    EXPECT_EQ(onWire->encode(), busy->encode());
    EXPECT_EQ(onWire->getTransactionId(), request->getTransactionId());
}

TEST(Helper, ResponseTagsTimestampAndRecordRoute)
{
    const std::unique_ptr<SipMessage> request = parse(invite);
    // 8.2.6.1: a 100 carries no tag of its own but the request's Timestamp.
    const std::unique_ptr<SipMessage> trying = Helper::makeResponse(*request, 100);
    EXPECT_EQ(trying->reason(), "Trying");
    // Checked while the request's To is still without a tag; the steps below change that same
    // request.
    EXPECT_FALSE(trying->to().hasParam("tag"));
    EXPECT_EQ(trying->headerValue("Timestamp"), "54");
    EXPECT_TRUE(trying->recordRoutes().empty());

    // A provisional or success answer that may set up a dialog keeps the Record-Route set.
    const std::unique_ptr<SipMessage> ringing = Helper::makeResponse(*request, 180);
    // The counterpart of the 100 and 486 cases, where the list is empty: the 180 carries the
    // request's one Record-Route entry.
    EXPECT_EQ(printed(ringing->recordRoutes()), printed(request->recordRoutes()));

    // A tag the request already has is kept.
    NameAddr tagged = request->to();
    tagged.setParam("tag", "8321234356");
    // This changes the request in place, so every response built from here on sees a To with a
    // tag. Checks that need the To without one have to stay above.
    request->setTo(tagged);
    EXPECT_EQ(Helper::makeResponse(*request, 200)->to().param("tag"), "8321234356");

    // A reason passed by the caller replaces the standard phrase for the code.
    EXPECT_EQ(Helper::makeResponse(*request, 488, "Requiring direct media on a re-invite!")->reason(),
              "Requiring direct media on a re-invite!");
    // Only a request can be answered: given the 180, which is itself a response, the builder
    // throws.
    EXPECT_THROW(Helper::makeResponse(*ringing, 200), BaseException);
}

TEST(Helper, TwoResponsesGetDifferentTags)
{
    const std::unique_ptr<SipMessage> request = parse(invite);
    // The tag is made anew on each call, not derived from the request. Code that has to repeat a
    // response to a request without a To tag must therefore keep the first one, as building it
    // again gives another tag.
    EXPECT_NE(Helper::makeResponse(*request, 404)->to().param("tag"),
              Helper::makeResponse(*request, 404)->to().param("tag"));
}

TEST(Helper, CancelFollowsRfc3261Section9_1)
{
    const std::unique_ptr<SipMessage> request = parse(invite);
    const std::unique_ptr<SipMessage> cancel = Helper::makeCancel(*request);
    EXPECT_EQ(cancel->method(), CANCEL);
    EXPECT_EQ(cancel->requestUri(), request->requestUri());
    EXPECT_EQ(cancel->callId(), request->callId());
    EXPECT_EQ(cancel->from().toString(), request->from().toString());
    // Copied as it stands, so here the CANCEL's To has no tag either.
    EXPECT_EQ(cancel->to().toString(), request->to().toString());
    // The sequence number stays that of the INVITE while the method beside it becomes CANCEL.
    EXPECT_EQ(cancel->cseqSequence(), 314159u);
    EXPECT_EQ(cancel->cseqMethod(), CANCEL);
    // Only the top Via, with the same branch, so that it meets the INVITE's transaction.
    ASSERT_EQ(cancel->vias().size(), 1u);
    EXPECT_EQ(cancel->topVia().toString(), request->topVia().toString());
    EXPECT_EQ(cancel->getTransactionId(), request->getTransactionId());
    // With the same Route set the CANCEL takes the same path as the INVITE it is meant to stop.
    EXPECT_EQ(printed(cancel->routes()), printed(request->routes()));
    // Set afresh, not taken from the request, which has 69.
    EXPECT_EQ(cancel->maxForwards(), 70);
    EXPECT_TRUE(cancel->recordRoutes().empty());
    EXPECT_TRUE(cancel->contacts().empty());
    EXPECT_EQ(cancel->contentLength(), 0u);
    // The INVITE's application/sdp must go together with its body; an absent Content-Type reads as
    // an empty string.
    EXPECT_EQ(cancel->contentType(), "");
    EXPECT_EQ(parse(cancel->encode())->encode(), cancel->encode());
}

TEST(Helper, FailureAckFollowsRfc3261Section17_1_1_3)
{
    const std::unique_ptr<SipMessage> request = parse(invite);
    std::unique_ptr<SipMessage> busy = Helper::makeResponse(*request, 486);
    // Drops the top Via from the response, leaving just the client's. The ACK's single Via,
    // checked below to be the request's top one, can then come only from the request.
    busy->popVia();
    const std::unique_ptr<SipMessage> ack = Helper::makeFailureAck(*request, *busy);
    EXPECT_EQ(ack->method(), ACK);
    EXPECT_EQ(ack->requestUri(), request->requestUri());
    EXPECT_EQ(ack->callId(), request->callId());
    EXPECT_EQ(ack->from().toString(), request->from().toString());
    // The To of the response, with its tag.
    EXPECT_EQ(ack->to().toString(), busy->to().toString());
    EXPECT_FALSE(ack->to().param("tag").empty());
    ASSERT_EQ(ack->vias().size(), 1u);
    EXPECT_EQ(ack->topVia().toString(), request->topVia().toString());
    EXPECT_EQ(ack->cseqSequence(), 314159u);
    EXPECT_EQ(ack->cseqMethod(), ACK);
    EXPECT_EQ(printed(ack->routes()), printed(request->routes()));
    EXPECT_EQ(ack->maxForwards(), 70);
    EXPECT_EQ(ack->contentLength(), 0u);
    // With the arguments swapped, a response stands where the request belongs, and the builder
    // throws.
    EXPECT_THROW(Helper::makeFailureAck(*busy, *request), BaseException);
}

TEST(Helper, NewRequestsCarryFreshIdentifiers)
{
    const NameAddr target(std::string_view("<sip:alice@192.0.2.10:5062>"));
    // This tag is not expected in the result. Two requests built below from this same address must
    // differ in their From tags, so the builder has to replace it.
    const NameAddr from(std::string_view("<sip:bob@biloxi.example.com>;tag=8321234356"));
    const NameAddr contact(Uri("sip:10.0.0.1:5060"));
    const std::unique_ptr<SipMessage> bye = Helper::makeRequest(target, from, contact, BYE);
    EXPECT_EQ(bye->method(), BYE);
    EXPECT_EQ(bye->requestUri().toString(), "sip:alice@192.0.2.10:5062");
    EXPECT_EQ(bye->to().toString(), target.toString());
    EXPECT_EQ(bye->from().uri(), from.uri());
    EXPECT_FALSE(bye->from().param("tag").empty());
    EXPECT_FALSE(bye->callId().empty());
    EXPECT_EQ(bye->cseqSequence(), 1u);
    EXPECT_EQ(bye->cseqMethod(), BYE);
    EXPECT_EQ(bye->maxForwards(), 70);
    // ASSERT rather than EXPECT, because the next line indexes the list and must not run when it
    // is empty.
    ASSERT_EQ(bye->contacts().size(), 1u);
    EXPECT_EQ(bye->contacts()[0].uri(), contact.uri());
    ASSERT_EQ(bye->vias().size(), 1u);
    // The branch has to begin with z9hG4bK, the RFC 3261 mark of a branch that is unique to its
    // transaction.
    EXPECT_TRUE(bye->topVia().hasMagicCookie());
    EXPECT_TRUE(bye->topVia().hasParam("rport"));
    EXPECT_EQ(bye->topVia().transport(), "UDP");

    // The same arguments again, so any difference in Call-ID, tag or transaction id comes from the
    // builder itself.
    const std::unique_ptr<SipMessage> other = Helper::makeRequest(target, from, contact, BYE);
    EXPECT_NE(other->callId(), bye->callId());
    EXPECT_NE(other->from().param("tag"), bye->from().param("tag"));
    EXPECT_NE(other->getTransactionId(), bye->getTransactionId());
    EXPECT_THROW(Helper::makeRequest(target, from, contact, UNKNOWN), BaseException);

    // The sent-by is filled in before sending; the text then reads back the same.
    std::unique_ptr<SipMessage> ready = Helper::makeRequest(target, from, contact, INVITE);
    // This is a copy; the message keeps its old Via until setTopVia puts the changed one back.
    Via via = ready->topVia();
    via.setSentHost("10.0.0.1");
    via.setSentPort(5060);
    ready->setTopVia(via);
    EXPECT_EQ(parse(ready->encode())->encode(), ready->encode());
}

TEST(Helper, StandardReasonPhrases)
{
    // The last two entries test the fallback for codes without a phrase of their own: 699 gets the
    // general text for 6xx and 499 the one for 4xx.
    const std::vector<std::pair<int, std::string>> phrases{{100, "Trying"},
                                                           {180, "Ringing"},
                                                           {183, "Session Progress"},
                                                           {200, "OK"},
                                                           {400, "Bad Request"},
                                                           {404, "Not Found"},
                                                           {416, "Unsupported URI Scheme"},
                                                           {420, "Bad Extension"},
                                                           {481, "Call/Transaction Does Not Exist"},
                                                           {483, "Too Many Hops"},
                                                           {487, "Request Terminated"},
                                                           {491, "Request Pending"},
                                                           {503, "Service Unavailable"},
                                                           {699, "Global Failure"},
                                                           {499, "Client Error"}};
    for (const auto& [code, phrase] : phrases) {
        // EXPECT lets the loop go on after a mismatch, and the streamed code tells which entry
        // failed.
        EXPECT_EQ(Helper::reasonPhrase(code), phrase) << code;
    }
}
