#pragma once

#include "net/InetAddr.h"
#include "net/QOXDescriptorHandler.h"
#include "net/QOXSocket.h"
#include "net/SendRemainder.h"
#include "util/DeferredRelease.h"
#include "util/NextPass.h"
#include "util/StateMachine.h"
#include "util/TimeoutListener.h"
#include "util/Timer.h"

#include <string>

class TcpConnectListener;
class TcpConnection;
class TcpConnectionListener;
class TcpConnector;

// The stream behind TcpConnection and TcpConnector: connect with time-out, input in chunks,
// non-blocking sends with one kept remainder, purge before shutdown, deferred release.
class TcpConnectionImplementation : public QOXDescriptorHandler, public TimeoutListener {
public:
    // IDLE: not connecting, also after close. HALTED: a remainder waits for the socket.
    // PURGING: closed or released while HALTED; the remainder is still written out.
    enum State { IDLE = 0, CONNECTING = 1, OPEN = 2, HALTED = 3, PURGING = 4 };
    static const char* stateName(State s);
    static const int RECEIVE_AREA = 3900;
    static const int MAX_WRITE_FAILURES = 11;

    // For a connector.
    TcpConnectionImplementation(Reactor* reactor, TcpConnector* connector, TcpConnectListener* listener,
                                const std::string& id);
    // For an accepted handle, which it takes over.
    TcpConnectionImplementation(Reactor* reactor, int acceptedHandle);
    ~TcpConnectionImplementation() override;

    bool connect(const InetAddr& address, int sendBufferSize, bool tos, int timeoutSeconds);
    // Applies the socket options of an established connection and enters OPEN.
    bool openConnection(int sendBufferSize, bool tos);
    void start();
    void stop();
    bool send(const char* data, int length);
    void close();
    // Closes without writing a kept remainder; the peer gets a reset, not the rest.
    void abort();
    [[nodiscard]] bool shutdownOutput();
    void writeOnAfterInputEnds() { writeOnAfterInputEnds_ = true; }
    // The owner lets go: frees now, after the dispatch pass, or once a remainder is written.
    void destroy();

    void owner(TcpConnection* facade) { owner_ = facade; }
    void setConnectionListener(TcpConnectionListener* listener);
    void setConnectListener(TcpConnectListener* listener);
    void setConnectionId(std::string id) { id_ = std::move(id); }
    const std::string& connectionId() const { return id_; }
    const InetAddr& getRemoteAddr() const { return remote_; }
    bool setTcpNoDelay(bool on);
    int getLocalPort();
    State state() const { return state_.get(); }
    int remaining() const { return pending_.size(); }

    int handle_output(QOXDescriptor* d) override;
    int handle_input(QOXDescriptor* d) override;
    int handle_excpt(QOXDescriptor* d) override;
    int handle_close(QOXDescriptor* d, unsigned int mask) override;
    int handle_error(QOXDescriptor* d, unsigned int mask) override;
    void onTimeout(const void* arg) override;

private:
    void completeConnect();
    void failConnect(int error);
    void keepRemainder(const char* data, int length);
    void takeDownAfterSendError();
    int sendRemaining();
    void resume();
    void finishPurge(int result);
    void shutDown();
    void unwatch();
    void releaseIfUnowned();
    void reportLoss();

    std::string id_;
    QOXSocket stream_;
    TcpConnection* owner_ = nullptr;
    TcpConnector* connector_ = nullptr;
    TcpConnectionListener* connectionListener_ = nullptr;
    TcpConnectListener* connectListener_ = nullptr;
    Timer connectTimer_{QOXDescriptorHandler::reactor(), this};
    // Reports a send failure from a later pass, so that send() itself returns first.
    NextPass lossReport_{QOXDescriptorHandler::reactor(), [this] { reportLoss(); }, "loss report"};
    InetAddr remote_;
    bool tos_ = false;
    int sendBufferSize_ = 0;
    StateMachine<State> state_;
    bool ownerGone_ = false;
    bool outputShut_ = false;
    bool writeOnAfterInputEnds_ = false;
    DeferredRelease release_{[this] { delete this; }, &stream_};
    char receiveArea_[RECEIVE_AREA];
    SendRemainder pending_;
    int writeFailures_ = 0;
};
