#pragma once

#include "net/EncryptionMode.h"
#include "net/InetAddr.h"
#include "net/QOXDescriptorHandler.h"
#include "net/QOXSocket.h"
#include "net/SendRemainder.h"
#include "util/TimeoutListener.h"
#include "util/Timer.h"

#include <openssl/ssl.h>
#include <string>

class Reactor;
class SslConnectListener;
class SslConnection;
class SslConnectionListener;
class SslConnector;

// The work behind SslConnector and SslConnection: the socket on the reactor, the connect with
// its time-out, the plain phase, the TLS handshake and the encrypted data path with its one
// kept remainder. Lives on the reactor thread; released through destroy(), and freed only once
// the reactor no longer walks its descriptor.
class SslConnectionImplementation : public QOXDescriptorHandler, public TimeoutListener {
public:
    enum State { SS_CLOSED = 0, SS_CONNECTING = 1, SS_PLAIN = 2, SS_HANDSHAKING = 3, SS_READY = 4, SS_DESTROYED = 5 };

    static const char* const CLASSNAME;
    static constexpr int RECEIVE_SIZE = 3900;

    // Client side: opens a new non-blocking TCP socket. Null reactor: the process default.
    SslConnectionImplementation(SslConnectListener* listener, std::string id, Reactor* reactor,
                                SslConnector* connector);
    // Server side, over a socket a listening socket accepted (taken over).
    SslConnectionImplementation(Reactor* reactor, QOXSocket& accepted);
    ~SslConnectionImplementation() override;

    int handle_output(QOXDescriptor* d) override;
    int handle_input(QOXDescriptor* d) override;
    int handle_excpt(QOXDescriptor* d) override;
    int handle_close(QOXDescriptor* d, unsigned int mask) override;
    int handle_error(QOXDescriptor* d, unsigned int mask) override;
    void onTimeout(const void* arg) override;

    virtual bool open(int sndBufSize, bool tos);
    // Reads the peer, applies the socket options and makes the TLS state.
    virtual bool open();

    bool connect(const InetAddr& address, EncryptionMode mode, int sndBufSize, bool tos, int timeoutSeconds);
    void close();
    // Called by the facades' destructors.
    void destroy();

    void setConnectionId(std::string id) { connectionId_ = std::move(id); }
    void setListener(SslConnectionListener* listener) { connectionListener_ = listener; }
    void setConnectListener(SslConnectListener* listener) { connectListener_ = listener; }
    void setClientMode(bool client);
    void setEncryptionMode(EncryptionMode mode) { encryptionMode_ = mode; }
    void setServerName(const std::string& name) { serverName_ = name; }
    void start();
    void stop();

    bool startHandshake();
    int sendPlain(const char* data, int length);
    bool send(const char* data, int length);

    const InetAddr& getRemoteAddr() const { return remoteAddr_; }
    bool setTcpNoDelay(bool on);
    int getLocalPort();
    bool isPlainConnection() const { return state_ == SS_PLAIN; }
    bool isHandshaking() const { return state_ == SS_HANDSHAKING; }
    bool isHandshaked() const { return state_ == SS_READY; }

private:
    // Connecting.
    void completeConnect();
    void failConnect(int error);

    // Input of each state.
    void receivePlain();
    void receiveEncrypted();
    bool handshakeStep();
    void announceHandshakeReady();
    void failHandshake(int result, int errorClass);
    bool prepareVerification();
    std::string handshakeFailureReason() const;

    // Output.
    void keepRemainder(const char* data, int length);
    int sendRemaining();
    void resumeAfterRemainder();
    void refuseSend(const char* firstLine, bool abortLine);
    void failSend(int result, int errorClass);

    // Failure and loss.
    int tlsErrorClass(int result);
    void shutdownTls(bool withStatus);
    void printSslStatus(int result);
    void markFailed();
    void reportLossSoon(const std::string& reason);
    void reportLoss(const std::string& reason);
    void reportPendingLoss();
    void deliverBufferedInput();
    bool deleteIfReleased();

    bool traceOn(int level) const;
    void trace(int level, const char* method, const std::string& text) const;
    void traceError(const char* method, const std::string& text, int error) const;

    std::string connectionId_;
    QOXSocket stream_;
    SslConnection* facade_ = nullptr;
    SslConnector* connector_ = nullptr;
    SslConnectionListener* connectionListener_ = nullptr;
    SslConnectListener* connectListener_ = nullptr;
    Timer connectTimer_;
    // Runs the work that must not happen inside a user's own call: reporting a failed send,
    // delivering decrypted bytes the library still holds after start().
    Timer deferredTimer_;
    InetAddr remoteAddr_;
    char receiveBuffer_[RECEIVE_SIZE];
    bool halted_ = false;
    SendRemainder pending_;
    SSL* ssl_ = nullptr;
    bool failed_ = false;
    bool fatalTlsError_ = false;
    bool serverSide_ = true;
    State state_ = SS_CLOSED;
    EncryptionMode encryptionMode_ = NO_ENCRYPTION;
    int sndBufSize_ = -1;
    bool tos_ = false;
    std::string serverName_;
    std::string pendingLossReason_;
    bool lossPending_ = false;
    // Nesting depth of our own timer work: a release inside it is completed when it ends.
    int busy_ = 0;
};
