#pragma once

class TcpConnection;
class TcpConnector;

// Receives the result of a TcpConnector's connect.
class TcpConnectListener {
public:
    virtual ~TcpConnectListener() = default;
    // The new connection is handed over; the connector is deleted once this returns, so the
    // receiver drops its pointer to it here and never deletes it.
    virtual void onConnect(TcpConnection* connection) = 0;
    // The connect failed or timed out; the receiver deletes the connector (here or later).
    virtual void onConnectFailed(TcpConnector* connector) = 0;
};
