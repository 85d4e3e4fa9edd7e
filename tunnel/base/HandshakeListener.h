#pragma once

// The end of a TLS handshake started on request (TunnelConnection::startHandshake).
class HandshakeListener {
public:
    virtual ~HandshakeListener() = default;
    virtual void handshakeOk() = 0;
    // The handshake could not even start; a handshake that fails later arrives as connIsDown.
    virtual void handshakeFailed() = 0;
};
