#pragma once

class HandshakeListener;
class SslConnection;
class TcpConnection;
class TunnelConnectionListener;
class TunnelSender;

// One tunnel connection as its user sees it: the raw TCP or TLS connection, a layer on top of
// it, or the tunnel handler standing in for whichever connection is current. Engine thread only.
class TunnelConnection {
public:
    // Set the listener before start(): input is not guarded against a missing listener.
    virtual void setListener(TunnelConnectionListener* listener) = 0;
    // Resume and pause the delivery of received bytes.
    virtual void start() = 0;
    virtual void stop() = 0;
    // Forgets the listener; nothing is reported afterwards.
    virtual void close() = 0;
    // 0 without a connection.
    virtual int getLocalPort() = 0;
    // Null without a connection.
    virtual TunnelSender* getSender() = 0;
    // The network-layer connection at the bottom, when it is of that kind; else null.
    virtual TcpConnection* getTcp() = 0;
    virtual SslConnection* getSsl() = 0;
    // Runs the TLS client handshake where there is one to run; see each implementation.
    virtual void startHandshake(HandshakeListener* listener) = 0;
    virtual ~TunnelConnection() = default;
};
