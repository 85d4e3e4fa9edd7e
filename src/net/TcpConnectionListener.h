#pragma once

class TcpConnection;

// Receives a TcpConnection's input, resumption and loss on the reactor thread.
class TcpConnectionListener {
public:
    virtual ~TcpConnectionListener() = default;
    // The bytes are valid only during the call.
    virtual void onInput(TcpConnection* connection, char* data, int length) = 0;
    // The kept remainder has been written: sending may go on.
    virtual void onResumed(TcpConnection* connection) = 0;
    // The peer closed, or receiving or sending failed.
    virtual void onConnectionLost(TcpConnection* connection) = 0;
};
