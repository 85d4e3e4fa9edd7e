/*
 * Follows a Digest challenge from its text to the answer sent back. Parsing judges the syntax
 * alone and says why it refuses; whether a parsed challenge can be answered is a second question,
 * put to unsupportedBecause(), and only then does an answer make sense. Expected hashes are
 * literals or come from the test support's separate MD5, so a mistake in the project's own would
 * not cancel out.
 */
#include "tunnel/base/DigestChallenge.h"
#include "AuthTestSupport.h"

#include <gtest/gtest.h>

using authtest::md5Hex;

namespace {

// Reports a refusal but returns an empty challenge instead of reading the empty optional, so the
// remaining rows still run.
DigestChallenge parsed(const std::string& text)
{
    std::string refusal;
    std::optional<DigestChallenge> challenge = DigestChallenge::parse(text, &refusal);
    EXPECT_TRUE(challenge.has_value()) << text << ": " << refusal;
    return challenge.value_or(DigestChallenge{});
}

TEST(DigestChallengeTest, ReadsDirectivesWithQuotedCommasAndEscapes)
{
    // Names are looked up in lower case, however the text spells them, and values come back
    // without quotes and escapes. An absent opaque and one given as "" both read as empty. A comma
    // inside quotes does not split, even after an escaped quote: n\",1 becomes n",1.
    const struct {
        const char* text;
        const char* realm;
        const char* nonce;
        const char* opaque;
    } cases[] = {
        {R"(realm="squid", nonce="abc", qop="auth")", "squid", "abc", ""},
        {R"(realm="r",nonce="n",opaque="o")", "r", "n", "o"},
        {R"(realm="a, b", nonce="n\",1", opaque="x\", y")", "a, b", "n\",1", "x\", y"},
        {R"(realm="say \"hi\" \\o/", nonce="n")", "say \"hi\" \\o/", "n", ""},
        {"Realm=r, NONCE=n, Opaque=o", "r", "n", "o"},
        {"realm = \"r\" ,\tnonce=\"n\"", "r", "n", ""},
        {R"(, realm="r",, nonce="n",)", "r", "n", ""},
        {R"(realm="", nonce="n", opaque="")", "", "n", ""},
    };
    for (const auto& c : cases) {
        const DigestChallenge challenge = parsed(c.text);
        EXPECT_EQ(challenge.get("realm"), c.realm) << c.text;
        EXPECT_EQ(challenge.get("nonce"), c.nonce) << c.text;
        EXPECT_EQ(challenge.get("opaque"), c.opaque) << c.text;
    }
}

TEST(DigestChallengeTest, RefusesMalformedText)
{
    // An empty value needs its quotes: realm= is refused here, while realm="" is accepted above.
    // Names are compared without case, so REALM repeats realm.
    const char* const cases[] = {
        "realm",                         // no '='
        "realm=",                        // no value
        "=\"x\"",                        // no name
        R"(realm="r" nonce="n")",        // no comma between directives
        R"(realm="r", nonce="n)",        // unterminated
        "realm=\"a\r\nb\", nonce=\"n\"", // a line break inside a value
        R"(realm="r", REALM="s")",       // repeated
        R"(realm="r"x, nonce="n")",      // text after the closing quote
    };
    for (const char* text : cases) {
        std::string refusal;
        EXPECT_EQ(DigestChallenge::parse(text, &refusal), std::nullopt) << text;
        EXPECT_FALSE(refusal.empty()) << text;
    }
}

TEST(DigestChallengeTest, AnswersMd5WithQopAuthOrWithoutQop)
{
    // These rows all parse. An auth anywhere in the qop list is enough, auth-int alone is not. A
    // missing realm, or a nonce that is missing or empty, rules out an answer.
    const struct {
        const char* text;
        bool supported;
        bool stale;
    } cases[] = {
        {R"(realm="r", nonce="n")", true, false},
        {R"(realm="r", nonce="n", algorithm=md5, qop="auth-int, auth", stale=TRUE)", true, true},
        {R"(realm="r", nonce="n", algorithm="MD5", stale=false)", true, false},
        {R"(realm="r", nonce="n", algorithm=SHA-256)", false, false},
        {R"(realm="r", nonce="n", algorithm=MD5-sess)", false, false},
        {R"(realm="r", nonce="n", qop="auth-int")", false, false},
        {R"(realm="r")", false, false},
        {R"(realm="r", nonce="")", false, false},
        {R"(nonce="n")", false, false},
    };
    for (const auto& c : cases) {
        const DigestChallenge challenge = parsed(c.text);
        EXPECT_EQ(challenge.unsupportedBecause().empty(), c.supported) << c.text;
        EXPECT_EQ(challenge.isStale(), c.stale) << c.text;
    }
}

// RFC 7616, section 3.9.1, the MD5 challenge and its answer.
TEST(DigestChallengeTest, AnswerMatchesTheRfc7616Example)
{
    const DigestChallenge challenge = parsed(
        R"(realm="http-auth@example.org", qop="auth, auth-int", algorithm=MD5, )"
        R"(nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS")");
    // The whole header value is compared, so order and quoting count too: qop, nc and algorithm go
    // unquoted, and the count 1 is padded to eight digits.
    EXPECT_EQ(
        challenge.answer("GET", "/dir/index.html", "Mufasa", "Circle of Life",
                         "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", 1),
        R"(username="Mufasa", realm="http-auth@example.org", nonce="7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", )"
        R"(uri="/dir/index.html", qop=auth, nc=00000001, cnonce="f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ", )"
        R"(response="8ca523f5e9506fed4657c9700eebdbec", opaque="FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS", )"
        R"(algorithm=MD5)");
}

TEST(DigestChallengeTest, AnswerWithoutQopHasNoNonceCount)
{
    const DigestChallenge challenge = parsed(R"(realm="r", nonce="n")");
    // Without qop the response is MD5(HA1:nonce:HA2); the client nonce c and the count 1 passed in
    // leave no trace. For CONNECT the uri is host:port.
    const std::string ha1 = md5Hex("ann:r:pw");
    const std::string ha2 = md5Hex("CONNECT:h:443");
    EXPECT_EQ(challenge.answer("CONNECT", "h:443", "ann", "pw", "c", 1),
              R"(username="ann", realm="r", nonce="n", uri="h:443", response=")" + md5Hex(ha1 + ":n:" + ha2) + "\"");
}

TEST(DigestChallengeTest, AnswerQuotesWhatItEchoesAndCountsInHex)
{
    const DigestChallenge challenge = parsed(R"(realm="a \"b\", c", nonce="n", qop="auth")");
    const std::string answer = challenge.answer("CONNECT", "h:1", "dom\\ann \"x\"", "pw", "c", 255);
    // Reading the answer back with the parser undoes the quoting, so the values must return
    // exactly as they went in. The count 255 becomes 000000ff.
    const DigestChallenge readBack = parsed(answer);
    EXPECT_EQ(readBack.get("username"), "dom\\ann \"x\"");
    EXPECT_EQ(readBack.get("realm"), "a \"b\", c");
    EXPECT_EQ(readBack.get("nc"), "000000ff");
    // The hashes cover the plain values, without the backslashes added for quoting, and the count
    // in its hex form.
    const std::string ha1 = md5Hex("dom\\ann \"x\":a \"b\", c:pw");
    EXPECT_EQ(readBack.get("response"), md5Hex(ha1 + ":n:000000ff:c:auth:" + md5Hex("CONNECT:h:1")));
}

} // namespace
