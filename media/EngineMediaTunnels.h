#pragma once

#include "media/MediaTunnelProvider.h"

class TunnelMgr;

// The media tunnels of a tunnel manager: the one given, or else the engine's of the moment.
class EngineMediaTunnels : public MediaTunnelProvider {
public:
    explicit EngineMediaTunnels(TunnelMgr* manager = nullptr) : manager_(manager) {}

    MediaTunnel* createMediaTunnel(const std::string& name, MediaTunnelListener* listener, const std::string& host,
                                   int tcpPort, int legId, int challenge, int bitRateKbps, bool multiTcp) override;
    MediaTunnel* createStreamTunnel(const std::string& name, MediaTunnelListener* listener, const std::string& host,
                                    int tcpPort, int legId, int challenge, int bitRateKbps) override;
    void releaseMediaTunnel(MediaTunnel*& tunnel) override;

private:
    TunnelMgr* manager() const;

    TunnelMgr* manager_;
};
