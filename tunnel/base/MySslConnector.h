#pragma once

#include "net/SslConnectListener.h"
#include "tunnel/base/NetConnector.h"
#include "tunnel/base/PendingConnector.h"
#include "tunnel/base/TunnelConnectorListener.h"
#include "util/TimeoutListener.h"
#include "util/Timer.h"

#include <memory>
#include <string>

class MySslConnection;
class SslConnector;

// Opens the TLS connection of a connect attempt and hands it over as a MySslConnection: at once
// in its clear phase, or (handshakeNow) after the handshake, with input paused. The server's
// certificate must name serverName (empty: the host connected to). A handshake before the
// hand-over that has not ended handshakeSeconds after TCP stood ends the connect with TCP_LOST.
// Engine thread only. The user deletes it after its result or after close(), also from inside
// the result's call.
class MySslConnector : public NetConnector,
                       public SslConnectListener,
                       private TunnelConnectorListener,
                       private TimeoutListener {
public:
    MySslConnector(std::string name, bool handshakeNow, std::string serverName, double handshakeSeconds);
    ~MySslConnector() override;
    MySslConnector(const MySslConnector&) = delete;
    MySslConnector& operator=(const MySslConnector&) = delete;

    bool connect(TunnelConnectorListener* listener, std::string host, int port, int sendBufferSize, bool setTosBit,
                 int maxConnectTime, EncryptionMode encryptionMode) override;
    // Also closes and deletes a connection still in its handshake.
    void close() override;

    void onConnect(SslConnection* connection) override;
    void onConnectFailed(SslConnector* connector) override;

private:
    // The end of the handshake of the connection not handed over yet.
    void connIsUp(TunnelConnection* connection) override;
    void connIsDown(ConnectError* error) override;
    // The server took the connection and has not finished the handshake in time.
    void onTimeout(const void* arg) override;

    std::string name_;
    bool handshakeNow_;
    std::string serverName_;
    std::string verifiedName_;
    TunnelConnectorListener* listener_ = nullptr;
    PendingConnector<SslConnector> connector_;
    // Ours until its handshake is done.
    std::unique_ptr<MySslConnection> handshaking_;
    double handshakeSeconds_;
    Timer handshakeTimer_{nullptr, this};
};
