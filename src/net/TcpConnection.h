#pragma once

#include "net/InetAddr.h"

#include <string>

class TcpConnectionImplementation;
class TcpConnectionListener;

// A TCP byte stream on a reactor. Created by a completed connect or by an acceptor and owned
// by whoever receives it; deleting it ends the connection (after writing a kept remainder).
// It may be deleted inside any of its own callbacks.
class TcpConnection {
public:
    virtual ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    void setListener(TcpConnectionListener* listener);
    // No input is delivered before start().
    void start();
    void stop();
    // True: everything was handed to the socket. False: either the unsent rest is kept and
    // onResumed follows once it is written, or the connection is not open (or was just lost,
    // onConnectionLost follows). Send nothing more until onResumed.
    bool send(const char* data, int length);
    void close();
    // Ends the connection at once like close(), but drops a kept remainder instead of writing it
    // out first: for a peer that does not read, whose purge would hold the socket for ever.
    void abort();
    // Ends the sending direction (the far end reads to its end) while input goes on. False while
    // a remainder waits to be written or the connection is not open.
    [[nodiscard]] bool shutdownOutput();
    // The end of the peer's input is reported by onInputEnded instead of as the connection's
    // loss, and sending goes on: for a peer that half-closes and still waits for its answers.
    void writeOnAfterInputEnds();
    void setConnectionId(std::string id);
    InetAddr getRemoteAddr() const;
    bool setTcpNoDelay(bool on);

    static void setSndBufSize(int size);
    static int getSndBufSize();

    TcpConnectionImplementation* implementation() const { return impl_; }

private:
    friend class TcpConnectionImplementation;
    friend class TcpAcceptorImplementation;
    explicit TcpConnection(TcpConnectionImplementation* impl) : impl_(impl) {}

    // Owned; outlives the facade only while it writes a remainder or the reactor dispatches.
    TcpConnectionImplementation* impl_;
};
