#pragma once

#include "net/EncryptionMode.h"

#include <openssl/ssl.h>
#include <string>

// The process-wide TLS set-up: one server context and one client context per encryption mode,
// made once per engine run on the engine thread before any TLS connection exists and freed
// after the last one is gone.
class SslManager {
public:
    // Answers 1, or -1 when a given file cannot be loaded (the client contexts are then not made).
    // rootCertFile: the trusted roots of the client contexts; null or empty means the system's.
    static int initSslContext(int tcpBufSize, int mediaDbg, const char* certFile, const char* keyFile,
                              const char* rootCertFile);
    static int deleteSslContext();

    static SSL_CTX* getServerSslContext() { return serverContext; }
    static SSL_CTX* getClientSslContext_NoEncryption() { return noEncryptionContext; }
    static SSL_CTX* getClientSslContext_FastEncryption() { return fastEncryptionContext; }
    static SSL_CTX* getClientSslContext_SlowEncryption() { return slowEncryptionContext; }
    // The context of a mode; any value outside the table gets the no-encryption context.
    static SSL_CTX* getClientSslContext(EncryptionMode mode);
    static BIO* getBIO_err() { return errorOutput; }
    static int mediaDebug() { return mediaDbgValue; }

    // Writes the message and the library's queued errors to the error output and ends the process.
    [[noreturn]] static void berr_exit(const char* message);

    static const char* const CLASSNAME;

private:
    static SSL_CTX* makeServerContext();
    static SSL_CTX* makeClientContext(EncryptionMode mode, const char* rootCertFile);
    static bool loadServerFiles(const char* certFile, const char* keyFile, const char* rootCertFile);
    static bool setSuites(SSL_CTX* ctx, const char* tls12List, const char* tls13Suites);
    static void trace(int level, const std::string& text);

    static SSL_CTX* serverContext;
    static SSL_CTX* noEncryptionContext;
    static SSL_CTX* fastEncryptionContext;
    static SSL_CTX* slowEncryptionContext;
    static BIO* errorOutput;
    static int tcpBufSizeValue;
    static int mediaDbgValue;
    static std::string certFileValue;
    static std::string keyFileValue;
    static std::string rootCertFileValue;
};
