#pragma once

class ConnectError;

// What the user of a tunnel connection (or of one of its layers) is told, on the engine thread.
// The connection may be closed and its owner deleted from inside any of these calls.
class TunnelConnectionListener {
public:
    virtual ~TunnelConnectionListener() = default;
    virtual void connIsDown(ConnectError* error) = 0;
    // A send answered false: what the network layer could not write at once is kept and goes out
    // before connIsReady (never send it again), except in a TLS connection's clear phase, where
    // the rest is lost.
    virtual void connIsCongested() = 0;
    // What a refused send left behind has gone out: sending may go on.
    virtual void connIsReady() = 0;
    // The bytes are valid only during the call.
    virtual void receiveFromConn(char* data, int length) = 0;
};
