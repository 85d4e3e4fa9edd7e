#pragma once

class TcpConnection;

// Receives the connections a TcpAcceptor accepts. The receiver owns each one: it sets a
// connection listener, calls start() and deletes the connection when done.
class TcpAcceptListener {
public:
    virtual ~TcpAcceptListener() = default;
    virtual void onAccept(TcpConnection* connection) = 0;
};
