// The proxy's decisions about the control tunnel: when to ask for it, hold it and let it go.
#include "sdk/core/CallEndReason.h"
#include "sdk/core/Config.h"
#include "sdk/core/ConnectError.h"
#include "sdk/core/Event.h"
#include "sdk/core/EventManager.h"
#include "sdk/core/Subsystems.h"
#include "sip/CProxyImpl.h"
#include "sip/DumpSip.h"
#include "sip/SipUtils.h"
#include "sipstack/Log.h"
#include "sipstack/SipMessage.h"
#include "stun/StunManager.h"
#include "tunnel/ControlTunnel.h"
#include "tunnel/ControlTunnelInfo.h"
#include "tunnel/TunnelMgr.h"
#include "util/NumberFormat.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

namespace {
bool udpConfirmed()
{
    const StunManager* stun = Subsystems::getStunMgr();
    return stun != nullptr && stun->isUdpSupported();
}
} // namespace

bool CProxyImpl::isUdpConfirmed() const
{
    return udpConfirmed();
}

bool CProxyImpl::isPublicAddress(const std::string& address) const
{
    const StunManager* stun = Subsystems::getStunMgr();
    return stun != nullptr && stun->isPublicAddress(address);
}

bool CProxyImpl::tunnelForced() const
{
    return config->getAlwaysTunnelMedia() || config->getAlwaysTunnelSignalling();
}

bool CProxyImpl::needControlTunnel() const
{
    return tunnelForced() || !udpConfirmed();
}

void CProxyImpl::askForControlTunnel()
{
    TunnelMgr* tunnels = Subsystems::getTunnelMgr();
    if (tunnelAsked || tunnels == nullptr) {
        return;
    }
    tunnelAsked = true;
    tunnels->getControlTunnel(this);
}

void CProxyImpl::leaveControlTunnel()
{
    ControlTunnel* held = controlTunnel;
    const bool asked = tunnelAsked;
    controlTunnel = nullptr;
    tunnelAsked = false;
    registrations.setControlTunnel(nullptr);
    if (held != nullptr) {
        // Another listener may keep the tunnel open: its SIP must not reach a proxy that left.
        held->setSipListener(nullptr);
        // The tunnel manager closes a tunnel that no listener wants.
        held->removeListener(this);
    } else if (asked) {
        // Asked for but not up yet: the manager must not call a proxy that stopped.
        if (TunnelMgr* tunnels = Subsystems::getTunnelMgr()) {
            tunnels->removeTunnelListener(this);
        }
    }
}

void CProxyImpl::raiseUdpConnected()
{
    currentConnectError = nullptr;
    if (EventManager* events = Subsystems::getEventMgr()) {
        Event event(Event::UDP_CONNECTED, Event::NO_FAILURE, std::string());
        events->notify(&event);
    }
}

void CProxyImpl::onConnectivityResult(bool udpWorks)
{
    if (currentConnectError == ConnectError::BAD_SIP_PORT) {
        VDC_TRACE(TGroup::SIP, TLevel::MAIN, "onConnectivityResult", "Failed binding to SIP port, ignoring UDP result");
        return;
    }
    if (!udpWorks) {
        if (controlTunnel == nullptr && !tunnelAsked) {
            VDC_TRACE(TGroup::SIP, TLevel::MAIN, "onConnectivityResult",
                      "Starting control tunnel, Network don't support UDP");
            askForControlTunnel();
        }
        return;
    }
    if (controlTunnel == nullptr && !tunnelForced()) {
        raiseUdpConnected();
    }
    reconsiderControlTunnel(true);
}

void CProxyImpl::reconsiderControlTunnel(bool udpWorks)
{
    if (!udpWorks || tunnelForced() || controlTunnel == nullptr || registrations.hasTunneledRegistrations()) {
        return;
    }
    VDC_TRACE(TGroup::SIP, TLevel::MAIN, "reconsiderControlTunnel",
              "Has UDP connectivity and no tunnel registrations, taking tunnel down.");
    leaveControlTunnel();
    raiseUdpConnected();
}

void CProxyImpl::tunnelIsUp(ControlTunnel* tunnel)
{
    ControlTunnelInfo* info = tunnel->getTunnelInfo();
    const std::string version = info != nullptr ? info->getServerVersionId() : std::string();
    VDC_TRACE(TGroup::SIP, TLevel::INFO, "tunnelIsUp", "Tunnel's connected, serverVersionId = " + version);
    currentConnectError = nullptr;
    controlTunnel = tunnel;
    tunnelAsked = true;
    tunnel->setSipListener(this);
    reconsiderControlTunnel(udpConfirmed());
    if (controlTunnel == nullptr) {
        VDC_TRACE(TGroup::SIP, TLevel::INFO, "tunnelIsUp", "Tunnel not needed - Disconnecting");
        // Nothing they wait for will come: they go the direct way now rather than fail later.
        replayHeldRequests();
        return;
    }
    if (info != nullptr) {
        takeTunnelSipAddress(info->getSipAddress());
    }
    registrations.setControlTunnel(tunnel);
    registrations.reregisterAll();
    if (version.empty()) {
        serverSupportsIce = false;
        serverSupportsStunTurn = false;
    } else {
        setProxyServerVersion(version);
    }
    replayHeldRequests();
}

// The service's SIP server as the tunnel server names it; a port that is no number keeps the last.
void CProxyImpl::takeTunnelSipAddress(const std::string& address)
{
    const SipUtils::HostPort server = SipUtils::splitHostPort(address);
    serverUri.setHost(server.host);
    if (!server.port.has_value()) {
        serverUri.setPort(DEFAULT_SIP_PORT);
    } else if (*server.port > 0) {
        serverUri.setPort(*server.port);
    }
}

void CProxyImpl::tunnelIsDown(ControlTunnel* /*tunnel*/, ConnectError* error)
{
    if (needControlTunnel()) {
        currentConnectError = error != nullptr ? error : ConnectError::UNKNOWN;
        VDC_TRACE(TGroup::SIP, TLevel::SEVERE, "tunnelIsDown",
                  "Ops, tunnel's down, clearing " + n2s(registrations.getTotalNumberOfCalls()) + " calls! " +
                      currentConnectError->toString());
        registrations.clearAllCalls(CallEndReason::TUNNEL_DOWN);
    }
    // Still a listener: the tunnel manager reports the tunnel up again when it reconnects.
    controlTunnel = nullptr;
    registrations.setControlTunnel(nullptr);
}
