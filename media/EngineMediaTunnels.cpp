/*
 * Hands tunnel requests on to a tunnel manager that is looked up for each call instead of being
 * remembered, so an instance built without one follows whichever manager the engine has at the
 * time.
 */
#include "media/EngineMediaTunnels.h"

#include "sdk/core/Subsystems.h"
#include "tunnel/TunnelMgr.h"

TunnelMgr* EngineMediaTunnels::manager() const
{
    return manager_ != nullptr ? manager_ : Subsystems::getTunnelMgr();
}

MediaTunnel* EngineMediaTunnels::createMediaTunnel(const std::string& name, MediaTunnelListener* listener,
                                                   const std::string& host, int tcpPort, int legId, int challenge,
                                                   int bitRateKbps, bool multiTcp)
{
    TunnelMgr* tunnels = manager();
    // With no manager the caller gets null and must be ready for it.
    if (tunnels == nullptr)
        return nullptr;
    return tunnels->createMediaTunnel(name, listener, host, tcpPort, legId, challenge, bitRateKbps, false, multiTcp);
}

MediaTunnel* EngineMediaTunnels::createStreamTunnel(const std::string& name, MediaTunnelListener* listener,
                                                    const std::string& host, int tcpPort, int legId, int challenge,
                                                    int bitRateKbps)
{
    TunnelMgr* tunnels = manager();
    if (tunnels == nullptr)
        return nullptr;
    // The last two flags set the kinds apart: a stream tunnel passes true and no multiple TCP, a
    // media tunnel false and the caller's choice.
    return tunnels->createMediaTunnel(name, listener, host, tcpPort, legId, challenge, bitRateKbps, true, false);
}

void EngineMediaTunnels::releaseMediaTunnel(MediaTunnel*& tunnel)
{
    if (TunnelMgr* tunnels = manager())
        tunnels->releaseMediaTunnel(tunnel);
    // Cleared even when no manager was found, so the caller keeps no stale pointer.
    tunnel = nullptr;
}
