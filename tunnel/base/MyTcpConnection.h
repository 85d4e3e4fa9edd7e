#pragma once

#include "net/TcpConnectionListener.h"
#include "tunnel/base/TunnelConnection.h"
#include "tunnel/base/TunnelSender.h"

#include <memory>
#include <string>

// A plain TCP connection as the bottom of a tunnel connection's layers. Owned by whoever
// received it through connIsUp; engine thread only. The user may close and delete it from
// inside any of its reports: each report is its last action, and the network layer allows its
// connection to go inside its own callbacks.
class MyTcpConnection : public TunnelConnection, public TunnelSender, public TcpConnectionListener {
public:
    MyTcpConnection(std::string name, std::unique_ptr<TcpConnection> tcp, int localPort);
    ~MyTcpConnection() override;
    MyTcpConnection(const MyTcpConnection&) = delete;
    MyTcpConnection& operator=(const MyTcpConnection&) = delete;

    // Only now does it listen to the TCP connection.
    void setListener(TunnelConnectionListener* listener) override;
    void start() override;
    void stop() override;
    // Ends the TCP connection; sends fail afterwards.
    void close() override;
    int getLocalPort() override;
    TunnelSender* getSender() override { return this; }
    TcpConnection* getTcp() override { return tcp_.get(); }
    SslConnection* getSsl() override { return nullptr; }
    // Nothing to do in plain TCP: handshakeOk before this returns.
    void startHandshake(HandshakeListener* listener) override;

    // lengthBytesSet is ignored: the bytes go out as they are.
    bool sendToConn(const char* data, int length, bool lengthBytesSet) override;

    void onInput(TcpConnection* connection, char* data, int length) override;
    void onResumed(TcpConnection* connection) override;
    void onConnectionLost(TcpConnection* connection) override;

private:
    void reportCongestion();

    std::string name_;
    std::unique_ptr<TcpConnection> tcp_;
    TunnelConnectionListener* listener_ = nullptr;
    int localPort_;
};
