/*
 * Sets up, looks up and frees the shared TLS contexts, and reads the results back through OpenSSL.
 * The contexts are reached through static calls, so they outlast a single test unless deleted; the
 * fixture does that after each of its tests. Set-up takes one of two ways: initSslContext does it
 * at once and answers 1 or -1, while prepareSslContext leaves it to the first request for a client
 * context. Where the result alone does not tell what happened, the tests read the captured log.
 */
#include "net/SslManager.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <string>
#include <vector>

namespace {

// Lists the suites in the context's order of preference, which firstTls12Cipher relies on. The
// stack still belongs to the context, so it is not freed here.
std::vector<std::string> cipherNames(SSL_CTX* ctx)
{
    std::vector<std::string> names;
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
        names.emplace_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
    return names;
}

// Goes by the name alone: "ECDHE-RSA-AES128-GCM-SHA256" passes, "ECDHE-RSA-AES128-SHA256" does
// not. An AEAD suite of another kind, such as CCM, would count as a failure too.
bool isAead(const std::string& name)
{
    return name.find("GCM") != std::string::npos || name.find("CHACHA20") != std::string::npos;
}

// The first cipher of the older protocol's list (the newer protocol's suites come first).
std::string firstTls12Cipher(SSL_CTX* ctx)
{
    // rfind with position 0 is a prefix test: "TLS_AES_256_GCM_SHA384" is skipped,
    // "ECDHE-ECDSA-AES128-GCM-SHA256" is returned.
    for (const std::string& name : cipherNames(ctx))
        if (name.rfind("TLS_", 0) != 0)
            return name;
    // With no older suite in the list the empty name makes the caller's comparison fail.
    return "";
}

class SslManagerTest : public ::testing::Test {
protected:
    // Runs after a failed ASSERT as well, so one test's contexts do not reach the next. Tests that
    // have already deleted them may still pass through here, as a repeated delete is allowed.
    void TearDown() override { SslManager::deleteSslContext(); }
};

} // namespace

TEST_F(SslManagerTest, WithoutFilesMakesAllContextsWithModernSuitesOnly)
{
    // Must exist before the set-up, whose log lines are checked at the end.
    testsupport::TraceCapture trace;
    ASSERT_EQ(SslManager::initSslContext(64000, 1, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(SslManager::mediaDebug(), 1);
    EXPECT_NE(SslManager::getBIO_err(), nullptr);
    // The order matters: the server context is at index 0 and the client contexts follow at 1 to
    // 3, which the check of the verify mode counts on.
    SSL_CTX* contexts[] = {SslManager::getServerSslContext(), SslManager::getClientSslContext_NoEncryption(),
                           SslManager::getClientSslContext_FastEncryption(),
                           SslManager::getClientSslContext_SlowEncryption()};
    for (SSL_CTX* ctx : contexts) {
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
        for (const std::string& name : cipherNames(ctx))
            EXPECT_TRUE(isAead(name)) << name << " is not an AEAD suite";
    }
    // Leaves out the server context: mode 0 reads index 1 and mode 2 reads index 3. A client must
    // check its peer's certificate in each mode.
    for (int mode = 0; mode < 3; ++mode)
        EXPECT_EQ(SSL_CTX_get_verify_mode(contexts[1 + mode]), SSL_VERIFY_PEER) << "mode " << mode;
    EXPECT_TRUE(trace.contains("Set new cipher list."));
    EXPECT_TRUE(trace.contains("Disabled SSLv2 on server context"));
}

TEST_F(SslManagerTest, ModesPreferTheirSuites)
{
    ASSERT_EQ(SslManager::initSslContext(0, 0, nullptr, nullptr, nullptr), 1);
    // Even the mode named for no encryption prefers an encrypting suite, the same one as the fast
    // mode.
    EXPECT_EQ(firstTls12Cipher(SslManager::getClientSslContext_NoEncryption()), "ECDHE-ECDSA-AES128-GCM-SHA256");
    EXPECT_EQ(firstTls12Cipher(SslManager::getClientSslContext_FastEncryption()), "ECDHE-ECDSA-AES128-GCM-SHA256");
    EXPECT_EQ(firstTls12Cipher(SslManager::getClientSslContext_SlowEncryption()), "ECDHE-ECDSA-AES256-GCM-SHA384");
}

TEST_F(SslManagerTest, ModeOutsideTheTableUsesTheNoEncryptionContextAndLogsUnknown)
{
    ASSERT_EQ(SslManager::initSslContext(0, 0, nullptr, nullptr, nullptr), 1);
    // A value past the three modes, to reach the fallback of both the context lookup and the name
    // lookup.
    EncryptionMode other = static_cast<EncryptionMode>(7);
    EXPECT_EQ(SslManager::getClientSslContext(other), SslManager::getClientSslContext_NoEncryption());
    EXPECT_EQ(SslManager::getClientSslContext(SLOW_ENCRYPTION), SslManager::getClientSslContext_SlowEncryption());
    EXPECT_STREQ("Unknown", encryptionModeName(other));
    EXPECT_STREQ("No encryption", encryptionModeName(NO_ENCRYPTION));
    EXPECT_STREQ("Fast encryption", encryptionModeName(FAST_ENCRYPTION));
    EXPECT_STREQ("Slow encryption", encryptionModeName(SLOW_ENCRYPTION));
}

TEST_F(SslManagerTest, FileThatCannotBeLoadedFailsAndLeavesNoClientContext)
{
    testsupport::TempDir dir;
    // This file exists but holds no PEM data, while missing.pem is never written, so both a failed
    // open and a failed parse are covered.
    dir.write("garbage.pem", "not a certificate\n");
    const std::string missing = dir.file("missing.pem");
    const std::string garbage = dir.file("garbage.pem");
    // Each case gives a single file and leaves the others null, so the failure can only come from
    // that file.
    struct Case {
        const char* what;
        const char* cert;
        const char* key;
        const char* roots;
    } cases[] = {
        {"certificate", missing.c_str(), nullptr, nullptr},
        {"key", nullptr, garbage.c_str(), nullptr},
        {"trusted roots", nullptr, nullptr, garbage.c_str()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SslManager::initSslContext(0, 0, c.cert, c.key, c.roots), -1) << c.what;
        EXPECT_EQ(SslManager::getClientSslContext_NoEncryption(), nullptr) << c.what;
        EXPECT_EQ(SslManager::getClientSslContext(FAST_ENCRYPTION), nullptr) << c.what;
        // Clears what the failed attempt left, so the next case starts from nothing.
        SslManager::deleteSslContext();
    }
}

// Prepared, nothing is made until a connection asks; a set-up that fails then is logged once and
// leaves every client context null, as a failing initSslContext does.
TEST_F(SslManagerTest, PreparedContextsAreMadeOnFirstUseAndAFailureShowsThere)
{
    testsupport::TraceCapture trace;
    SslManager::prepareSslContext(0, 0, nullptr, nullptr, nullptr);
    EXPECT_FALSE(SslManager::isSetUp());
    EXPECT_EQ(SslManager::getBIO_err(), nullptr);
    SSL_CTX* fast = SslManager::getClientSslContext(FAST_ENCRYPTION);
    ASSERT_NE(fast, nullptr);
    EXPECT_TRUE(SslManager::isSetUp());
    // The same pointer again: the second request reuses the context and does not build another.
    EXPECT_EQ(SslManager::getClientSslContext(FAST_ENCRYPTION), fast);
    EXPECT_NE(SslManager::getServerSslContext(), nullptr);
    // Ends the successful round, so the failing one below starts without contexts.
    SslManager::deleteSslContext();

    testsupport::TempDir dir;
    dir.write("garbage.pem", "not a certificate\n");
    const std::string garbage = dir.file("garbage.pem");
    SslManager::prepareSslContext(0, 0, nullptr, nullptr, garbage.c_str());
    EXPECT_FALSE(trace.contains("ERROR: Could not load trusted root file")) << "nothing is loaded before the first use";
    EXPECT_EQ(SslManager::getClientSslContext(NO_ENCRYPTION), nullptr);
    EXPECT_TRUE(trace.contains("ERROR: Could not load trusted root file"));
    // A second attempt would log the load error again, so an unchanged number of lines shows that
    // none was made, even though another mode is asked for.
    const size_t lines = trace.lines().size();
    EXPECT_EQ(SslManager::getClientSslContext(SLOW_ENCRYPTION), nullptr);
    EXPECT_EQ(trace.lines().size(), lines) << "a failed set-up is not tried again";
}

// The system's roots are parsed once for all three client contexts, when the first of them is
// asked for.
TEST_F(SslManagerTest, ClientContextsShareOneTrustStoreFilledOnFirstUse)
{
    ASSERT_EQ(SslManager::initSslContext(0, 0, nullptr, nullptr, nullptr), 1);
    SSL_CTX* fast = SslManager::getClientSslContext(FAST_ENCRYPTION);
    // The store is borrowed from the context and must not be freed here.
    X509_STORE* shared = SSL_CTX_get_cert_store(fast);
    EXPECT_EQ(SSL_CTX_get_cert_store(SslManager::getClientSslContext_NoEncryption()), shared);
    EXPECT_EQ(SSL_CTX_get_cert_store(SslManager::getClientSslContext_SlowEncryption()), shared);
    // Counts what is in the store itself, so the test needs a machine with trusted roots
    // installed.
    EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(shared)), 0) << "the system's roots are loaded";
}

TEST_F(SslManagerTest, DeleteFreesEverythingAndMayBeRepeated)
{
    ASSERT_EQ(SslManager::initSslContext(0, 0, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(SslManager::deleteSslContext(), 1);
    EXPECT_EQ(SslManager::getServerSslContext(), nullptr);
    EXPECT_EQ(SslManager::getClientSslContext_SlowEncryption(), nullptr);
    EXPECT_EQ(SslManager::getBIO_err(), nullptr);
    // With nothing left to free the answer is still 1.
    EXPECT_EQ(SslManager::deleteSslContext(), 1);
}

// berr_exit ends the process, so EXPECT_EXIT runs it in a child and matches the text against the
// child's error output.
TEST(SslManagerDeathTest, BerrExitReportsAFailureStatus)
{
    EXPECT_EXIT(SslManager::berr_exit("TLS set-up broken"), ::testing::ExitedWithCode(1), "TLS set-up broken");
}
