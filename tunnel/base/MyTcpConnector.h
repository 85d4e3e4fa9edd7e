#pragma once

#include "net/TcpConnectListener.h"
#include "tunnel/base/NetConnector.h"
#include "tunnel/base/PendingConnector.h"

#include <memory>
#include <string>

class TcpConnector;

// Opens the plain TCP connection of a connect attempt and hands it over as a MyTcpConnection.
// Engine thread only. The user deletes it after its result or after close(), also from inside
// the result's call.
class MyTcpConnector : public NetConnector, public TcpConnectListener {
public:
    explicit MyTcpConnector(std::string name);
    ~MyTcpConnector() override;
    MyTcpConnector(const MyTcpConnector&) = delete;
    MyTcpConnector& operator=(const MyTcpConnector&) = delete;

    // The encryption mode is only logged.
    bool connect(TunnelConnectorListener* listener, std::string host, int port, int sendBufferSize, bool setTosBit,
                 int maxConnectTime, EncryptionMode encryptionMode) override;
    void close() override;

    void onConnect(TcpConnection* connection) override;
    void onConnectFailed(TcpConnector* connector) override;

private:
    std::string name_;
    TunnelConnectorListener* listener_ = nullptr;
    PendingConnector<TcpConnector> connector_;
};
