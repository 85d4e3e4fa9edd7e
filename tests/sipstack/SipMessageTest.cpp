/*
 * Pins down how SipMessage reads, edits and writes SIP text, without network or threads. Tests
 * start from one OPTIONS text, mostly change a line of it with withLine, read it with parse, and
 * then check either the accessors or the encoded text. Edits are proved by looking into encode()
 * or by parsing its result once more, so a change that shows in the object but not on the wire
 * fails. The tests share only that constant text, so they can run in any order.
 */
#include "sipstack/SipMessage.h"
#include "sipstack/BaseException.h"
#include "sipstack/KeepAliveMessage.h"
#include "sipstack/ParseError.h"
#include "support/LineEnds.h"

#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

using namespace sipstack;
using testsupport::crlf;

namespace {

// Later tests count on the oddities here: two Vias, of which the first has an rport without a
// value, a Require with a repeated token, Supported split between its long name and the compact k,
// and a header given twice. The empty line at the end closes the header section.
const std::string options = crlf(R"(OPTIONS sip:bob@biloxi.example.com SIP/2.0
Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776asdhds;rport
Via: SIP/2.0/TCP 192.0.2.7:5070;branch=z9hG4bKfirst;received=198.51.100.3;rport=61000
Max-Forwards: 70
To: Bob <sip:bob@biloxi.example.com>
From: Alice <sip:alice@atlanta.example.com>;tag=1928301774
Call-ID: a84b4c76e66710@pc33.atlanta.example.com
CSeq: 63104 OPTIONS
Contact: <sip:alice@pc33.atlanta.example.com>
Require: a, b, a
Supported: path
k: 100rel
X-Custom-Thing: one
X-Custom-Thing: two
Content-Length: 0

)");

// EXPECT is used since an ASSERT cannot stand in a function that returns a value. A null therefore
// still reaches the caller, after the failing text has been reported.
std::unique_ptr<SipMessage> parse(const std::string& text)
{
    std::unique_ptr<SipMessage> message = SipMessage::make(text);
    EXPECT_NE(message, nullptr) << text;
    return message;
}

// A copy of the OPTIONS with one header line replaced.
std::string withLine(const std::string& from, const std::string& to)
{
    std::string text = options;
    // Only the first match is replaced, so the text given must be long enough to hit the line
    // meant: "OPTIONS sip:bob" finds the request line and leaves the CSeq alone. Content-Length is
    // not adjusted to the change.
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // If the line was not found, at is npos and replace throws std::out_of_range. The test then
    // ends here and does not run on with an unchanged message.
    return text.replace(at, from.size(), to);
}

} // namespace

TEST(SipMessage, MethodNumbersAreTheKeyNumbers)
{
    // The numbers are written out as plain integers so that reordering the enumeration fails here.
    // 10 is not among them. Names are matched with their case: "invite" gives 0, just as the
    // unknown "BENOTIFY" does.
    const std::vector<std::pair<std::string, int>> methods{
        {"ACK", 1},      {"BYE", 2},      {"CANCEL", 3},    {"INVITE", 4},   {"NOTIFY", 5}, {"OPTIONS", 6},
        {"REFER", 7},    {"REGISTER", 8}, {"SUBSCRIBE", 9}, {"MESSAGE", 11}, {"INFO", 12},  {"PRACK", 13},
        {"PUBLISH", 14}, {"SERVICE", 15}, {"UPDATE", 16},   {"BENOTIFY", 0}, {"invite", 0}};
    for (const auto& [name, number] : methods) {
        EXPECT_EQ(static_cast<int>(getMethodType(name)), number) << name;
        // Several names share 0, so the way back from number to name is checked only for the
        // others.
        if (number != 0) {
            EXPECT_EQ(getMethodName(getMethodType(name)), name);
        }
    }
    // Just the request line changes and the CSeq still says OPTIONS, so UNKNOWN shows that
    // method() follows the request line. The unknown word itself stays readable through
    // methodName().
    const std::unique_ptr<SipMessage> benotify = parse(withLine("OPTIONS sip:bob", "BENOTIFY sip:bob"));
    EXPECT_EQ(benotify->method(), UNKNOWN);
    EXPECT_EQ(benotify->methodName(), "BENOTIFY");
}

TEST(SipMessage, RefusesTextThatIsNoSipMessage)
{
    // Each entry has its own reason to be refused. A Content-Length of 10 promises more than the
    // empty body holds, and a second Content-Length is refused even though both say 0 and one is
    // written as l. The explicit 20 keeps the zero byte in the string, which a plain literal would
    // end at: 16 characters up to the value, then o, zero, n, e. The substr cuts the last CR LF,
    // and with it the empty line that ends the headers.
    const std::vector<std::string> refused{
        "",
        "hello",
        "\r\n\r\n",
        crlf("SIP/2.0 99 Too Low\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\nContent-Length: 0\n\n"),
        crlf("SIP/2.0 2000 Too Long\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\nContent-Length: 0\n\n"),
        withLine("SIP/2.0\r\nVia: SIP/2.0/UDP pc33", "SIP/3.0\r\nVia: SIP/2.0/UDP pc33"),
        withLine("Content-Length: 0", "Content-Length: 10"),
        withLine("Content-Length: 0", "Content-Length: -1"),
        withLine("Content-Length: 0", "Content-Length: ten"),
        withLine("X-Custom-Thing: one", std::string("X-Custom-Thing: o\0ne", 20)),
        withLine("X-Custom-Thing: one", "X-Custom-Thing: %C0%80"),
        withLine("X-Custom-Thing: one", "X-Custom-Thing: \xC0\x80"),
        withLine("Via: SIP/2.0/UDP pc33", "Via: garbage pc33"),
        withLine("Content-Length: 0", "Content-Length: 0\r\nl: 0"),
        options.substr(0, options.size() - 2),
        // Found by fuzzing: read leniently as <tel:x@h>> and so printed as something else.
        withLine("Contact: <sip:alice@pc33.atlanta.example.com>", "Contact:tel:p:caller@host39923.example.net>"),
    };
    for (const std::string& text : refused) {
        // Refusal means a null pointer; an exception from make would fail the test as well.
        EXPECT_EQ(SipMessage::make(text), nullptr) << text;
    }
}

TEST(SipMessage, ReadsStartLineAndCoreHeaders)
{
    const std::unique_ptr<SipMessage> m = parse(options);
    EXPECT_TRUE(m->isRequest());
    EXPECT_FALSE(m->isResponse());
    EXPECT_TRUE(m->isExternal());
    // The second argument of make decides isExternal(); left out, as in parse, it marks the
    // message as having come from outside.
    EXPECT_FALSE(SipMessage::make(options, false)->isExternal());
    EXPECT_EQ(m->method(), OPTIONS);
    // A request has no status code and reports 0, where the missing headers of other tests throw.
    EXPECT_EQ(m->statusCode(), 0);
    EXPECT_EQ(m->requestUri().toString(), "sip:bob@biloxi.example.com");
    EXPECT_EQ(m->from().param("tag"), "1928301774");
    EXPECT_EQ(m->to().uri().getAor(), "bob@biloxi.example.com");
    EXPECT_EQ(m->callId(), "a84b4c76e66710@pc33.atlanta.example.com");
    EXPECT_EQ(m->cseqSequence(), 63104u);
    EXPECT_EQ(m->cseqMethod(), OPTIONS);
    EXPECT_EQ(m->maxForwards(), 70);
    // Presence and value are asked separately, because a Content-Length of 0 is there and still
    // reads as 0.
    EXPECT_TRUE(m->hasContentLength());
    EXPECT_EQ(m->contentLength(), 0u);
    EXPECT_FALSE(m->hasExpires());
}

TEST(SipMessage, ViaListTopBottomPushAndPop)
{
    const std::unique_ptr<SipMessage> m = parse(options);
    EXPECT_EQ(m->topVia().sentHost(), "pc33.atlanta.example.com");
    // A sent-by without a port reads as 0, not as the default 5060, so a caller must apply the
    // default itself.
    EXPECT_EQ(m->topVia().sentPort(), 0);
    EXPECT_TRUE(m->topVia().hasParam("rport"));
    // A parameter without a value reads as the empty string. Only hasParam tells that rport was
    // given at all, which is how a sender asks for its source port.
    EXPECT_EQ(m->topVia().param("rport"), "");
    const Via bottom = m->bottomVia();
    EXPECT_EQ(bottom.transport(), "TCP");
    EXPECT_EQ(bottom.sentPort(), 5070);
    EXPECT_EQ(bottom.param("received"), "198.51.100.3");
    EXPECT_EQ(bottom.param("rport"), "61000");
    EXPECT_FALSE(bottom.hasParam("tag"));

    Via own;
    own.setSentHost("10.0.0.1");
    own.setSentPort(5060);
    // The parameter is taken off before the push, and the pushed Via is read back below to show
    // that it stayed off.
    own.removeParam("rport");
    m->pushVia(own);
    EXPECT_EQ(m->vias().size(), 3u);
    EXPECT_EQ(m->topVia().sentHost(), "10.0.0.1");
    EXPECT_FALSE(m->topVia().hasParam("rport"));
    // The list is now own, pc33, 192.0.2.7. Two pops take the first two, which leaves the Via that
    // was at the bottom, with branch z9hG4bKfirst.
    m->popVia();
    m->popVia();
    EXPECT_EQ(m->topVia().branch(), "z9hG4bKfirst");
    m->popVia();
    EXPECT_FALSE(m->hasVia());
    EXPECT_THROW(m->topVia(), BaseException);
    // Popping with no Via left does nothing, while reading the top one just before had to throw.
    m->popVia();
}

TEST(SipMessage, MissingHeadersThrowAndBadValuesThrowParseError)
{
    // The message parses although From, To, Call-ID and CSeq are missing. Their absence shows only
    // when the accessor is called, so code that handles a parsed message must be ready for
    // BaseException.
    const std::unique_ptr<SipMessage> bare =
        parse(crlf("SIP/2.0 200 OK\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\nContent-Length: 0\n\n"));
    EXPECT_THROW(bare->from(), BaseException);
    EXPECT_THROW(bare->to(), BaseException);
    EXPECT_THROW(bare->callId(), BaseException);
    EXPECT_THROW(bare->cseqSequence(), BaseException);
    EXPECT_THROW(bare->requestUri(), BaseException);
    EXPECT_THROW(bare->maxForwards(), BaseException);
    // With neither a request line nor a CSeq to name a method, method() answers UNKNOWN and does
    // not throw. The same holds for brief(), which has to give some text even for a message as
    // bare as this one.
    EXPECT_EQ(bare->method(), UNKNOWN);
    EXPECT_FALSE(bare->brief().empty());

    // parse accepts these texts and the accessor throws, so a bad number does not cost the whole
    // message. For Max-Forwards the range ends at 255, which makes 256 the first value refused.
    EXPECT_THROW(parse(withLine("Max-Forwards: 70", "Max-Forwards: 256"))->maxForwards(), ParseError);
    EXPECT_THROW(parse(withLine("Max-Forwards: 70", "Max-Forwards: seventy"))->maxForwards(), ParseError);
    EXPECT_THROW(parse(withLine("Content-Length: 0", "Expires: soon\r\nContent-Length: 0"))->expires(), ParseError);
    // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit number holds. It must
    // throw and not wrap round to 0; 4294967295, checked below, is the largest that fits.
    EXPECT_THROW(parse(withLine("CSeq: 63104", "CSeq: 4294967296"))->cseqSequence(), ParseError);
    EXPECT_THROW(parse(withLine("CSeq: 63104", "CSeq: x"))->cseqSequence(), ParseError);
    EXPECT_EQ(parse(withLine("CSeq: 63104", "CSeq: 4294967295"))->cseqSequence(), 4294967295u);
    EXPECT_THROW(parse(withLine("Content-Length: 0", "Path: <sip:a\r\nContent-Length: 0"))->paths(), ParseError);
    EXPECT_THROW(parse(withLine("Contact: <sip:alice@pc33.atlanta.example.com>",
                                "Contact: <sip:alice@pc33.atlanta.example.com>;expires=never"))
                     ->contacts()
                     .at(0)
                     .expires(),
                 ParseError);
}

TEST(SipMessage, TokenListsCompareExactlyAndVanishWhenEmpty)
{
    const std::unique_ptr<SipMessage> m = parse(options);
    // Order and duplicates are kept as received, and the two Supported lines come back as one list
    // in the order of their lines.
    EXPECT_EQ(m->tokens(TokenHeader::Require), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(m->tokens(TokenHeader::Supported), (std::vector<std::string>{"path", "100rel"}));
    EXPECT_TRUE(m->hasToken(TokenHeader::Supported, "100rel"));
    EXPECT_FALSE(m->hasToken(TokenHeader::Supported, "PATH"));
    EXPECT_FALSE(m->exists(TokenHeader::Allow));

    // One call removes one token, the first that matches: a, b, a becomes b, a. Getting rid of
    // both takes a second call, as below.
    m->removeToken(TokenHeader::Require, "a");
    EXPECT_EQ(m->tokens(TokenHeader::Require), (std::vector<std::string>{"b", "a"}));
    m->removeToken(TokenHeader::Require, "A");
    EXPECT_EQ(m->tokens(TokenHeader::Require).size(), 2u);
    m->removeToken(TokenHeader::Require, "b");
    m->removeToken(TokenHeader::Require, "a");
    // Taking out the last token takes the header with it, so exists() is false and no line with an
    // empty value is written.
    EXPECT_FALSE(m->exists(TokenHeader::Require));
    m->addToken(TokenHeader::Allow, "UPDATE");
    m->addToken(TokenHeader::ProxyRequire, "path");

    const std::unique_ptr<SipMessage> again = parse(m->encode());
    EXPECT_FALSE(again->exists(TokenHeader::Require));
    EXPECT_EQ(again->tokens(TokenHeader::Allow), std::vector<std::string>{"UPDATE"});
    EXPECT_EQ(again->tokens(TokenHeader::ProxyRequire), std::vector<std::string>{"path"});
    // This also catches an empty Proxy-Require line, since its text ends in the same characters.
    EXPECT_EQ(m->encode().find("Require: \r\n"), std::string::npos);
}

TEST(SipMessage, TextHeadersByNameKeepTheirSpelling)
{
    const std::unique_ptr<SipMessage> m = parse(options);
    EXPECT_TRUE(m->hasHeader("x-custom-thing"));
    // With several lines of one name headerValue gives the first, and headerValues gives them all
    // in order. A name that is absent gives the empty string and does not throw.
    EXPECT_EQ(m->headerValue("X-CUSTOM-THING"), "one");
    EXPECT_EQ(m->headerValues("X-Custom-Thing"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(m->headerValue("com.tessaron.TunnelUser"), "");

    m->pushFrontHeader("com.tessaron.DirectMedia", "Accepted");
    // Each push goes to the front, so the later value Preferred comes out before Accepted. Lines
    // added by the program keep their own spelling, even where the names differ only in case.
    m->pushFrontHeader("COM.tessaron.DirectMedia", "Preferred");
    m->removeHeader("x-custom-thing");
    m->setHeader("User-Agent", "Tessaron/3.0.0-0078");
    const std::string encoded = m->encode();
    // The leading CR LF ties the match to the start of a line, and the single string proves that
    // the two lines are neighbours in this order.
    EXPECT_NE(encoded.find("\r\nCOM.tessaron.DirectMedia: Preferred\r\ncom.tessaron.DirectMedia: Accepted\r\n"),
              std::string::npos);
    EXPECT_NE(encoded.find("\r\nUser-Agent: Tessaron/3.0.0-0078\r\n"), std::string::npos);
    EXPECT_EQ(encoded.find("X-Custom"), std::string::npos);

    // A name read from the wire keeps the spelling of its first line.
    const std::unique_ptr<SipMessage> again = parse(encoded);
    EXPECT_EQ(again->headerValues("com.tessaron.directmedia"), (std::vector<std::string>{"Preferred", "Accepted"}));
    // Accepted was written under com and comes back under COM: once parsed, the two lines share
    // one name, and the first line spelled it in capitals.
    EXPECT_NE(again->encode().find("\r\nCOM.tessaron.DirectMedia: Accepted\r\n"), std::string::npos);

    // Headers with accessors of their own cannot be reached as text, whatever the case and also in
    // compact form such as k. Even the question hasHeader throws, so a mistaken use is not taken
    // for an absent header.
    for (const char* structured : {"Via", "contact", "Require", "Allow", "k", "Content-Length"}) {
        EXPECT_THROW(m->hasHeader(structured), BaseException) << structured;
    }
}

// What one 64 KB datagram can hold: thousands of distinct names, some written again in another
// case. Each line keeps the spelling of its name's first line (HeaderSpellingsTest bounds the work).
TEST(SipMessage, ThousandsOfDistinctNamesKeepTheirFirstSpelling)
{
    constexpr int names = 9000;
    std::string lines;
    std::vector<std::string> expected;
    for (int i = 0; i < names; ++i) {
        lines += "Xh" + std::to_string(i) + ": v\r\n";
        expected.push_back("Xh" + std::to_string(i));
    }
    // Nine names, Xh0, Xh1000 and so on up to Xh8000, come a second time as XH. They are expected
    // under the first spelling, at the place where they were written again.
    for (int i = 0; i < names; i += 1000) {
        lines += "XH" + std::to_string(i) + ": w\r\n";
        expected.push_back("Xh" + std::to_string(i));
    }
    const std::string text = withLine("X-Custom-Thing: one\r\n", lines);

    const std::unique_ptr<SipMessage> m = parse(text);
    ASSERT_NE(m, nullptr);

    std::vector<std::string> spelled;
    std::istringstream encoded(m->encode());
    for (std::string line; std::getline(encoded, line);) {
        // Both letters are compared without regard to case, so a line that came out as XH is
        // collected too and fails the comparison; a stricter filter would drop it and hide the
        // cause. The X-Custom-Thing line left in the text does not match, as its second character
        // is a hyphen.
        if (line.size() > 2 && std::tolower(line[0]) == 'x' && std::tolower(line[1]) == 'h') {
            spelled.push_back(line.substr(0, line.find(':')));
        }
    }
    EXPECT_EQ(spelled, expected);
}

TEST(SipMessage, ContactStarAndParameters)
{
    // The replacement holds two header lines, since the star form is used with Expires: 0 to
    // remove all bindings.
    const std::unique_ptr<SipMessage> m =
        parse(withLine("Contact: <sip:alice@pc33.atlanta.example.com>", "Contact: *\r\nExpires: 0"));
    ASSERT_EQ(m->contacts().size(), 1u);
    EXPECT_TRUE(m->contacts()[0].isAllContacts());
    EXPECT_EQ(m->contacts()[0].toString(), "*");
    EXPECT_EQ(m->expires(), 0u);

    const std::unique_ptr<SipMessage> one = parse(withLine("Contact: <sip:alice@pc33.atlanta.example.com>",
                                                           "Contact: <sip:alice@192.0.2.7:5070>;expires=60;+sip.ice"));
    // This is a copy. The changes below reach the message only through setContacts, which replaces
    // the whole list.
    NameAddr contact = one->contacts().at(0);
    EXPECT_FALSE(contact.isAllContacts());
    EXPECT_EQ(contact.expires(), 60u);
    EXPECT_TRUE(contact.hasParam("+sip.ice"));
    EXPECT_FALSE(contact.hasParam("tag"));
    contact.setParam("expires", "1200");
    contact.setUri(Uri("sip:alice@10.1.1.1:5999"));
    one->setContacts({contact});
    // The new expires value stays where the old one was, before +sip.ice, and that parameter is
    // still written without an equals sign.
    EXPECT_NE(one->encode().find("Contact: <sip:alice@10.1.1.1:5999>;expires=1200;+sip.ice\r\n"), std::string::npos);
    one->setContacts({});
    EXPECT_EQ(one->encode().find("Contact"), std::string::npos);
}

TEST(SipMessage, TransactionIds)
{
    const std::unique_ptr<SipMessage> m = parse(options);
    EXPECT_EQ(m->getTransactionId(), "z9hG4bK776asdhds");

    // Without the magic cookie the id is a hash of the RFC 2543 matching fields.
    const std::string old = withLine("branch=z9hG4bK776asdhds;rport", "branch=776asdhds");
    const std::string id = parse(old)->getTransactionId();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(parse(old)->getTransactionId(), id);
    // Changes the method in the request line and in the CSeq and nothing else. The id must stay
    // the same, because a CANCEL has to find the transaction of the request it cancels; a
    // different From tag, tried next, must change it.
    const std::string cancel = [&] {
        std::string text = old;
        text.replace(text.find("OPTIONS sip"), 7, "CANCEL");
        text.replace(text.find("63104 OPTIONS"), 13, "63104 CANCEL");
        return text;
    }();
    EXPECT_EQ(parse(cancel)->getTransactionId(), id);
    std::string otherTag = old;
    otherTag.replace(otherTag.find("tag=1928301774"), 14, "tag=other");
    EXPECT_NE(parse(otherTag)->getTransactionId(), id);

    // The response has the same branch but lacks most of the fields the request was matched by, so
    // it cannot arrive at the same id. The id is handed to it, and a copy must carry it along.
    const std::unique_ptr<SipMessage> response =
        parse(crlf("SIP/2.0 200 OK\nVia: SIP/2.0/UDP h;branch=776asdhds\nCSeq: 63104 OPTIONS\nContent-Length: 0\n\n"));
    EXPECT_NE(response->getTransactionId(), id);
    response->setRFC2543TransactionId(id);
    EXPECT_EQ(response->getTransactionId(), id);
    EXPECT_EQ(SipMessage(*response).getTransactionId(), id);
}

TEST(SipMessage, BodiesFollowContentTypeAndLength)
{
    const std::unique_ptr<SipMessage> m = parse(options);
    EXPECT_EQ(m->getSdp(), nullptr);
    m->setTextBody("This proxy is not allowing more than 2 registrations.");
    EXPECT_EQ(m->contentType(), "text/plain");
    // The text has 53 characters. setTextBody sets type and length together, so the encoded
    // message can be parsed again at once.
    EXPECT_EQ(m->contentLength(), 53u);
    const std::unique_ptr<SipMessage> again = parse(m->encode());
    EXPECT_EQ(again->body(), "This proxy is not allowing more than 2 registrations.");
    EXPECT_NE(m->encode().find("Content-Type: text/plain\r\nContent-Length: 53\r\n\r\nThis proxy"), std::string::npos);
    EXPECT_EQ(again->getSdp(), nullptr);

    const std::string sdpText =
        crlf("v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\nm=audio 4000 RTP/AVP 0\n");
    std::unique_ptr<SdpContents> sdp = SdpContents::parse(sdpText);
    ASSERT_NE(sdp, nullptr);
    m->setSdp(*sdp);
    EXPECT_EQ(m->contentType(), "application/sdp");
    EXPECT_EQ(m->body(), sdpText);

    // Edits through the message's own SDP show on the wire and in copies.
    SdpContents* own = m->getSdp();
    ASSERT_NE(own, nullptr);
    // getSdp gives a pointer into the message, not a copy. The port is changed before the copy is
    // made and the address after it, so the copy must show 4002 but not 203.0.113.9.
    own->media().at(0).setPort(4002);
    const SipMessage copy(*m);
    own->setConnectionAddress("203.0.113.9");
    EXPECT_NE(m->encode().find("m=audio 4002 RTP/AVP 0\r\n"), std::string::npos);
    EXPECT_NE(m->encode().find("c=IN IP4 203.0.113.9\r\n"), std::string::npos);
    EXPECT_EQ(m->contentLength(), m->body().size());
    EXPECT_NE(copy.encode().find("m=audio 4002"), std::string::npos);
    EXPECT_EQ(copy.encode().find("203.0.113.9"), std::string::npos);
    // The argument lives inside the very message that is being changed, so setSdp must not destroy
    // its old SDP before it has read the new one.
    m->setSdp(*m->getSdp());
    EXPECT_NE(parse(m->encode())->getSdp(), nullptr);

    // A body that says SDP but is none reads as no SDP.
    const std::unique_ptr<SipMessage> broken =
        parse(withLine("Content-Length: 0\r\n\r\n", "Content-Type: application/sdp\r\nContent-Length: 5\r\n\r\nhello"));
    EXPECT_EQ(broken->getSdp(), nullptr);
    EXPECT_EQ(broken->contentLength(), 5u);
}

TEST(SipMessage, MultipartBodiesAreKeptAsReceived)
{
    // Found by fuzzing: oSIP's multipart reader leaks when a part repeats a header; the body never
    // reaches it.
    const std::string body = crlf("--7a\nContent-Type: text/plain\nContent-Type: text/html\n\nHello\n--7a--\n");
    // Only the header line is replaced. The empty line after it stays, so the body can simply be
    // appended, and its size is taken after the line ends became CR LF.
    const std::string text =
        withLine("Content-Length: 0\r\n", "Content-Type: multipart/mixed;boundary=7a\r\nContent-Length: " +
                                              std::to_string(body.size()) + "\r\n") +
        body;
    const std::unique_ptr<SipMessage> m = parse(text);
    EXPECT_EQ(m->contentType(), "multipart/mixed");
    EXPECT_EQ(m->body(), body);
    EXPECT_EQ(m->getSdp(), nullptr);
    EXPECT_EQ(parse(m->encode())->body(), body);
}

TEST(SipMessage, CopiesAreIndependent)
{
    const std::unique_ptr<SipMessage> m = parse(options);
    SipMessage copy(*m);
    copy.setCallId("other@example.com");
    copy.setRequestUri(Uri("sip:carol@chicago.example.com"));
    EXPECT_EQ(m->callId(), "a84b4c76e66710@pc33.atlanta.example.com");
    EXPECT_EQ(copy.callId(), "other@example.com");
    SipMessage assigned = copy;
    // Assigns over a message that already has a Call-ID and request URI of its own. Equal
    // encodings show that nothing of the old content is left, and the last check shows that copy,
    // from which it was made, is untouched.
    assigned = *m;
    EXPECT_EQ(assigned.encode(), m->encode());
    EXPECT_EQ(copy.requestUri().toString(), "sip:carol@chicago.example.com");
}

TEST(SipMessage, BriefAndStreamOutput)
{
    const std::unique_ptr<SipMessage> m = parse(options);
    EXPECT_EQ(m->brief(),
              "SipReq: OPTIONS sip:bob@biloxi.example.com tid=z9hG4bK776asdhds cseq=63104 OPTIONS from(wire)");
    std::ostringstream out;
    out << *m;
    EXPECT_EQ(out.str(), m->encode());
    EXPECT_EQ(KeepAliveMessage().encode(), "\r\n\r\n");
}
