#pragma once

#include "net/EncryptionMode.h"
#include "net/InetAddr.h"

#include <string>

class SslConnectionImplementation;
class SslConnectionListener;

// A TCP connection that starts in clear (so that, for example, an HTTP CONNECT can be spoken to
// a proxy first) and turns into a TLS client connection when the user starts the handshake.
// Owned by whoever received it in onConnect; deleting it closes the connection.
class SslConnection {
public:
    explicit SslConnection(SslConnectionImplementation* impl);
    virtual ~SslConnection();
    SslConnection(const SslConnection&) = delete;
    SslConnection& operator=(const SslConnection&) = delete;

    // Stores both values and makes the TLS state (the entry of a server-side connection).
    virtual bool open(int sndBufSize, bool tos);

    void setConnectionId(std::string id);
    void setListener(SslConnectionListener* listener);
    // Input of every phase, the handshake's included, arrives only between start() and stop().
    void start();
    void stop();
    void close();
    void setClientMode(bool client);
    void setEncryptionMode(EncryptionMode mode);
    // The name the server's certificate must carry; by default the peer's address.
    void setServerName(const std::string& name);

    bool startHandshake();
    // Plain phase only: the number of bytes the socket took, or -1. Nothing is kept.
    int sendPlain(const char* data, int length);
    // After the handshake: true when every byte went to TLS. False: either the bytes are kept
    // and onResumed follows once they are written, or the connection failed (onConnectionLost
    // follows unless the call itself was a misuse). Send nothing more until then.
    bool send(const char* data, int length);

    // The start of the loss reason of a handshake whose peer certificate did not verify (an
    // untrusted chain, another name): a condition a retry cannot mend.
    static const char* const CERTIFICATE_REJECTED;
    // The start of the loss reason of a handshake in which the two sides found no protocol
    // version or cipher suite in common (a server that speaks only outdated TLS): a retry
    // meets the same refusal.
    static const char* const HANDSHAKE_REFUSED;

    const InetAddr& getRemoteAddr() const;
    bool setTcpNoDelay(bool on);
    bool isPlainConnection() const;
    bool isHandshaking() const;
    bool isHandshaked() const;

    // Lets go of the implementation and deletes the facade alone.
    void destroy();

private:
    SslConnectionImplementation* impl_;
};
