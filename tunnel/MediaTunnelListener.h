#pragma once

class ConnectError;

// The user of a media tunnel: its state changes, and the media of every one of its connections,
// on the engine thread.
class MediaTunnelListener {
public:
    virtual ~MediaTunnelListener() = default;
    virtual void connIsUp() = 0;
    virtual void connIsDown(ConnectError* error) = 0;
    virtual void connIsCongested() = 0;
    virtual void connIsReady() = 0;
    // Datagram mode: one whole frame, length bytes included; stream mode: bytes as they came.
    // Valid only during the call.
    virtual void receiveFromConn(char* data, int length) = 0;
};
