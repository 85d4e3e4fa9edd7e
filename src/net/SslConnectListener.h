#pragma once

class SslConnection;
class SslConnector;

// Receives the result of an SslConnector's connect, on the reactor thread.
class SslConnectListener {
public:
    virtual ~SslConnectListener() = default;
    // The new connection belongs to the listener; the connector deletes itself afterwards.
    virtual void onConnect(SslConnection* connection) = 0;
    // The listener deletes the connector (also from inside this call).
    virtual void onConnectFailed(SslConnector* connector) = 0;
};
