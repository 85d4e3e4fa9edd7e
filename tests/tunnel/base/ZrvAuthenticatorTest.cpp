/*
 * Runs the login authenticator one message at a time, with no network. A Login pairs an
 * authenticator with a recorder whose transcript holds the first line of what was sent, marked ">
 * ", and the outcome as "ok " or "error" with its code. The fixture puts the account into a
 * configuration engine, where the authenticator finds it and may write a computed hash back.
 * Server messages are built here, and the expected digest is computed separately from the
 * authenticator's own code.
 */
#include "tunnel/base/ZrvAuthenticator.h"
#include "AuthTestSupport.h"
#include "NtlmTestMessages.h"

#include "net/NetUtil.h"
#include "support/ConfigEngine.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"
#include "tunnel/base/AuthenticatorFactory.h"
#include "tunnel/base/TunnelConfig.h"

#include <gtest/gtest.h>

#include <regex>

using authtest::md5Hex;
using authtest::receive;

namespace {

using Transcript = std::vector<std::string>;

const std::string REALM = "tessaron.com"; // the configuration's default service realm
const std::string LOGIN_PASSWORD = "Pa55-word!";
const std::string NONCE = "4f2a9c1e-nonce";
// The realm is part of the digest, so a hash stored for one realm is useless for another, even
// with the same user and password.
const std::string HASH = md5Hex("ann:" + REALM + ":" + LOGIN_PASSWORD);

// Six lines, each ended by CR LF: the tag, the realm, two that the login ignores, the qop and the
// nonce. A test changes only the realm or the qop.
std::string serverChallenge(const std::string& realm, const std::string& qop = "auth")
{
    return "c1\r\n" + realm + "\r\nunused\r\nunused\r\n" + qop + "\r\n" + NONCE + "\r\n";
}

// Text after the last CR LF is left out of the result but fails the check: "pn\r\n2\r\n" gives
// "pn" and "2" and ends with start at 7, the message's size.
std::vector<std::string> linesOf(const std::string& message)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = message.find("\r\n"); end != std::string::npos; end = message.find("\r\n", start)) {
        lines.push_back(message.substr(start, end - start));
        start = end + 2;
    }
    EXPECT_EQ(start, message.size()) << "a line without its CR LF";
    return lines;
}

std::string firstLine(const std::string& message)
{
    return message.substr(0, message.find("\r\n"));
}

// The response the tunnel server expects for an "r1" message, computed here on its own.
std::string expectedResponse(const std::string& hash, const std::string& cnonce, const std::string& qop)
{
    // The stored hash is already hex text and goes through toHex once more before it is digested.
    // The count 00000001 must match the fourth line of the "r1" message.
    return md5Hex(ntlmtest::toHex(hash) + ":" + NONCE + ":00000001:" + cnonce + ":" + qop + ":" + md5Hex("ZLGN:zrv2"));
}

// The recorder is built on the authenticator, so the authenticator has to be declared first: it is
// then constructed earlier and destroyed later.
struct Login {
    ZrvAuthenticator authenticator;
    authtest::AuthRecorder recorder{authenticator, &firstLine};
};

class ZrvAuthenticatorTest : public ::testing::Test {
protected:
    // The engine member exists before this body runs and until after the destructor's body, so
    // both cleanups happen while there is a configuration. They keep TunnelConfig state from
    // passing between tests.
    ZrvAuthenticatorTest()
    {
        TunnelConfig::cleanup();
        EXPECT_TRUE(engine.config.setUserId("ann"));
        EXPECT_TRUE(engine.config.setUserPasswordHash(HASH));
    }
    ~ZrvAuthenticatorTest() override { TunnelConfig::cleanup(); }

    testsupport::ConfigEngine engine;
};

} // namespace

TEST_F(ZrvAuthenticatorTest, Exchange)
{
    // Acknowledgements must match to the last byte: a trailing CR LF or space makes them unknown
    // input. A rejection is looser, as "Rej" counts like "Rejected", and it ends the login before
    // or after the response.
    const std::vector<std::pair<std::vector<std::string>, Transcript>> cases = {
        {{serverChallenge(REALM), "VD-im-99", "VD-pn-99"}, {"> VD-im2", "> r1", "> pn", "ok "}},
        {{"VD-im-99\r\n"}, {"> VD-im2", "error VD_AUTH_UNKNOWN_INPUT"}},
        {{"VD-pn-99 "}, {"> VD-im2", "error VD_AUTH_UNKNOWN_INPUT"}},
        {{""}, {"> VD-im2", "error VD_AUTH_UNKNOWN_INPUT"}},
        {{"Rejected"}, {"> VD-im2", "error VD_AUTH_REJECT"}},
        {{serverChallenge(REALM), "Rej"}, {"> VD-im2", "> r1", "error VD_AUTH_REJECT"}},
    };
    for (const auto& [messages, expected] : cases) {
        Login login;
        login.authenticator.start();
        for (const std::string& message : messages) {
            receive(login.authenticator, message);
        }
        EXPECT_EQ(login.recorder.transcript, expected) << messages.front();
    }
}

TEST_F(ZrvAuthenticatorTest, MessagesAreWrittenExactly)
{
    Login login;
    login.authenticator.start();
    // No challenge has come yet: "VD-im-99" alone is enough to bring out the "pn" message.
    receive(login.authenticator, "VD-im-99");
    ASSERT_EQ(login.recorder.sent.size(), 2u);
    const std::vector<std::string> hello = linesOf(login.recorder.sent[0]);
    ASSERT_EQ(hello.size(), 2u);
    EXPECT_EQ(hello[0], "VD-im2");
    const std::string host = NetUtil::getHostName();
    EXPECT_EQ(hello[1].substr(0, host.size() + 1), host + "-");
    // The client id is the host name, a dash and five lowercase hex digits, so a host "box" could
    // give "box-0a1f3".
    EXPECT_TRUE(std::regex_match(hello[1].substr(host.size() + 1), std::regex("[0-9a-f]{5}"))) << hello[1];
    EXPECT_EQ(login.recorder.sent[1], "pn\r\n2\r\n");
}

// Whatever qop the challenge names, the last line says "auth"; only the digest takes the qop.
TEST_F(ZrvAuthenticatorTest, ResponseIsNineLinesWithTheDigestOfTheStoredHash)
{
    for (const std::string qop : {"auth", "auth-int"}) {
        Login login;
        login.authenticator.start();
        receive(login.authenticator, serverChallenge(REALM, qop));
        ASSERT_EQ(login.recorder.sent.size(), 2u);
        // The response must repeat the client id of the first message as its eighth line, which is
        // why this test calls start() first.
        const std::string clientId = linesOf(login.recorder.sent[0])[1];
        const std::vector<std::string> r1 = linesOf(login.recorder.sent[1]);
        ASSERT_EQ(r1.size(), 9u) << qop;
        // The client nonce differs from login to login, so it is read from the message and the
        // expected digest is built around it.
        const std::string& cnonce = r1[1];
        EXPECT_TRUE(std::regex_match(cnonce, std::regex("[0-9a-f]{8}"))) << cnonce;
        EXPECT_EQ(r1, (std::vector<std::string>{"r1", cnonce, NONCE, "00000001", expectedResponse(HASH, cnonce, qop),
                                                "ann", "zrv2", clientId, "auth"}))
            << qop;
    }
}

TEST_F(ZrvAuthenticatorTest, EveryLoginHasAFreshClientNonce)
{
    Login first;
    Login second;
    // Without start() there is no hello, so the response is the first message sent and sits at
    // index 0.
    receive(first.authenticator, serverChallenge(REALM));
    receive(second.authenticator, serverChallenge(REALM));
    ASSERT_EQ(first.recorder.sent.size(), 1u);
    ASSERT_EQ(second.recorder.sent.size(), 1u);
    EXPECT_NE(linesOf(first.recorder.sent[0])[1], linesOf(second.recorder.sent[0])[1]);
}

TEST_F(ZrvAuthenticatorTest, ClearPasswordBecomesTheStoredHash)
{
    EXPECT_TRUE(engine.config.setUserPasswordHash(""));
    EXPECT_TRUE(engine.config.setUserPassword(LOGIN_PASSWORD));
    // The first login computes the hash from the clear password, stores it and erases the
    // password. The second has only that stored hash to work with and must give a valid response
    // too.
    for (int loginNumber = 1; loginNumber <= 2; ++loginNumber) {
        Login login;
        receive(login.authenticator, serverChallenge(REALM));
        ASSERT_EQ(login.recorder.sent.size(), 1u) << loginNumber;
        const std::vector<std::string> r1 = linesOf(login.recorder.sent[0]);
        EXPECT_EQ(r1[4], expectedResponse(HASH, r1[1], "auth")) << loginNumber;
        EXPECT_EQ(engine.config.getUserPasswordHash(), HASH) << loginNumber;
        EXPECT_EQ(engine.config.getUserPassword(), "") << loginNumber;
    }
}

TEST(ZrvAuthenticatorRealm, TheConfiguredRealmIsCheckedAndHashed)
{
    testsupport::TempDir dir;
    dir.write("vdclient.cfg",
              "[Tunnel]\nserviceRealm=voice.example.net\nuserId=ann\nuserPassword=" + LOGIN_PASSWORD + "\n");
    testsupport::ConfigEngine engine(dir.str());
    // Cleared after the engine for this folder is in place, so that the realm checked below is the
    // one from its file.
    TunnelConfig::cleanup();

    Login wrongRealm;
    // The default realm is a foreign one under this configuration.
    receive(wrongRealm.authenticator, serverChallenge(REALM));
    EXPECT_EQ(wrongRealm.recorder.transcript, (Transcript{"error VD_AUTH_UNKNOWN_INPUT"}));
    EXPECT_EQ(engine.config.getUserPassword(), LOGIN_PASSWORD); // nothing computed for a foreign realm

    Login login;
    receive(login.authenticator, serverChallenge("voice.example.net"));
    ASSERT_EQ(login.recorder.sent.size(), 1u);
    const std::string hash = md5Hex("ann:voice.example.net:" + LOGIN_PASSWORD);
    EXPECT_EQ(engine.config.getUserPasswordHash(), hash);
    const std::vector<std::string> r1 = linesOf(login.recorder.sent[0]);
    EXPECT_EQ(r1[4], expectedResponse(hash, r1[1], "auth"));
    TunnelConfig::cleanup();
}

TEST_F(ZrvAuthenticatorTest, UnanswerableChallengeSendsNothing)
{
    const std::string fiveLines = "c1\r\n" + REALM + "\r\nunused\r\nunused\r\nauth\r\n";
    // A malformed challenge or a foreign realm gives VD_AUTH_UNKNOWN_INPUT, and a good challenge
    // with unusable account data gives VD_AUTH_DATA_MISS. A stored hash must be exactly 32
    // lowercase hex digits: 31 digits, capitals or a "g" are refused, not repaired.
    const struct {
        const char* name;
        std::string userId;
        std::string password;
        std::string hash;
        std::string challenge;
        const char* error;
    } cases[] = {
        {"five lines", "ann", "", HASH, fiveLines, "VD_AUTH_UNKNOWN_INPUT"},
        {"bare c1", "ann", "", HASH, "c1", "VD_AUTH_UNKNOWN_INPUT"},
        {"other realm", "ann", "", HASH, serverChallenge("evil.example"), "VD_AUTH_UNKNOWN_INPUT"},
        {"realm in other letter case", "ann", "", HASH, serverChallenge("Tessaron.com"), "VD_AUTH_UNKNOWN_INPUT"},
        {"other realm, clear password", "ann", LOGIN_PASSWORD, "", serverChallenge("evil.example"),
         "VD_AUTH_UNKNOWN_INPUT"},
        {"no user", "", LOGIN_PASSWORD, HASH, serverChallenge(REALM), "VD_AUTH_DATA_MISS"},
        {"neither password nor hash", "ann", "", "", serverChallenge(REALM), "VD_AUTH_DATA_MISS"},
        {"hash one digit short", "ann", "", HASH.substr(1), serverChallenge(REALM), "VD_AUTH_DATA_MISS"},
        {"hash in upper case", "ann", "", "0123456789ABCDEF0123456789ABCDEF", serverChallenge(REALM),
         "VD_AUTH_DATA_MISS"},
        {"hash not hex", "ann", "", "0123456789abcdefg123456789abcdef", serverChallenge(REALM), "VD_AUTH_DATA_MISS"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(engine.config.setUserId(c.userId));
        EXPECT_TRUE(engine.config.setUserPassword(c.password));
        EXPECT_TRUE(engine.config.setUserPasswordHash(c.hash));
        Login login;
        receive(login.authenticator, c.challenge);
        EXPECT_EQ(login.recorder.transcript, (Transcript{std::string("error ") + c.error}));
        EXPECT_TRUE(login.recorder.sent.empty()) << c.name;
        // The stored hash must stay as it was set; in the row with a clear password and a foreign
        // realm this shows that no hash was computed.
        EXPECT_EQ(engine.config.getUserPasswordHash(), c.hash) << c.name;
    }
}

TEST_F(ZrvAuthenticatorTest, RefusedSendEndsTheLogin)
{
    Login login;
    // The recorder notes a message even when it refuses it, so the transcript shows the hello and
    // then the loss.
    login.recorder.acceptSends = false;
    login.authenticator.start();
    EXPECT_EQ(login.recorder.transcript, (Transcript{"> VD-im2", "error TCP_LOST"}));
}

TEST_F(ZrvAuthenticatorTest, FactoryMakesALogin)
{
    std::unique_ptr<Authenticator> made = AuthenticatorFactory::createZrvAuthenticator();
    authtest::AuthRecorder recorder(*made, &firstLine);
    made->start();
    EXPECT_EQ(recorder.transcript, (Transcript{"> VD-im2"}));
}

TEST_F(ZrvAuthenticatorTest, NoSecretInTheLog)
{
    EXPECT_TRUE(engine.config.setUserPasswordHash(""));
    EXPECT_TRUE(engine.config.setUserPassword(LOGIN_PASSWORD));
    // The capture starts before the login, and the account has only a clear password, so the
    // computing of the hash is logged under watch as well.
    testsupport::TraceCapture capture("ALL", "DEBUG");
    Login login;
    login.authenticator.start();
    receive(login.authenticator, serverChallenge(REALM));
    ASSERT_EQ(login.recorder.sent.size(), 2u);
    const std::string response = linesOf(login.recorder.sent[1])[4];
    for (const std::string& line : capture.lines()) {
        // Sixteen digits of the hex form are enough to catch a dump that was cut short.
        for (const std::string& secret : {LOGIN_PASSWORD, HASH, ntlmtest::toHex(HASH).substr(0, 16), response}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << "'" << secret << "' in: " << line;
        }
    }
    // These lines prove that the login was really captured; with an empty log the loop above would
    // pass without checking anything.
    EXPECT_TRUE(capture.contains("Password hash hex: *****"));
    EXPECT_TRUE(capture.contains("Send challenge-response, "));
}
