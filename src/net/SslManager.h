#pragma once

#include "net/EncryptionMode.h"

#include <openssl/ssl.h>
#include <string>

// The process-wide TLS set-up: one server context and one client context per encryption mode,
// made once per engine run on the engine thread and freed after the last TLS connection is gone.
// The engine only prepares them at start-up: the library's first set-up costs milliseconds that
// a start without TLS need not pay, so they are made when the first connection asks for one.
// The three client contexts share one store of trusted roots: a configured file is loaded into
// it with them, the system's roots (large, slow to parse) when the first client context is asked
// for.
class SslManager {
public:
    // Makes the contexts at once. Answers 1, or -1 when a given file cannot be loaded (the client
    // contexts are then not made). rootCertFile: the trusted roots of the client contexts; null or
    // empty means the system's.
    static int initSslContext(int tcpBufSize, int mediaDbg, const char* certFile, const char* keyFile,
                              const char* rootCertFile);
    // Keeps the settings; the contexts are made on first use, as initSslContext would make them.
    // A set-up that fails is logged then, once, and its contexts stay null for the run.
    static void prepareSslContext(int tcpBufSize, int mediaDbg, const char* certFile, const char* keyFile,
                                  const char* rootCertFile);
    // Whether the contexts have been made (or their making tried).
    static bool isSetUp() { return setUp == SetUp::MADE || setUp == SetUp::FAILED; }
    static int deleteSslContext();

    static SSL_CTX* getServerSslContext();
    static SSL_CTX* getClientSslContext_NoEncryption();
    static SSL_CTX* getClientSslContext_FastEncryption();
    static SSL_CTX* getClientSslContext_SlowEncryption();
    // The context of a mode; any value outside the table gets the no-encryption context.
    static SSL_CTX* getClientSslContext(EncryptionMode mode);
    static BIO* getBIO_err() { return errorOutput; }
    static int mediaDebug() { return mediaDbgValue; }

    // Writes the message and the library's queued errors to the error output and ends the process.
    [[noreturn]] static void berr_exit(const char* message);

    static const char* const CLASSNAME;

private:
    enum class SetUp { NONE, PREPARED, MADE, FAILED };

    static void keepSettings(int tcpBufSize, int mediaDbg, const char* certFile, const char* keyFile,
                             const char* rootCertFile);
    // Makes the contexts of a prepared set-up; the answer of initSslContext.
    static int makeContexts();
    static void makeOnFirstUse();
    static SSL_CTX* makeServerContext();
    static SSL_CTX* makeClientContext(EncryptionMode mode);
    static bool loadServerFiles(const char* certFile, const char* keyFile, const char* rootCertFile);
    static bool makeTrustedRoots(const char* rootCertFile);
    static SSL_CTX* withTrustedRoots(SSL_CTX* clientContext);
    static bool setSuites(SSL_CTX* ctx, const char* tls12List, const char* tls13Suites);

    static SetUp setUp;
    static SSL_CTX* serverContext;
    static SSL_CTX* noEncryptionContext;
    static SSL_CTX* fastEncryptionContext;
    static SSL_CTX* slowEncryptionContext;
    static BIO* errorOutput;
    static X509_STORE* trustedRoots;
    static bool systemRootsPending;
    static int tcpBufSizeValue;
    static int mediaDbgValue;
    static std::string certFileValue;
    static std::string keyFileValue;
    static std::string rootCertFileValue;
};
