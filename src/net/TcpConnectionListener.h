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
    // The peer ended its sending direction on a connection told to write on after it
    // (TcpConnection::writeOnAfterInputEnds); nothing more is read. May delete the connection.
    virtual void onInputEnded(TcpConnection*) {}
};
