#pragma once

#include <string>

class MediaTunnel;
class MediaTunnelListener;

// Where a session gets its media tunnel from and gives it back: the engine's tunnel manager, or
// a test's own.
class MediaTunnelProvider {
public:
    virtual ~MediaTunnelProvider() = default;
    // Null when no tunnel can be made. The caller starts it when told connIsUp.
    virtual MediaTunnel* createMediaTunnel(const std::string& name, MediaTunnelListener* listener,
                                           const std::string& host, int tcpPort, int legId, int challenge,
                                           int bitRateKbps, bool multiTcp) = 0;
    // The same for a stream leg: bytes unframed, never dropped, one connection. Null from a
    // provider without stream legs.
    virtual MediaTunnel* createStreamTunnel(const std::string& /*name*/, MediaTunnelListener* /*listener*/,
                                            const std::string& /*host*/, int /*tcpPort*/, int /*legId*/,
                                            int /*challenge*/, int /*bitRateKbps*/)
    {
        return nullptr;
    }
    // Closes and deletes the tunnel (later, when inside one of its reports) and nulls the pointer.
    virtual void releaseMediaTunnel(MediaTunnel*& tunnel) = 0;
};
