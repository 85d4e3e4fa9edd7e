/*
 * Builds the TLS contexts of the process and hands them out, with setUp deciding when the work is
 * done. keepSettings clears the earlier state and stores the new settings; makeContexts then runs
 * at once from initSslContext, or from the first getter that finds setUp at PREPARED. The client
 * contexts verify their peers against one shared store, which withTrustedRoots fills with the
 * system's roots when no file was configured. All state is static and has no lock, so set-up,
 * getters and deletion must not run at the same time.
 */
#include "net/SslManager.h"

#include "util/TraceFunctor.h"

#include <cstdio>
#include <cstdlib>
#include <openssl/err.h>

const char* const SslManager::CLASSNAME = "SslManager";

// Getters build only in PREPARED. In NONE, before any settings are given or after
// deleteSslContext, they answer null without trying.
SslManager::SetUp SslManager::setUp = SslManager::SetUp::NONE;
SSL_CTX* SslManager::serverContext = nullptr;
SSL_CTX* SslManager::noEncryptionContext = nullptr;
SSL_CTX* SslManager::fastEncryptionContext = nullptr;
SSL_CTX* SslManager::slowEncryptionContext = nullptr;
BIO* SslManager::errorOutput = nullptr;
X509_STORE* SslManager::trustedRoots = nullptr;
// True from a set-up without a root file until the first client context is asked for; the shared
// store is still empty then.
bool SslManager::systemRootsPending = false;
int SslManager::tcpBufSizeValue = 0;
int SslManager::mediaDbgValue = 0;
std::string SslManager::certFileValue;
std::string SslManager::keyFileValue;
std::string SslManager::rootCertFileValue;

namespace {

// The library this runs on has no NULL, RC4 or 3DES suites any more, and a NULL suite would leave
// the tunnel readable on the wire: every mode gets AEAD suites, differing in what they prefer.
// Modes 0 and 1 prefer AES-128-GCM and ChaCha20-Poly1305, mode 2 prefers AES-256-GCM.
const char* const FAST_TLS12_CIPHERS = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                       "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                                       "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";
// TLS 1.3 suites have names and a library call of their own, so each preference needs two strings.
// Both are ordered by preference, and a change of order in one belongs in the other too.
const char* const FAST_TLS13_SUITES = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";
const char* const SLOW_TLS12_CIPHERS = "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                       "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                       "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
const char* const SLOW_TLS13_SUITES = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";

bool given(const char* file)
{
    return file != nullptr && *file != '\0';
}

std::string textOf(const char* file)
{
    return given(file) ? std::string(file) : std::string();
}

} // namespace

int SslManager::initSslContext(int tcpBufSize, int mediaDbg, const char* certFile, const char* keyFile,
                               const char* rootCertFile)
{
    keepSettings(tcpBufSize, mediaDbg, certFile, keyFile, rootCertFile);
    return makeContexts();
}

void SslManager::prepareSslContext(int tcpBufSize, int mediaDbg, const char* certFile, const char* keyFile,
                                   const char* rootCertFile)
{
    keepSettings(tcpBufSize, mediaDbg, certFile, keyFile, rootCertFile);
}

// The texts are copied, because makeContexts may read them long after the caller's pointers have
// gone. A null pointer is kept as an empty string.
void SslManager::keepSettings(int tcpBufSize, int mediaDbg, const char* certFile, const char* keyFile,
                              const char* rootCertFile)
{
    deleteSslContext(); // a second start-up in the same process begins afresh
    tcpBufSizeValue = tcpBufSize;
    mediaDbgValue = mediaDbg;
    certFileValue = textOf(certFile);
    keyFileValue = textOf(keyFile);
    rootCertFileValue = textOf(rootCertFile);
    setUp = SetUp::PREPARED;
}

// FAILED is set first and MADE last, so each early return leaves FAILED behind without setting it
// itself. The next getter then finds something other than PREPARED and does not read the files
// again.
int SslManager::makeContexts()
{
    setUp = SetUp::FAILED; // whatever happens below is not tried again in this run
    // An empty setting becomes null again, so the steps below see one form of "not given".
    const char* certFile = given(certFileValue.c_str()) ? certFileValue.c_str() : nullptr;
    const char* keyFile = given(keyFileValue.c_str()) ? keyFileValue.c_str() : nullptr;
    const char* rootCertFile = given(rootCertFileValue.c_str()) ? rootCertFileValue.c_str() : nullptr;

    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // BIO_NOCLOSE keeps stderr open when deleteSslContext frees this BIO.
    errorOutput = BIO_new_fp(stderr, BIO_NOCLOSE);

    serverContext = makeServerContext();
    if (!serverContext || !loadServerFiles(certFile, keyFile, rootCertFile))
        return -1;

    // The store has to exist before the client contexts, since makeClientContext attaches it to
    // each of them.
    if (!makeTrustedRoots(rootCertFile))
        return -1;
    noEncryptionContext = makeClientContext(NO_ENCRYPTION);
    fastEncryptionContext = makeClientContext(FAST_ENCRYPTION);
    slowEncryptionContext = makeClientContext(SLOW_ENCRYPTION);
    if (!noEncryptionContext || !fastEncryptionContext || !slowEncryptionContext)
        return -1;
    // The library locks its shared state itself: no locking or thread-id callbacks to install.
    setUp = SetUp::MADE;
    return 1;
}

void SslManager::makeOnFirstUse()
{
    if (setUp == SetUp::PREPARED)
        (void)makeContexts(); // a failure is logged where it happens; the contexts stay null
}

SSL_CTX* SslManager::getServerSslContext()
{
    makeOnFirstUse();
    return serverContext;
}

// Can be called in any state, even before the first set-up as keepSettings does: the library's
// free functions accept null, and the pointers are cleared afterwards. Contexts are reference
// counted, so a connection still using one keeps it alive until that connection is freed. The
// stored settings stay, but with setUp at NONE no getter uses them.
int SslManager::deleteSslContext()
{
    SSL_CTX_free(slowEncryptionContext);
    SSL_CTX_free(fastEncryptionContext);
    SSL_CTX_free(noEncryptionContext);
    SSL_CTX_free(serverContext);
    slowEncryptionContext = fastEncryptionContext = noEncryptionContext = serverContext = nullptr;
    X509_STORE_free(trustedRoots);
    trustedRoots = nullptr;
    systemRootsPending = false;
    BIO_free(errorOutput);
    errorOutput = nullptr;
    setUp = SetUp::NONE;
    return 1;
}

SSL_CTX* SslManager::getClientSslContext_NoEncryption()
{
    makeOnFirstUse();
    return withTrustedRoots(noEncryptionContext);
}

SSL_CTX* SslManager::getClientSslContext_FastEncryption()
{
    makeOnFirstUse();
    return withTrustedRoots(fastEncryptionContext);
}

SSL_CTX* SslManager::getClientSslContext_SlowEncryption()
{
    makeOnFirstUse();
    return withTrustedRoots(slowEncryptionContext);
}

// A value that matches no case falls out of the switch and is treated like NO_ENCRYPTION. That
// context still encrypts: it is made with the same suite lists as the fast one.
SSL_CTX* SslManager::getClientSslContext(EncryptionMode mode)
{
    switch (mode) {
    case FAST_ENCRYPTION:
        return getClientSslContext_FastEncryption();
    case SLOW_ENCRYPTION:
        return getClientSslContext_SlowEncryption();
    case NO_ENCRYPTION:
        break;
    }
    return getClientSslContext_NoEncryption();
}

// Answers null only when the library cannot create a context. A refused suite list is logged and
// the context is returned all the same.
SSL_CTX* SslManager::makeServerContext()
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "startClient", "ERROR: Could not create the server context");
        return nullptr;
    }
    SSL_CTX_set_options(ctx, SSL_OP_ALL);
    // Leaves TLS 1.2 and 1.3 to negotiate, the two versions the suite lists are written for.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    VDC_TRACE(TGroup::TCP, TLevel::INFO, "startClient", "Disabled SSLv2 on server context");
    if (setSuites(ctx, FAST_TLS12_CIPHERS, FAST_TLS13_SUITES))
        VDC_TRACE(TGroup::TCP, TLevel::INFO, "startClient", "Set new cipher list.");
    else
        VDC_TRACE(TGroup::TCP, TLevel::INFO, "startClient", "ERROR: Failed to set new cipher list, status=0");
    return ctx;
}

// A file that is not given is skipped and counts as success, so without files the answer is true
// and the context has no certificate. The certificate goes in before the key because the library
// then compares the two: a key that does not belong to the certificate fails here and not in the
// first handshake.
bool SslManager::loadServerFiles(const char* certFile, const char* keyFile, const char* rootCertFile)
{
    if (given(certFile) && SSL_CTX_use_certificate_file(serverContext, certFile, SSL_FILETYPE_PEM) != 1) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "startClient",
                  std::string("ERROR: Could not load certificate file ") + certFile);
        return false;
    }
    if (given(keyFile) && SSL_CTX_use_PrivateKey_file(serverContext, keyFile, SSL_FILETYPE_PEM) != 1) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "startClient",
                  std::string("ERROR: Could not load private key file ") + keyFile);
        return false;
    }
    if (given(rootCertFile) && SSL_CTX_load_verify_locations(serverContext, rootCertFile, nullptr) != 1) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "startClient",
                  std::string("ERROR: Could not load trusted root file ") + rootCertFile);
        return false;
    }
    return true;
}

// A configured file is read now, and failing to read it fails the whole set-up. Without one the
// store stays empty and the answer is true; trouble with the system's roots shows up later, as a
// log line from withTrustedRoots.
bool SslManager::makeTrustedRoots(const char* rootCertFile)
{
    trustedRoots = X509_STORE_new();
    if (!trustedRoots) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "startClient", "ERROR: Could not load the trusted roots");
        return false;
    }
    if (!given(rootCertFile)) {
        systemRootsPending = true;
        return true;
    }
    if (X509_STORE_load_file(trustedRoots, rootCertFile) != 1) {
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "startClient", "ERROR: Could not load the trusted roots");
        return false;
    }
    return true;
}

// Filling the store this late works because the contexts point to it and hold no copy of its
// contents. A null context leaves the flag set, so a failed set-up does not load roots nobody can
// use. The flag is cleared before loading: a failure is logged once, not retried, and the context
// is still returned with verification on.
SSL_CTX* SslManager::withTrustedRoots(SSL_CTX* clientContext)
{
    if (clientContext && systemRootsPending) {
        // Once for all three contexts: they share the store.
        systemRootsPending = false;
        if (X509_STORE_set_default_paths(trustedRoots) != 1)
            VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "startClient", "ERROR: Could not load the trusted roots");
    }
    return clientContext;
}

SSL_CTX* SslManager::makeClientContext(EncryptionMode mode)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return nullptr;
    SSL_CTX_set_options(ctx, SSL_OP_ALL);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);

    // Only the slow mode has lists of its own; the other two modes share the fast ones.
    bool slow = mode == SLOW_ENCRYPTION;
    if (!setSuites(ctx, slow ? SLOW_TLS12_CIPHERS : FAST_TLS12_CIPHERS, slow ? SLOW_TLS13_SUITES : FAST_TLS13_SUITES)) {
        // Indexed by mode, so the texts must stay in the order of the enum's values.
        static const char* const failures[] = {
            "Set no enc cipher list failed. Status = ", "Set fast enc cipher list failed. Status = ",
            "Set slow enc cipher list failed. Status = "};
        VDC_TRACE(TGroup::TCP, TLevel::SEVERE, "startClient", std::string(failures[mode]) + "0");
    }

    // The chain is checked here; the host name is set per connection before its handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // The set1 call takes a reference of its own for each context, while trustedRoots keeps the
    // manager's. With a call that takes over the caller's reference, freeing three contexts would
    // release the one store three times.
    SSL_CTX_set1_cert_store(ctx, trustedRoots);
    return ctx;
}

// True only when both lists were accepted; the TLS 1.3 suites are not tried after the first list
// is refused. The library accepts a TLS 1.2 list as soon as one of its suites can be used, so a
// single unknown name in it does not show here.
bool SslManager::setSuites(SSL_CTX* ctx, const char* tls12List, const char* tls13Suites)
{
    return SSL_CTX_set_cipher_list(ctx, tls12List) == 1 && SSL_CTX_set_ciphersuites(ctx, tls13Suites) == 1;
}

void SslManager::berr_exit(const char* message)
{
    // There is no error output before the contexts are made or after they are deleted, so one is
    // opened on the spot. It is not freed, as the process ends below.
    BIO* out = errorOutput ? errorOutput : BIO_new_fp(stderr, BIO_NOCLOSE);
    BIO_printf(out, "%s\n", message ? message : "");
    ERR_print_errors(out);
    (void)BIO_flush(out);
    // A failure must not look like success to whoever started the process.
    std::exit(EXIT_FAILURE);
}
