#pragma once

#include "net/EncryptionMode.h"

#include <openssl/ssl.h>
#include <string>

// The process-wide TLS set-up: one server context and one client context per encryption mode,
// made once per engine run on the engine thread before any TLS connection exists and freed
// after the last one is gone. The three client contexts share one store of trusted roots: a
// configured file is loaded into it at once, the system's roots (large, slow to parse) when the
// first client context is asked for, that is when the first TLS connection needs them.
class SslManager {
public:
    // Answers 1, or -1 when a given file cannot be loaded (the client contexts are then not made).
    // rootCertFile: the trusted roots of the client contexts; null or empty means the system's.
    static int initSslContext(int tcpBufSize, int mediaDbg, const char* certFile, const char* keyFile,
                              const char* rootCertFile);
    static int deleteSslContext();

    static SSL_CTX* getServerSslContext() { return serverContext; }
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
    static SSL_CTX* makeServerContext();
    static SSL_CTX* makeClientContext(EncryptionMode mode);
    static bool loadServerFiles(const char* certFile, const char* keyFile, const char* rootCertFile);
    static bool makeTrustedRoots(const char* rootCertFile);
    static SSL_CTX* withTrustedRoots(SSL_CTX* clientContext);
    static bool setSuites(SSL_CTX* ctx, const char* tls12List, const char* tls13Suites);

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
