/*
 * Plays a proxy's replies to an authenticator and compares what it does with a transcript of short
 * entries: a request sent, a reconnect asked for, success or an error. Attempt takes the part of
 * the connection's owner, and requestKind() reduces each request to a word that tells its scheme.
 * A first request goes out without credentials; a 407 leads to a reconnect, and the next start()
 * answers with the strongest scheme that is usable. Tests that care about exact text look at the
 * recorded requests instead of the transcript.
 */
#include "tunnel/base/ProxyAuthenticator.h"
#include "AuthTestSupport.h"
#include "NtlmTestMessages.h"

#include "net/NetUtil.h"
#include "support/Base64Text.h"
#include "support/ConfigEngine.h"
#include "support/TraceCapture.h"
#include "tunnel/base/AuthenticatorFactory.h"
#include "tunnel/base/NtlmUtil.h"
#include "tunnel/base/ProxyCredentials.h"
#include "tunnel/base/TunnelConfig.h"
#include "util/Base64.h"

#include <gtest/gtest.h>

#include <regex>

using authtest::md5Hex;
using authtest::receive;

namespace {

using testsupport::base64;
using Transcript = std::vector<std::string>;

const std::string HOST = "10.0.0.5";
const int PORT = 443;
// Ends after the request line, so a test adds the headers it expects and then the empty line.
const std::string HEAD = "CONNECT 10.0.0.5:443 HTTP/1.0\r\n";
const std::string PASSWORD = "s3cret-Pw";
// With a domain: every scheme has what it needs. Without one: NTLM has not.
const std::string WITH_DOMAIN = "corp/ann:" + PASSWORD;
// Built from PASSWORD, which must stay defined above it: these constants are initialized in the
// order they are written. The same holds for NTLM_TOKEN and TYPE2.
const std::string WITHOUT_DOMAIN = "ann:" + PASSWORD;
const std::string WORKSTATION = "mac1";

const std::string OK = "HTTP/1.0 200 Connection established\r\n\r\n";
const std::string BASIC = R"(Basic realm="squid proxy")";
const std::string DIGEST = R"(Digest realm="squid", nonce="n1", qop="auth")";
const std::string NTLM = "NTLM";

const std::string TYPE2 = base64(ntlmtest::type2(ntlmtest::fromHex("0123456789abcdef"), "", ntlmtest::TARGET_INFO));
const std::string NTLM_TOKEN = "NTLM " + TYPE2;

// extra is appended as it stands and so has to bring its own comma, as in ", stale=true".
std::string digest(const std::string& nonce, const std::string& extra = "")
{
    return R"(Digest realm="squid", nonce=")" + nonce + R"(", qop="auth")" + extra;
}

// One header line for each offer, in the order given. An empty list gives a 407 that offers
// nothing.
std::string reply407(const std::vector<std::string>& offers)
{
    std::string reply = "HTTP/1.1 407 Proxy Authentication Required\r\n";
    for (const std::string& offer : offers) {
        reply += "Proxy-Authenticate: " + offer + "\r\n";
    }
    return reply + "Content-Length: 0\r\n\r\n";
}

// The NTLM message a request carries, decoded; empty for another request.
std::string ntlmMessage(const std::string& request)
{
    // The match depends on letter case: NTLM requests spell the header with a small "a" in
    // "authorization", Basic and Digest requests with a capital one.
    static const std::regex header("Proxy-authorization: NTLM ([A-Za-z0-9+/=]+)\r\n");
    std::smatch match;
    return std::regex_search(request, match, header) ? Base64::decode(match[1]) : std::string();
}

// A quoted or a plain directive of a Digest header value.
std::string directive(const std::string& value, const std::string& name)
{
    // The name must stand at the start or after a comma and a space, otherwise "nonce" would also
    // be found inside "cnonce". The quoted form lets commas and escaped characters through and
    // returns escapes unchanged. The name goes into the pattern as it is, so it must be free of
    // regex characters.
    const std::regex quoted("(?:^|, )" + name + "=\"((?:[^\"\\\\]|\\\\.)*)\"");
    const std::regex plain("(?:^|, )" + name + "=([^,\" ]+)");
    std::smatch match;
    if (std::regex_search(value, match, quoted) || std::regex_search(value, match, plain)) {
        return match[1];
    }
    // Differs from an empty value, so a directive that is missing cannot pass for one that is
    // present but empty.
    return "(absent)";
}

// The value of a request's Digest header; empty for another request.
std::string digestValue(const std::string& request)
{
    static const std::regex header("Proxy-Authorization: Digest ([^\r\n]*)\r\n");
    std::smatch match;
    return std::regex_search(request, match, header) ? std::string(match[1]) : std::string();
}

// Names a request for the transcript. A Digest entry includes the nonce, which shows which of
// several challenges was answered. An NTLM entry carries the message type from byte 8, giving
// "ntlm1" or "ntlm3"; the size check keeps that index inside the message.
std::string requestKind(const std::string& request)
{
    if (request.find("Proxy-Authorization: Basic ") != std::string::npos) {
        return "basic";
    }
    if (request.find("Proxy-Authorization: Digest ") != std::string::npos) {
        return "digest " + directive(digestValue(request), "nonce");
    }
    const std::string ntlm = ntlmMessage(request);
    if (ntlm.size() > 8) {
        return "ntlm" + std::to_string(ntlm[8]);
    }
    return "none";
}

// One attempt as the HTTP-proxy layer runs it: start, hand over each reply, start again after
// each reconnect, until the authenticator reports its outcome.
struct Attempt {
    explicit Attempt(const std::string& credentials = WITH_DOMAIN, std::string host = HOST)
        : Attempt(std::make_unique<ProxyAuthenticator>(
              std::move(host), PORT, ProxyCredentials(credentials.empty() ? "" : base64(credentials), WORKSTATION)))
    {
    }
    explicit Attempt(std::unique_ptr<Authenticator> made) : authenticator(std::move(made)) {}

    // With a Basic 407 and then a 200 the entries are: start() "> none", the 407 "reconnect",
    // start() again "> basic", the 200 "ok BASIC". Replies left over after the outcome are not
    // delivered, so a table may list more than the authenticator should need. When the replies run
    // out first, the transcript simply ends there.
    Transcript run(const std::vector<std::string>& replies)
    {
        authenticator->start();
        for (const std::string& reply : replies) {
            if (recorder.finished()) {
                break;
            }
            receive(*authenticator, reply);
            // back() needs at least one entry; the start() above has already recorded a request or
            // an error.
            if (recorder.transcript.back() == "reconnect") {
                authenticator->start();
            }
        }
        return recorder.transcript;
    }

    // Must stay above recorder, which is constructed with a reference to the authenticator:
    // members are initialized in the order they are declared.
    std::unique_ptr<Authenticator> authenticator;
    authtest::AuthRecorder recorder{*authenticator, &requestKind};
};

// The settings are there for the factory; the other tests hand the credentials in.
class ProxyAuthenticatorTest : public ::testing::Test {
protected:
    // The configuration is shared by the whole process, so it is dropped after each test. This
    // body runs before the members are destroyed, while engine still exists.
    ~ProxyAuthenticatorTest() override { TunnelConfig::cleanup(); }

    // Stores the credentials in Base64, then has TunnelConfig read the settings again. Calling it
    // a second time changes the configuration under attempts that already exist.
    void configureCredentials(const std::string& plain)
    {
        EXPECT_TRUE(engine.config.setHttpProxyCredentials(base64(plain)));
        TunnelConfig::ifc()->readConfig();
    }

    testsupport::ConfigEngine engine;
};

struct ProxyRun {
    const char* name;
    std::string credentials;
    std::vector<std::string> replies;
    Transcript expected;
};

} // namespace

TEST_F(ProxyAuthenticatorTest, TypicalRunsAndTheStrongestOfferedScheme)
{
    // Its nonce n0 appears in no other challenge, so "> digest n0" in a transcript would show that
    // the unsupported algorithm was picked.
    const std::string sha256 = R"(Digest realm="squid", nonce="n0", algorithm=SHA-256)";
    // The order of strength is NTLM, Digest, Basic, whatever the order of the offers. A scheme
    // that lacks something, such as a domain or a known algorithm, is passed over for the next.
    // There is no reconnect between ntlm1 and ntlm3, because the NTLM exchange belongs to one
    // connection. If nothing is usable, the error comes from the start() after the reconnect:
    // HTTP_UNSUPP_AUTH when no known scheme was offered, HTTP_NO_AUTH_CRED when the credentials do
    // not suffice.
    const std::vector<ProxyRun> runs = {
        {"no authentication", WITH_DOMAIN, {OK}, {"> none", "ok NONE"}},
        {"Basic", WITH_DOMAIN, {reply407({BASIC}), OK}, {"> none", "reconnect", "> basic", "ok BASIC"}},
        {"Digest", WITH_DOMAIN, {reply407({DIGEST}), OK}, {"> none", "reconnect", "> digest n1", "ok DIGEST"}},
        {"NTLM",
         WITH_DOMAIN,
         {reply407({NTLM}), reply407({NTLM_TOKEN}), OK},
         {"> none", "reconnect", "> ntlm1", "> ntlm3", "ok NTLM"}},
        {"a type-2 token in the first 407 dies with that connection",
         WITH_DOMAIN,
         {reply407({NTLM_TOKEN}), reply407({NTLM_TOKEN}), OK},
         {"> none", "reconnect", "> ntlm1", "> ntlm3", "ok NTLM"}},
        {"Kerberos only", WITH_DOMAIN, {reply407({"Kerberos"})}, {"> none", "reconnect", "error HTTP_UNSUPP_AUTH"}},
        {"no offer at all", WITH_DOMAIN, {reply407({})}, {"> none", "reconnect", "error HTTP_UNSUPP_AUTH"}},
        {"all three: NTLM",
         WITH_DOMAIN,
         {reply407({BASIC, DIGEST, NTLM}), reply407({NTLM_TOKEN, BASIC}), OK},
         {"> none", "reconnect", "> ntlm1", "> ntlm3", "ok NTLM"}},
        {"Basic and Digest: Digest",
         WITH_DOMAIN,
         {reply407({BASIC, DIGEST}), OK},
         {"> none", "reconnect", "> digest n1", "ok DIGEST"}},
        {"NTLM without a domain: the next strongest",
         WITHOUT_DOMAIN,
         {reply407({NTLM, BASIC}), OK},
         {"> none", "reconnect", "> basic", "ok BASIC"}},
        {"Digest with an unsupported algorithm: Basic",
         WITH_DOMAIN,
         {reply407({sha256, BASIC}), OK},
         {"> none", "reconnect", "> basic", "ok BASIC"}},
        {"SHA-256 and MD5 Digest: the MD5 one",
         WITH_DOMAIN,
         {reply407({sha256, DIGEST}), OK},
         {"> none", "reconnect", "> digest n1", "ok DIGEST"}},
        {"two Digest challenges: the last",
         WITH_DOMAIN,
         {reply407({digest("n1"), digest("n2")}), OK},
         {"> none", "reconnect", "> digest n2", "ok DIGEST"}},
        {"two Digest challenges, the last unusable: the usable one",
         WITH_DOMAIN,
         {reply407({digest("n1"), sha256}), OK},
         {"> none", "reconnect", "> digest n1", "ok DIGEST"}},
        {"no credentials", "", {reply407({BASIC, DIGEST})}, {"> none", "reconnect", "error HTTP_NO_AUTH_CRED"}},
        {"NTLM without a domain and nothing else",
         WITHOUT_DOMAIN,
         {reply407({NTLM})},
         {"> none", "reconnect", "error HTTP_NO_AUTH_CRED"}},
    };
    for (const ProxyRun& run : runs) {
        Attempt attempt(run.credentials);
        EXPECT_EQ(attempt.run(run.replies), run.expected) << run.name;
    }
}

TEST_F(ProxyAuthenticatorTest, StatusLineDecides)
{
    // Begins with the line break that ends the status line, so it can be put right behind the
    // reason text.
    const std::string basicLine = "\r\nProxy-Authenticate: " + BASIC + "\r\n\r\n";
    // 200 opens the tunnel, and 401 is treated like 407. With another status an offer does not
    // count, as the 502 with a complete NTLM token shows. A cut-off status line and an empty reply
    // end the attempt as well.
    const std::vector<std::pair<std::string, Transcript>> cases = {
        {"HTTP/1.0 200 Connection established\r\n\r\n", {"> none", "ok NONE"}},
        {"HTTP/1.1 200 OK\r\n\r\n", {"> none", "ok NONE"}},
        {"HTTP/1.0 407 Proxy Authentication Required" + basicLine, {"> none", "reconnect"}},
        {"HTTP/1.1 401 Unauthorized" + basicLine, {"> none", "reconnect"}},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", {"> none", "error HTTP_UNKNOWN_INPUT"}},
        {"HTTP/1.1 502 Bad Gateway\r\nProxy-Authenticate: " + NTLM_TOKEN + "\r\n\r\n",
         {"> none", "error HTTP_UNKNOWN_INPUT"}},
        {"HTTP/1", {"> none", "error HTTP_UNKNOWN_INPUT"}},
        {"", {"> none", "error HTTP_UNKNOWN_INPUT"}},
    };
    for (const auto& [reply, expected] : cases) {
        Attempt attempt;
        // Called directly, since run() would start again after the reconnect and add a further
        // entry.
        attempt.authenticator->start();
        receive(*attempt.authenticator, reply);
        EXPECT_EQ(attempt.recorder.transcript, expected) << reply;
    }
}

// Header names in any letter case; only header lines count.
TEST_F(ProxyAuthenticatorTest, FindsOffersOnlyInProxyAuthenticateLines)
{
    // The first two rows vary the letter case and leave out the space after the colon. In the next
    // two the header name stands inside another header's value and in the body after the empty
    // line; neither is an offer, so the attempt ends as if the proxy had offered nothing.
    const std::vector<std::pair<std::string, Transcript>> cases = {
        {"HTTP/1.1 407 x\r\nproxy-authenticate: basic realm=\"x\"\r\n\r\n", {"> none", "reconnect", "> basic"}},
        {"HTTP/1.1 407 x\r\nPROXY-AUTHENTICATE:NTLM\r\n\r\n", {"> none", "reconnect", "> ntlm1"}},
        {"HTTP/1.1 407 x\r\nX-Note: Proxy-Authenticate: Basic\r\n\r\n",
         {"> none", "reconnect", "error HTTP_UNSUPP_AUTH"}},
        {"HTTP/1.1 407 x\r\nContent-Length: 28\r\n\r\nProxy-Authenticate: Basic\r\n",
         {"> none", "reconnect", "error HTTP_UNSUPP_AUTH"}},
        {"HTTP/1.1 407 x\r\nWWW-Authenticate: Basic\r\n\r\n", {"> none", "reconnect", "error HTTP_UNSUPP_AUTH"}},
    };
    for (const auto& [reply, expected] : cases) {
        Attempt attempt;
        EXPECT_EQ(attempt.run({reply}), expected) << reply;
    }
}

TEST_F(ProxyAuthenticatorTest, RefusedCredentialsAreNeverSentAgain)
{
    // Each transcript here lacks its last entry, the error that all rows share. A Digest answer is
    // repeated only if the proxy says stale, the nonce is new and it is the first time: with n1,
    // n2 and n3 in turn, n2 is still answered and n3 is not. A refused scheme is not replaced by a
    // weaker one either: NTLM type 1 answered without a token ends the attempt although Basic is
    // on offer.
    const std::vector<ProxyRun> runs = {
        {"Basic", WITH_DOMAIN, {reply407({BASIC}), reply407({BASIC}), OK}, {"> none", "reconnect", "> basic"}},
        {"Digest, same nonce",
         WITH_DOMAIN,
         {reply407({DIGEST}), reply407({DIGEST})},
         {"> none", "reconnect", "> digest n1"}},
        {"Digest, new nonce but not stale",
         WITH_DOMAIN,
         {reply407({DIGEST}), reply407({digest("n2")})},
         {"> none", "reconnect", "> digest n1"}},
        {"Digest, stale with the same nonce",
         WITH_DOMAIN,
         {reply407({DIGEST}), reply407({digest("n1", ", stale=true")})},
         {"> none", "reconnect", "> digest n1"}},
        {"Digest, stale twice",
         WITH_DOMAIN,
         {reply407({DIGEST}), reply407({digest("n2", ", stale=true")}), reply407({digest("n3", ", stale=true")})},
         {"> none", "reconnect", "> digest n1", "reconnect", "> digest n2"}},
        {"NTLM type 3",
         WITH_DOMAIN,
         {reply407({NTLM}), reply407({NTLM_TOKEN}), reply407({NTLM})},
         {"> none", "reconnect", "> ntlm1", "> ntlm3"}},
        {"NTLM type 1 without a challenge",
         WITH_DOMAIN,
         {reply407({NTLM}), reply407({NTLM, BASIC})},
         {"> none", "reconnect", "> ntlm1"}},
        {"only unknown schemes after Basic",
         WITH_DOMAIN,
         {reply407({BASIC}), reply407({"Kerberos", "Negotiate abc"})},
         {"> none", "reconnect", "> basic"}},
    };
    for (const ProxyRun& run : runs) {
        Attempt attempt;
        Transcript expected = run.expected;
        expected.push_back("error HTTP_NO_AUTH_CRED");
        EXPECT_EQ(attempt.run(run.replies), expected) << run.name;
        // The owner asking again does not bring them back either.
        attempt.authenticator->start();
        // The error is reported a second time, and no request comes before it.
        expected.push_back("error HTTP_NO_AUTH_CRED");
        EXPECT_EQ(attempt.recorder.transcript, expected) << run.name;
    }
}

TEST_F(ProxyAuthenticatorTest, StaleNonceIsRenewedOnANewConnection)
{
    Attempt attempt;
    // The value of stale counts in any letter case.
    EXPECT_EQ(attempt.run({reply407({DIGEST}), reply407({digest("n2", ", stale=TRUE")}), OK}),
              (Transcript{"> none", "reconnect", "> digest n1", "reconnect", "> digest n2", "ok DIGEST"}));
    ASSERT_EQ(attempt.recorder.sent.size(), 3u);
    // The count belongs to the nonce, so it begins again at 1 with n2 although this is the second
    // Digest answer.
    EXPECT_EQ(directive(attempt.recorder.sent[2], "nc"), "00000001");
}

TEST_F(ProxyAuthenticatorTest, UnreadableNtlmChallengeEndsTheAttempt)
{
    // Signature and type are right, but the message ends at byte 12, before the challenge. Of the
    // other two offers, one is not Base64 and one decodes to three zero bytes. A token that cannot
    // be read gives HTTP_UNKNOWN_INPUT, unlike a reply without any token, which counts as refused
    // credentials.
    const std::string tooShort = "NTLM " + base64(std::string("NTLMSSP\0\2\0\0\0", 12));
    for (const std::string& offer : {tooShort, std::string("NTLM !!!!"), std::string("NTLM AAAA")}) {
        Attempt attempt;
        EXPECT_EQ(attempt.run({reply407({NTLM}), reply407({offer})}),
                  (Transcript{"> none", "reconnect", "> ntlm1", "error HTTP_UNKNOWN_INPUT"}))
            << offer;
    }
}

TEST_F(ProxyAuthenticatorTest, RequestsAreWrittenExactly)
{
    Attempt basic;
    basic.run({reply407({BASIC}), OK});
    ASSERT_EQ(basic.recorder.sent.size(), 2u);
    EXPECT_EQ(basic.recorder.sent[0], HEAD + "\r\n");
    EXPECT_EQ(basic.recorder.sent[1], HEAD + "Proxy-Authorization: Basic " + base64(WITH_DOMAIN) + "\r\n\r\n");

    Attempt ntlm;
    ntlm.run({reply407({NTLM}), reply407({NTLM_TOKEN}), OK});
    ASSERT_EQ(ntlm.recorder.sent.size(), 3u);
    const std::string ntlmHead = HEAD + "Host: 10.0.0.5\r\nContent-Length: 0\r\nProxy-Connection: Keep-Alive\r\n"
                                        "Pragma: no-cache\r\nProxy-authorization: NTLM ";
    // The type-1 message depends only on domain and workstation, so it can be built again here and
    // compared whole.
    EXPECT_EQ(ntlm.recorder.sent[1],
              ntlmHead + base64(NtlmUtil::getNtlmChallengeRequest("corp", WORKSTATION)) + "\r\n\r\n");
    // The type-3 message holds a fresh client challenge and cannot be predicted. It is taken out
    // of the request and encoded again to check the text around it, then checked field by field.
    const std::string type3 = ntlmMessage(ntlm.recorder.sent[2]);
    EXPECT_EQ(ntlm.recorder.sent[2], ntlmHead + base64(type3) + "\r\n\r\n");
    // The fixed fields take 64 bytes; with fewer, the reads below could run past the end.
    ASSERT_GE(type3.size(), 64u);
    EXPECT_EQ(ntlmtest::readLe(type3, 8, 4), 3u);
    const uint32_t userLength = ntlmtest::readLe(type3, 36, 2);
    const uint32_t userOffset = ntlmtest::readLe(type3, 40, 4);
    // Only the part after the slash is the user name, two bytes for each letter.
    EXPECT_EQ(type3.substr(userOffset, userLength), std::string("a\0n\0n\0", 6));
}

TEST_F(ProxyAuthenticatorTest, DigestAnswerIsOneLineOfRfc7616Directives)
{
    Attempt attempt;
    // The comma inside the quoted realm must not split the challenge, and of the two qop values
    // offered "auth" has to be chosen.
    attempt.run(
        {reply407({R"(Digest realm="proxy, inc", nonce="n1", qop="auth,auth-int", opaque="op", algorithm=MD5)"}), OK});
    ASSERT_EQ(attempt.recorder.sent.size(), 2u);
    const std::string& request = attempt.recorder.sent[1];
    const std::string prefix = HEAD + "Proxy-Authorization: Digest ";
    ASSERT_EQ(request.substr(0, prefix.size()), prefix);
    ASSERT_EQ(request.substr(request.size() - 4), "\r\n\r\n");
    // Cuts off the header's own line end and the empty line, four characters together. A line
    // break found after that would lie inside the value.
    const std::string value = request.substr(prefix.size(), request.size() - prefix.size() - 4);
    EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos);

    const std::string cnonce = directive(value, "cnonce");
    EXPECT_TRUE(std::regex_match(cnonce, std::regex("[0-9a-f]{16}"))) << cnonce;
    // The user name is hashed without its domain. Together with ha2, made of the method and the
    // target, it lets the test work out the response from the cnonce that was really sent.
    const std::string ha1 = md5Hex("ann:proxy, inc:" + PASSWORD);
    const std::string ha2 = md5Hex("CONNECT:10.0.0.5:443");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"username", "ann"},
        {"realm", "proxy, inc"},
        {"nonce", "n1"},
        {"uri", "10.0.0.5:443"},
        {"qop", "auth"},
        {"nc", "00000001"},
        {"response", md5Hex(ha1 + ":n1:00000001:" + cnonce + ":auth:" + ha2)},
        {"opaque", "op"},
        {"algorithm", "MD5"},
    };
    for (const auto& [name, wanted] : expected) {
        EXPECT_EQ(directive(value, name), wanted) << name;
    }

    Attempt second;
    second.run({reply407({DIGEST}), OK});
    ASSERT_EQ(second.recorder.sent.size(), 2u);
    // Each attempt makes its own cnonce.
    EXPECT_NE(directive(second.recorder.sent[1], "cnonce"), cnonce);
}

// Outside text that would end a line of the request is never written into it.
TEST_F(ProxyAuthenticatorTest, LineBreaksNeverReachTheRequest)
{
    // The host would go into the request line itself, so the attempt fails at start(), before
    // anything is sent.
    Attempt badHost(WITH_DOMAIN, "evil.example:1\r\nX-Injected: 1");
    EXPECT_EQ(badHost.run({OK}), (Transcript{"error BAD_SERVER_ADDR"}));

    // The inserted text has no colon after the header name, because a colon would end the user
    // name there. Digest is offered since it writes the user name as plain text, while Basic
    // encodes it.
    Attempt badUser("ann\r\nX-Injected 1:" + PASSWORD);
    EXPECT_EQ(badUser.run({reply407({DIGEST})}), (Transcript{"> none", "reconnect", "error HTTP_NO_AUTH_CRED"}));
}

// A reply before any request, a second start while a request waits, a start or a reply once the
// tunnel is open: none of them sends or reports anything.
TEST_F(ProxyAuthenticatorTest, OutOfTurnCallsChangeNothing)
{
    Attempt attempt;
    // The calls are made directly because run() always starts first. Of the six calls only the
    // first start() and the 200 leave an entry.
    receive(*attempt.authenticator, reply407({BASIC}));
    EXPECT_TRUE(attempt.recorder.transcript.empty());
    attempt.authenticator->start();
    attempt.authenticator->start();
    receive(*attempt.authenticator, OK);
    attempt.authenticator->start();
    receive(*attempt.authenticator, reply407({BASIC}));
    EXPECT_EQ(attempt.recorder.transcript, (Transcript{"> none", "ok NONE"}));
}

TEST_F(ProxyAuthenticatorTest, RefusedSendEndsTheAttempt)
{
    Attempt attempt;
    // The recorder notes the request and then turns it down, so "> none" still comes before the
    // error. The attempt is over at that point and the 200 is not delivered.
    attempt.recorder.acceptSends = false;
    EXPECT_EQ(attempt.run({OK}), (Transcript{"> none", "error TCP_LOST"}));
}

// Every scheme answers with the credentials configured when the attempt began, also when the
// configuration changes while it runs.
TEST_F(ProxyAuthenticatorTest, FactoryHandsInTheCredentialsOfTheAttemptsStart)
{
    configureCredentials(WITH_DOMAIN);
    // All three are created before the settings change, but run after it. An authenticator that
    // read the configuration only when answering would send the second user.
    Attempt basic(AuthenticatorFactory::createHttpProxyAuthenticator(HOST, PORT, true));
    Attempt digestAttempt(AuthenticatorFactory::createHttpProxyAuthenticator(HOST, PORT, false));
    Attempt ntlm(AuthenticatorFactory::createHttpProxyAuthenticator(HOST, PORT, false));
    configureCredentials("other/bob:changed");

    EXPECT_EQ(basic.run({reply407({BASIC}), OK}), (Transcript{"> none", "reconnect", "> basic", "ok BASIC"}));
    EXPECT_EQ(basic.recorder.sent[1], HEAD + "Proxy-Authorization: Basic " + base64(WITH_DOMAIN) + "\r\n\r\n");

    digestAttempt.run({reply407({DIGEST}), OK});
    ASSERT_EQ(digestAttempt.recorder.sent.size(), 2u);
    EXPECT_EQ(directive(digestValue(digestAttempt.recorder.sent[1]), "username"), "ann");

    ntlm.run({reply407({NTLM}), reply407({NTLM_TOKEN}), OK});
    ASSERT_EQ(ntlm.recorder.sent.size(), 3u);
    // The factory is given no workstation name, so the type-1 message carries the name of this
    // host.
    EXPECT_EQ(ntlmMessage(ntlm.recorder.sent[1]), NtlmUtil::getNtlmChallengeRequest("corp", NetUtil::getHostName()));
}

TEST_F(ProxyAuthenticatorTest, NoSecretInTheLog)
{
    // Has to exist before the attempts so that their lines are captured, at DEBUG level to include
    // the detailed ones.
    testsupport::TraceCapture capture("ALL", "DEBUG");
    Attempt basic;
    basic.run({reply407({BASIC}), OK});
    Attempt digestAttempt;
    digestAttempt.run({reply407({DIGEST}), OK});
    Attempt ntlm;
    // Ends with a refusal, so the lines written on failure are searched too.
    ntlm.run({reply407({NTLM}), reply407({NTLM_TOKEN, BASIC}), reply407({NTLM})});

    const std::string response = directive(digestAttempt.recorder.sent[1], "response");
    // Besides the password and its Base64 form, these cover less direct leaks: the Digest
    // response, the length of the password, the beginning of an unmasked Digest header, and the
    // tail of the type-2 token, which would give away a line that drops only the token's start.
    const std::vector<std::string> secrets = {
        PASSWORD,          base64(WITH_DOMAIN),
        response,
        "TlRMTVNTUA", // any NTLM message in Base64
        TYPE2.substr(20),  std::to_string(PASSWORD.size()) + " chars",
        "Digest username",
    };
    const std::vector<std::string> lines = capture.lines();
    for (const std::string& line : lines) {
        for (const std::string& secret : secrets) {
            EXPECT_EQ(line.find(secret), std::string::npos) << "'" << secret << "' in: " << line;
        }
    }
    // The lines that would have shown them are there.
    EXPECT_TRUE(capture.contains("Proxy-Authorization: Basic *****"));
    // Without these checks the search above would also pass if nothing had been logged.
    EXPECT_TRUE(capture.contains("Proxy-Authorization: Digest *****"));
    EXPECT_TRUE(capture.contains("Send NTLM, host = "));
    EXPECT_TRUE(capture.contains("Proxy-Authenticate: NTLM *****"));
}
