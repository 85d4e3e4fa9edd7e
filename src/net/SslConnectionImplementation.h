#pragma once

#include "net/EncryptionMode.h"
#include "net/InetAddr.h"
#include "net/QOXDescriptorHandler.h"
#include "net/QOXSocket.h"
#include "net/SendRemainder.h"
#include "util/DeferredRelease.h"
#include "util/NextPass.h"
#include "util/StateMachine.h"
#include "util/TimeoutListener.h"
#include "util/Timer.h"

#include <openssl/ssl.h>

#include <functional>
#include <string>

class Reactor;
class SslConnectListener;
class SslConnection;
class SslConnectionListener;
class SslConnector;

// The work behind SslConnector and SslConnection: the socket on the reactor, the connect with
// its time-out, the plain phase, the TLS handshake and the encrypted data path with its one
// kept remainder. Lives on the reactor thread; released through destroy(), and freed only once
// neither the reactor nor its own timer work uses it any more.
class SslConnectionImplementation : public QOXDescriptorHandler, public TimeoutListener {
public:
    // SS_HALTED: handshaked, a kept remainder waits for the socket; sends are refused while it
    // lasts (for good once the connection has failed). Users see it as SS_READY.
    enum State { SS_CLOSED = 0, SS_CONNECTING = 1, SS_PLAIN = 2, SS_HANDSHAKING = 3, SS_READY = 4, SS_HALTED = 5 };
    static const char* stateName(State s);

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
    State state() const { return state_.get(); }
    bool isPlainConnection() const { return state_.is(SS_PLAIN); }
    bool isHandshaking() const { return state_.is(SS_HANDSHAKING); }
    bool isHandshaked() const { return state_.is(SS_READY) || state_.is(SS_HALTED); }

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
    void deliverBufferedInput();
    bool takesEncryptedInput() const;

    // Output.
    void keepRemainder(const char* data, int length);
    int sendRemaining();
    void resumeAfterRemainder();
    void refuseSend(const char* firstLine, bool abortLine);
    void failSend(int result, int errorClass);

    // Failure and loss.
    void shutdownTls(bool withStatus, int errorClass);
    void printSslStatus(int result);
    void markFailed();
    void reportLossSoon(const std::string& reason);
    void reportPendingLoss();
    void reportLoss(const std::string& reason);
    std::function<void()> heldWork(void (SslConnectionImplementation::*work)());

    std::string connectionId_;
    QOXSocket stream_;
    SslConnection* facade_ = nullptr;
    SslConnector* connector_ = nullptr;
    SslConnectionListener* connectionListener_ = nullptr;
    SslConnectListener* connectListener_ = nullptr;
    Timer connectTimer_{QOXDescriptorHandler::reactor(), this};
    // Work that must not happen inside a user's own call: reporting a failed send, delivering
    // decrypted bytes the library still holds after start().
    NextPass lossReport_{QOXDescriptorHandler::reactor(), heldWork(&SslConnectionImplementation::reportPendingLoss),
                         "loss report"};
    NextPass bufferedInput_{QOXDescriptorHandler::reactor(),
                            heldWork(&SslConnectionImplementation::deliverBufferedInput), "buffered input"};
    InetAddr remoteAddr_;
    char receiveBuffer_[RECEIVE_SIZE];
    SendRemainder pending_;
    SSL* ssl_ = nullptr;
    // A fatal send failure, a misuse or a failed handshake: input is ignored and nothing more is
    // sent. Beside the state, not one of its own: a failed handshake still answers isHandshaking().
    bool failed_ = false;
    bool serverSide_ = true;
    StateMachine<State> state_;
    EncryptionMode encryptionMode_ = NO_ENCRYPTION;
    int sndBufSize_ = -1;
    bool tos_ = false;
    std::string serverName_;
    std::string pendingLossReason_;
    DeferredRelease release_{[this] { delete this; }, &stream_};
};
