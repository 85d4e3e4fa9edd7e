#pragma once

#include "tunnel/MediaFrame.h"

class MediaTunnelListener;

// One media leg between the engine and its media engine, over one to ten connections. Made and
// deleted by the tunnel manager (createMediaTunnel / releaseMediaTunnel) for the session, socket
// or connection that uses it. Engine thread only.
class MediaTunnel {
public:
    virtual ~MediaTunnel() = default;

    // Some connection is up.
    virtual bool isConnected() = 0;
    virtual void setListener(MediaTunnelListener* listener) = 0;
    // Lets received data flow; the user calls it when told connIsUp, and again after stop().
    virtual void start() = 0;
    // Halts reading on every connection (flow control for stream users).
    virtual void stop() = 0;
    // Closes every connection and forgets the listener; a second call does nothing.
    virtual void close() = 0;
    // Stream mode: sends what is still queued, then ends the sending direction; the listener
    // hears connIsDown once the far end has closed as well. Nothing more is sent after it.
    virtual void endStream() = 0;
    virtual int getLocalPort() = 0;
    virtual int getRemotePort() = 0;
    virtual int getSentPackets() = 0;
    virtual int getDroppedPackets() = 0;
    virtual int getSentBytes() = 0;
    virtual int getDroppedBytes() = 0;
    // Datagram mode: one whole media-tunnel frame; stream mode: a run of bytes. False when no
    // connection took it.
    virtual bool sendToConn(const char* data, int length, bool lengthBytesSet) = 0;
    // Datagram mode: the frames of the datagrams one read brought, in order; each is marked sent
    // or not as sendToConn would answer for it.
    virtual void sendFramesToConn(MediaFrameRef* frames, int count)
    {
        for (int i = 0; i < count; ++i)
            frames[i].sent = sendToConn(frames[i].data, frames[i].length, true);
    }
    // Opens one more connection when the configuration allows it.
    virtual void spawnMultiTcps() = 0;
    virtual int getLegId() = 0;
};
