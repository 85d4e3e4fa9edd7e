#pragma once

#include "tunnel/ExternalConnection.h"
#include "tunnel/MediaTunnelListener.h"
#include "tunnel/base/TcpClientListener.h"
#include "util/StateMachine.h"
#include "util/TimeoutListener.h"
#include "util/Timer.h"

#include <chrono>
#include <memory>
#include <string>

class ControlTunnelImpl;
class ExternalConnectionListener;
class MediaTunnel;
class TcpClient;

// An external connection. Tunnelled: it asks the tunnel server to connect to the remote host,
// waits up to 5 s for the answer, filed in the tunnel manager's table under its id, and carries
// the bytes through the stream-mode media tunnel the answer names. Direct (no control tunnel):
// a TCP client to the host. Every report to the listener is the last thing the reporting call
// does, so the owner may close and delete the connection inside it; what the connection armed
// (timer, media tunnel, TCP client, table entry) is withdrawn by its destructor. Engine thread
// only.
class ExternalConnectionImpl : public ExternalConnection,
                               public MediaTunnelListener,
                               public TcpClientListener,
                               private TimeoutListener {
public:
    ExternalConnectionImpl(std::string host, int port, ExternalConnectionListener* listener, std::string connectionId,
                           ControlTunnelImpl* controlTunnel);
    ~ExternalConnectionImpl() override;
    ExternalConnectionImpl(const ExternalConnectionImpl&) = delete;
    ExternalConnectionImpl& operator=(const ExternalConnectionImpl&) = delete;

    // Sends the create request, or starts the TCP client; false when the request cannot go out.
    bool connect();

    bool isConnected() override;
    bool start() override;
    bool stop() override;
    void close() override;
    bool send(const char* data, int length) override;

    // The server's answers, matched by connection id.
    void connUp(std::string meHostName, std::string meHostAddress, int mePort, int legId, int challenge);
    void connDown(std::string errorText);

    void onConnFailed(ConnectError* error) override;
    void onConnUp() override;
    void onConnDown(ConnectError* error) override;
    void onInput(char* data, int length) override;
    void onCongested() override;
    void onResumed() override;

    void connIsUp() override;
    void connIsDown(ConnectError* error) override;
    void connIsCongested() override;
    void connIsReady() override;
    void receiveFromConn(char* data, int length) override;

    const std::string& getConnectionId() const { return connectionId_; }
    // How long the create request waits for its answer (5 s); a waiting request is timed anew.
    void setRequestTimeout(std::chrono::milliseconds timeout);

    static const char* const CLASSNAME;
    // The number of the next connection the tunnel manager makes, from 0; its decimal text is
    // the connection id.
    static int globalExternalConnectionImplCounter;

private:
    // The create request's life. TIMED_OUT: the listener was told "No response", so a late
    // answer only withdraws the request. WITHDRAWN: the close request went out.
    enum Request { NONE, WAITING, TIMED_OUT, ANSWERED, WITHDRAWN };
    static const char* requestName(Request request);

    void connectTunnelled();
    void connectDirect();
    void openMediaTunnel(const std::string& host, int port, int legId, int challenge);
    void withdrawRequest();
    void startRequestTimer();
    void stopRequestTimer();
    void onTimeout(const void* arg) override;
    // The control tunnel given at creation while the manager still has it.
    ControlTunnelImpl* liveControlTunnel() const;
    void unfile();
    std::string endpoint() const { return host_ + ":" + std::to_string(port_); }

    const std::string host_;
    const int port_;
    ExternalConnectionListener* listener_;
    const std::string connectionId_;
    ControlTunnelImpl* const controlTunnel_;
    MediaTunnel* mediaTunnel_ = nullptr;
    std::unique_ptr<TcpClient> tcpClient_;
    bool connected_ = false;
    bool congested_ = false;
    std::chrono::milliseconds requestTimeout_{5000};
    Timer requestTimer_{nullptr, this};
    StateMachine<Request> request_;
};
