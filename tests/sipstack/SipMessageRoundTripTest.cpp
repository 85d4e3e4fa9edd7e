// Real messages parsed, changed through the accessors, encoded and parsed again: the change is
// there and nothing else moved.

#include "sipstack/SipMessage.h"
#include "support/LineEnds.h"

#include <gtest/gtest.h>

#include <functional>

using namespace sipstack;
using testsupport::crlf;

namespace {

// One row of the table: the original must print back unchanged, and after the edit it must print
// as expected.
struct RoundTrip {
    std::string name;
    std::string original;
    // Returns nothing, so it may use ASSERT; a failure there leaves the edit, not the test around
    // it.
    std::function<void(SipMessage&)> edit;
    // The original text with the change made by hand.
    std::string expected;
};

Uri uriWithParams(const std::string& text, std::initializer_list<const char*> flags)
{
    Uri uri(text);
    for (const char* flag : flags) {
        uri.setParam(flag);
    }
    return uri;
}

// Like the other originals, written with the header order and spelling the encoder uses, because
// the test first compares the untouched message byte for byte. The blank line at the end closes
// the headers and has to stay.
const std::string registerRequest = crlf(R"(REGISTER sip:registrar.example.com SIP/2.0
Via: SIP/2.0/UDP 192.0.2.10:5062;branch=z9hG4bK-reg-1;rport
Max-Forwards: 70
From: "Alice" <sip:alice@example.com>;tag=a73kszlfl
To: "Alice" <sip:alice@example.com>
Call-ID: 1j9FpLxk3uxtm8tn@192.0.2.10
CSeq: 1 REGISTER
Contact: <sip:alice@192.0.2.10:5062;transport=udp>;expires=3600
Supported: path, outbound
User-Agent: Softphone/4.2 (Linux)
Expires: 3600
Content-Length: 0

)");

// Kept with plain line feeds; withBody() converts it when the message is put together.
const std::string inviteSdp = R"(v=0
o=alice 2890844526 2890844526 IN IP4 192.0.2.10
s=-
c=IN IP4 192.0.2.10
t=0 0
m=audio 49170 RTP/AVP 0 8 101
a=rtpmap:0 PCMU/8000
a=rtpmap:101 telephone-event/8000
a=rtcp:49171
a=sendrecv
)";

// Differs from inviteSdp in the c= address and the audio port; the rtcp line is gone and a
// candidate stands last.
const std::string rewrittenSdp = R"(v=0
o=alice 2890844526 2890844526 IN IP4 192.0.2.10
s=-
c=IN IP4 203.0.113.5
t=0 0
m=audio 40000 RTP/AVP 0 8 101
a=rtpmap:0 PCMU/8000
a=rtpmap:101 telephone-event/8000
a=sendrecv
a=candidate:1 1 UDP 126 203.0.113.5 40000 typ host
)";

// Content-Length, the empty line and the body.
std::string withBody(const std::string& body)
{
    // The length is taken after the conversion, since each line end then counts two bytes: the ten
    // lines of inviteSdp make it ten more than the plain text.
    return "Content-Length: " + std::to_string(crlf(body).size()) + "\r\n\r\n" + crlf(body);
}

// Has to stay below inviteSdp, because constants in one file are initialised from top to bottom
// and this one reads it.
const std::string inviteRequest = crlf(R"(INVITE sip:bob@biloxi.example.com SIP/2.0
Via: SIP/2.0/UDP 192.0.2.10:5062;branch=z9hG4bK-inv-1;rport
Max-Forwards: 70
From: <sip:alice@example.com>;tag=9fxced76sl
To: <sip:bob@biloxi.example.com>
Call-ID: 3848276298220188511@192.0.2.10
CSeq: 2 INVITE
Contact: <sip:alice@192.0.2.10:5062>
Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, INFO
Supported: replaces
Content-Type: application/sdp
)") + withBody(inviteSdp);

// Two Via and two Record-Route lines, so the edit can show that it touches the intended one of
// each pair.
const std::string okWithRecordRoute = crlf(R"(SIP/2.0 200 OK
Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKproxy1;rport=5060
Via: SIP/2.0/UDP 127.0.0.1:5062;received=127.0.0.1
Record-Route: <sip:ss2.biloxi.example.com;lr>
Record-Route: <sip:10.0.0.1:5060;lr>
From: <sip:alice@example.com>;tag=9fxced76sl
To: <sip:bob@biloxi.example.com>;tag=8321234356
Call-ID: 3848276298220188511@192.0.2.10
CSeq: 3 INVITE
Contact: <sip:bob@192.0.2.4>
com.tessaron.RelayHost: 198.51.100.9
Server: Tessaron/3.1.0-0012
Content-Length: 0

)");

// Three routes, so that taking off the first and the last leaves the middle one.
const std::string cancelRequest = crlf(R"(CANCEL sip:bob@192.0.2.4 SIP/2.0
Via: SIP/2.0/UDP 192.0.2.10:5062;branch=z9hG4bK-inv-1;rport
Max-Forwards: 70
Route: <sip:10.0.0.1:5060;lr>
Route: <sip:ss1.example.com;lr>
Route: <sip:ss2.biloxi.example.com;lr>
From: <sip:alice@example.com>;tag=9fxced76sl
To: <sip:bob@biloxi.example.com>
Call-ID: 3848276298220188511@192.0.2.10
CSeq: 2 CANCEL
Content-Length: 0

)");

// Carries no Route, so the edit has to create the line.
const std::string ackRequest = crlf(R"(ACK sip:bob@192.0.2.4 SIP/2.0
Via: SIP/2.0/UDP 192.0.2.10:5062;branch=z9hG4bK-ack-2;rport
Max-Forwards: 70
From: <sip:alice@example.com>;tag=9fxced76sl
To: <sip:bob@biloxi.example.com>;tag=8321234356
Call-ID: 3848276298220188511@192.0.2.10
CSeq: 2 ACK
Content-Length: 0

)");

// INFO is one token of several in Allow, while Require holds a single one; removing a token gives
// a different result in each.
const std::string optionsAnswer = crlf(R"(SIP/2.0 200 OK
Via: SIP/2.0/UDP 192.0.2.10:5062;branch=z9hG4bK-opt-7
From: <sip:alice@example.com>;tag=1928301774
To: <sip:server.example.net>;tag=a6c85cf
Call-ID: a84b4c76e66710
CSeq: 63104 OPTIONS
Contact: <sip:server.example.net>
Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, INFO
Require: com.tessaron.DirectMedia
Content-Length: 0

)");

// Built on the first call, which comes from a running test, when the constants above have been
// initialised.
const std::vector<RoundTrip>& roundTrips()
{
    static const std::vector<RoundTrip> table{
        {"REGISTER made ready for the registrar", registerRequest,
         [](SipMessage& m) {
             // 70 becomes 69.
             m.setMaxForwards(m.maxForwards() - 1);
             // Neither transport nor rport is set here, yet the expected line has UDP and rport: a
             // new Via starts with both.
             Via own;
             own.setSentHost("10.0.0.1");
             own.setSentPort(5060);
             // Only the part after the prefix is given; z9hG4bK is put in front when the line is
             // printed.
             own.setBranchTransactionId("0a1b2c");
             m.pushVia(own);
             // The getters give lists to work on, so a change counts only once it is set back. The
             // list is empty here, and inserting at its beginning is still valid.
             std::vector<NameAddr> paths = m.paths();
             paths.insert(paths.begin(), NameAddr(uriWithParams("sip:10.0.0.1:5060", {"lr"})));
             m.setPaths(paths);
             // The message has no Require, so a new line appears after the other headers.
             // Supported exists, so its token joins that list as ", stun".
             m.addToken(TokenHeader::Require, "path");
             m.addToken(TokenHeader::Supported, "stun");
             std::vector<NameAddr> contacts = m.contacts();
             // front() relies on the message having a contact, which this one does.
             contacts.front().setParam("+sip.ice");
             m.setContacts(contacts);
             std::vector<NameAddr> routes = m.routes();
             // Unlike the new Path, which prints after Expires, a new Route has a fixed place
             // between Max-Forwards and From.
             routes.insert(routes.begin(), NameAddr(uriWithParams("sip:198.51.100.7:5060", {"lr", "keep-crlf"})));
             m.setRoutes(routes);
         },
         crlf(R"(REGISTER sip:registrar.example.com SIP/2.0
Via: SIP/2.0/UDP 10.0.0.1:5060;rport;branch=z9hG4bK0a1b2c
Via: SIP/2.0/UDP 192.0.2.10:5062;branch=z9hG4bK-reg-1;rport
Max-Forwards: 69
Route: <sip:198.51.100.7:5060;lr;keep-crlf>
From: "Alice" <sip:alice@example.com>;tag=a73kszlfl
To: "Alice" <sip:alice@example.com>
Call-ID: 1j9FpLxk3uxtm8tn@192.0.2.10
CSeq: 1 REGISTER
Contact: <sip:alice@192.0.2.10:5062;transport=udp>;expires=3600;+sip.ice
Supported: path, outbound, stun
User-Agent: Softphone/4.2 (Linux)
Expires: 3600
Path: <sip:10.0.0.1:5060;lr>
Require: path
Content-Length: 0

)")},
        {"INVITE with its SDP rewritten", inviteRequest,
         [](SipMessage& m) {
             // The body is edited in place: the changes show in encode() without being set back,
             // and Content-Length follows the new text.
             SdpContents* sdp = m.getSdp();
             ASSERT_NE(sdp, nullptr);
             sdp->setConnectionAddress("203.0.113.5");
             SdpMedium& audio = sdp->media().at(0);
             audio.setPort(40000);
             audio.attributes().removeAll("rtcp");
             audio.attributes().add("candidate", "1 1 UDP 126 203.0.113.5 40000 typ host");
             // Front does not mean the top of the message: the line prints after Supported and
             // just before Content-Type.
             m.pushFrontHeader("com.tessaron.DirectMedia", "Preferred");
             // The number goes from 2 to 3; the method beside it stays INVITE.
             m.setCSeqSequence(m.cseqSequence() + 1);
             std::vector<NameAddr> recordRoutes = m.recordRoutes();
             recordRoutes.insert(recordRoutes.begin(), NameAddr(uriWithParams("sip:10.0.0.1:5060", {"lr"})));
             m.setRecordRoutes(recordRoutes);
         },
         crlf(R"(INVITE sip:bob@biloxi.example.com SIP/2.0
Via: SIP/2.0/UDP 192.0.2.10:5062;branch=z9hG4bK-inv-1;rport
Max-Forwards: 70
Record-Route: <sip:10.0.0.1:5060;lr>
From: <sip:alice@example.com>;tag=9fxced76sl
To: <sip:bob@biloxi.example.com>
Call-ID: 3848276298220188511@192.0.2.10
CSeq: 3 INVITE
Contact: <sip:alice@192.0.2.10:5062>
Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, INFO
Supported: replaces
com.tessaron.DirectMedia: Preferred
Content-Type: application/sdp
)") + withBody(rewrittenSdp)},
        {"200 with Record-Route passed back to a loopback client", okWithRecordRoute,
         [](SipMessage& m) {
             // Takes off the topmost Via, leaving the loopback client's own.
             m.popVia();
             std::vector<NameAddr> recordRoutes = m.recordRoutes();
             // A copy, so it has to be put back with setUri(), and the list with
             // setRecordRoutes(). Only the host changes; port 5060 and lr stay.
             Uri last = recordRoutes.back().uri();
             last.setHost("127.0.0.1");
             recordRoutes.back().setUri(last);
             m.setRecordRoutes(recordRoutes);
             m.removeHeader("com.tessaron.RelayHost");
             m.setCSeqSequence(m.cseqSequence() - 1);
             std::vector<NameAddr> contacts = m.contacts();
             contacts.front().setParam("expires", "1200");
             m.setContacts(contacts);
         },
         crlf(R"(SIP/2.0 200 OK
Via: SIP/2.0/UDP 127.0.0.1:5062;received=127.0.0.1
Record-Route: <sip:ss2.biloxi.example.com;lr>
Record-Route: <sip:127.0.0.1:5060;lr>
From: <sip:alice@example.com>;tag=9fxced76sl
To: <sip:bob@biloxi.example.com>;tag=8321234356
Call-ID: 3848276298220188511@192.0.2.10
CSeq: 2 INVITE
Contact: <sip:bob@192.0.2.4>;expires=1200
Server: Tessaron/3.1.0-0012
Content-Length: 0

)")},
        {"CANCEL through a strict route", cancelRequest,
         [](SipMessage& m) {
             // The order matters. The first route goes, the last (ss2) becomes the request URI,
             // and only then is it popped; popping earlier would make ss1 the target. One route,
             // ss1, remains, and the request URI keeps the lr parameter it had as a route.
             std::vector<NameAddr> routes = m.routes();
             routes.erase(routes.begin());
             m.setRequestUri(routes.back().uri());
             routes.pop_back();
             m.setRoutes(routes);
             m.setMaxForwards(m.maxForwards() - 1);
         },
         crlf(R"(CANCEL sip:ss2.biloxi.example.com;lr SIP/2.0
Via: SIP/2.0/UDP 192.0.2.10:5062;branch=z9hG4bK-inv-1;rport
Max-Forwards: 69
Route: <sip:ss1.example.com;lr>
From: <sip:alice@example.com>;tag=9fxced76sl
To: <sip:bob@biloxi.example.com>
Call-ID: 3848276298220188511@192.0.2.10
CSeq: 2 CANCEL
Content-Length: 0

)")},
        {"ACK sent on over TCP", ackRequest,
         [](SipMessage& m) {
             Via top = m.topVia();
             top.setTransport("TCP");
             // The Via already had rport without a value, so it is filled in where it stands;
             // received is new and goes to the end.
             top.setParam("rport", "40312");
             top.setParam("received", "198.51.100.20");
             m.setTopVia(top);
             std::vector<NameAddr> routes = m.routes();
             routes.push_back(NameAddr(uriWithParams("sip:ss1.example.com", {"lr"})));
             m.setRoutes(routes);
             NameAddr to = m.to();
             // Replaces the tag that is there, so the header does not end up with two.
             to.setParam("tag", "x99");
             m.setTo(to);
         },
         crlf(R"(ACK sip:bob@192.0.2.4 SIP/2.0
Via: SIP/2.0/TCP 192.0.2.10:5062;branch=z9hG4bK-ack-2;rport=40312;received=198.51.100.20
Max-Forwards: 70
Route: <sip:ss1.example.com;lr>
From: <sip:alice@example.com>;tag=9fxced76sl
To: <sip:bob@biloxi.example.com>;tag=x99
Call-ID: 3848276298220188511@192.0.2.10
CSeq: 2 ACK
Content-Length: 0

)")},
        {"OPTIONS answer with token lists trimmed", optionsAnswer,
         [](SipMessage& m) {
             // The other tokens keep their order, and no comma is left behind.
             m.removeToken(TokenHeader::Allow, "INFO");
             // This was the only token, so the whole Require line has to disappear instead of
             // printing empty.
             m.removeToken(TokenHeader::Require, "com.tessaron.DirectMedia");
             m.addToken(TokenHeader::Unsupported, "foo");
             // There was no Server header, so setting it adds one.
             m.setHeader("Server", "Tessaron/3.0.0-0078");
         },
         crlf(R"(SIP/2.0 200 OK
Via: SIP/2.0/UDP 192.0.2.10:5062;branch=z9hG4bK-opt-7
From: <sip:alice@example.com>;tag=1928301774
To: <sip:server.example.net>;tag=a6c85cf
Call-ID: a84b4c76e66710
CSeq: 63104 OPTIONS
Contact: <sip:server.example.net>
Allow: INVITE, ACK, CANCEL, OPTIONS, BYE
Unsupported: foo
Server: Tessaron/3.0.0-0078
Content-Length: 0

)")},
    };
    return table;
}

} // namespace

TEST(SipMessageRoundTrip, EditsShowAndNothingElseMoves)
{
    // A failed ASSERT ends the whole test, so the rows after it do not run; the trace names the
    // row that stopped it.
    for (const RoundTrip& row : roundTrips()) {
        SCOPED_TRACE(row.name);
        const std::unique_ptr<SipMessage> message = SipMessage::make(row.original);
        ASSERT_NE(message, nullptr);
        // Untouched, the message goes out as it came.
        EXPECT_EQ(message->encode(), row.original);
        row.edit(*message);
        const std::string sent = message->encode();
        EXPECT_EQ(sent, row.expected);
        // Reads back what was sent and prints it once more: the same text must come out, which
        // shows that the edited message is itself valid input.
        const std::unique_ptr<SipMessage> again = SipMessage::make(sent);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->encode(), sent);
    }
}

TEST(SipMessageRoundTrip, PrintsCanonicalLinesAndTheRealContentLength)
{
    const std::unique_ptr<SipMessage> invite = SipMessage::make(inviteRequest);
    ASSERT_NE(invite, nullptr);
    // withBody() counted the length in this text from the body, so equality also pins the
    // Content-Length that is printed.
    EXPECT_EQ(invite->encode(), inviteRequest);
}
