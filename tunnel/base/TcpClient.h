#pragma once

#include "net/EncryptionMode.h"
#include "net/SslConnectListener.h"
#include "net/SslConnectionListener.h"
#include "net/TcpConnectListener.h"
#include "net/TcpConnectionListener.h"
#include "tunnel/base/DataSender.h"
#include "tunnel/base/HandshakeStart.h"
#include "tunnel/base/PendingConnector.h"
#include "tunnel/base/TcpClientHandler.h"
#include "util/NextPass.h"
#include "util/StateMachine.h"
#include "util/TimeoutListener.h"
#include "util/Timer.h"

#include <memory>
#include <string>

class InetAddr;
class SslConnection;
class SslConnector;
class TcpClientListener;
class TcpConnection;
class TcpConnector;

// One outgoing TCP connection, optionally TLS, to a fixed address, that starts connecting from
// its constructor and, when asked to, connects again one second after a failure or a loss. It
// reports to one listener, always from the reactor (a refused send's onCongested excepted), so
// the listener may delete the client inside any report. Engine thread only.
class TcpClient : public TcpClientHandler,
                  public DataSender,
                  public TcpConnectListener,
                  public TcpConnectionListener,
                  public SslConnectListener,
                  public SslConnectionListener,
                  public TimeoutListener {
public:
    // maxConnectTime in seconds; sendBufferSize -1 for the process default. With TLS the
    // server's certificate must name `address`.
    TcpClient(std::string name, TcpClientListener* listener, std::string address, int port, bool reconnectWhenConnDown,
              int maxConnectTime, int sendBufferSize, bool setTosBit, bool useSsl, bool handshakeNow,
              EncryptionMode encryptionMode);
    ~TcpClient() override;
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    bool start() override;
    void stop() override;
    void close() override;
    bool send(const char* data, int length) override;
    // False without a TLS connection in its clear phase.
    bool startHandshake() override;
    void setReceiver(DataReceiver* receiver) override { receiver_ = receiver; }

    bool isConnected() const { return state_.is(UP); }
    int getLocalPort() const { return localPort_; }
    const std::string& getRemoteAddress() const { return remoteAddress_; }
    int getRemotePort() const { return remotePort_; }
    TcpConnection* getTcpConnection() const { return tcp_.get(); }

    void onConnect(TcpConnection* connection) override;
    void onConnectFailed(TcpConnector* connector) override;
    void onInput(TcpConnection* connection, char* data, int length) override;
    void onResumed(TcpConnection* connection) override;
    void onConnectionLost(TcpConnection* connection) override;

    void onConnect(SslConnection* connection) override;
    void onConnectFailed(SslConnector* connector) override;
    void onInput(SslConnection* connection, char* data, int length) override;
    void onHandshakeReady(SslConnection* connection) override;
    void onResumed(SslConnection* connection) override;
    void onConnectionLost(SslConnection* connection, std::string reason) override;

    void onTimeout(const void* arg) override;

private:
    // IDLE: neither connector nor connection (waiting for the reconnect, or given up).
    // HANDSHAKING: a TLS connection not up before its handshake. UP: a loss is reported.
    // STOPPED: reading paused by stop(), a loss is not reported.
    enum State { IDLE, CONNECTING, HANDSHAKING, UP, STOPPED, CLOSED };
    static const char* stateName(State state);

    void goConnect();
    bool openConnector(const InetAddr& address);
    void connectRefused();
    void connectFailed();
    void connectionLost();
    void reconnectLater(const std::string& what);
    void setReading(bool on);
    void handshakeDone();
    bool sendTls(const char* data, int length);
    void deliver(char* data, int length);
    void releaseAll();

    std::string name_;
    TcpClientListener* listener_;
    std::string address_;
    int port_;
    bool reconnectWhenConnDown_;
    int maxConnectTime_;
    int sendBufferSize_;
    bool setTosBit_;
    bool useSsl_;
    bool handshakeNow_;
    EncryptionMode encryptionMode_;

    // At most one connector and one connection.
    PendingConnector<TcpConnector> tcpConnector_;
    std::unique_ptr<TcpConnection> tcp_;
    PendingConnector<SslConnector> sslConnector_;
    std::unique_ptr<SslConnection> ssl_;
    DataReceiver* receiver_ = nullptr;
    int localPort_ = 0;
    std::string remoteAddress_;
    int remotePort_ = 0;
    StateMachine<State> state_;
    // start() came while no connection was up.
    bool startRequested_ = false;
    // onConnFailed went out, or is on its way.
    bool failureReported_ = false;
    // A refused TLS send waits for onResumed: the network layer would end the connection for a
    // send meanwhile.
    bool tlsSendHalted_ = false;
    Timer reconnectTimer_;
    // The failure of a connect refused at once, withdrawn with the client.
    NextPass failureNotice_;
    HandshakeStart handshake_;
};
