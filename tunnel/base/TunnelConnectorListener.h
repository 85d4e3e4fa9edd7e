#pragma once

class ConnectError;
class TunnelConnection;

// Receives the one result of a connect attempt, never from inside the call that started it.
class TunnelConnectorListener {
public:
    virtual ~TunnelConnectorListener() = default;
    // The connection is the receiver's to use; who deletes it is said where it is handed over.
    virtual void connIsUp(TunnelConnection* connection) = 0;
    virtual void connIsDown(ConnectError* error) = 0;
};
