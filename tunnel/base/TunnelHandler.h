#pragma once

#include "tunnel/base/ConnectIteratorOwner.h"
#include "tunnel/base/TunnelConnection.h"
#include "tunnel/base/TunnelConnectionListener.h"
#include "tunnel/base/TunnelConnectorListener.h"
#include "util/StateMachine.h"

#include <memory>
#include <string>

class ConnectError;
class TunnelClient;
class TunnelConnectIterator;
class TunnelParam;

// One tunnel connection and its connect attempts. A control handler (port 0) walks the connect
// iterator's alternatives, retries by itself after errors that carry the reconnect flag, and
// stands in for the established connection, so that its owner keeps one TunnelConnection across
// reconnects. A media handler makes one attempt and hands the established connection itself to
// its owner. The record's status code follows: 20 connecting, 30 up, 40 given up.
//
// The owner hears connIsUp and connIsDown and may delete the handler inside either; the
// reports BAD_SERVER_ADDR (no server configured) and CTRL_TNL_NOT_CONN (media without a
// control tunnel) reach it from inside the constructor. After close() nothing is reported and
// no attempt starts. Engine thread only.
class TunnelHandler final : public TunnelConnectorListener,
                            public TunnelConnectionListener,
                            public TunnelConnection,
                            public ConnectIteratorOwner {
public:
    static const char* const CLASSNAME;
    enum State { CONNECTING = 0, UP = 1, FAILED = 2, CLOSED = 3 };
    static const char* stateName(State s);

    // tcpPort 0 makes a control handler (the media arguments are then ignored).
    TunnelHandler(std::string name, TunnelConnectorListener* owner, std::string mediaHost, int tcpPort, int legId,
                  int challenge, int bitRate);
    ~TunnelHandler() override;
    TunnelHandler(const TunnelHandler&) = delete;
    TunnelHandler& operator=(const TunnelHandler&) = delete;

    // From the attempt; connIsDown also from the established control connection.
    void connIsUp(TunnelConnection* connection) override;
    void connIsDown(ConnectError* error) override;

    // From the iterator.
    void connIsDown(TunnelParam* param, ConnectError* error) override;
    void goConnect(TunnelParam* param) override;

    // The current record with the settings' server version id, or null before the first one.
    TunnelParam* getParam();
    std::string getPrintInfo(const std::string& text) const;
    State state() const { return state_.get(); }

    void setListener(TunnelConnectionListener* listener) override;
    void start() override;
    void stop() override;
    void close() override;
    int getLocalPort() override;
    TunnelSender* getSender() override;
    TcpConnection* getTcp() override;
    SslConnection* getSsl() override;
    // There is nothing to shake hands about here: the listener is not called.
    void startHandshake(HandshakeListener* listener) override;

    void connIsCongested() override;
    void connIsReady() override;
    void receiveFromConn(char* data, int length) override;

private:
    void prepareControlTunnel();
    void prepareMediaTunnel(const std::string& host, int port, int legId, int challenge, int bitRate);
    void adopt(TunnelParam* param);
    void refuseAddress();
    bool hasConnection(const char* method) const;
    bool ignoredAfterClose(const char* method) const;

    const std::string name_;
    const bool control_;
    TunnelConnectorListener* owner_;
    TunnelConnectionListener* listener_ = nullptr;
    std::unique_ptr<TunnelConnectIterator> iterator_;
    TunnelParam* param_ = nullptr;
    std::unique_ptr<TunnelClient> client_;
    TunnelConnection* connection_ = nullptr; // the attempt's top layer
    ConnectError* errorInfo_ = nullptr;
    // The last failure of a control tunnel that is retried: what a pass reports when its last
    // road refused while other roads are still worth trying.
    ConnectError* passError_ = nullptr;
    StateMachine<State> state_;
};
