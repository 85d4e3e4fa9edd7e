#include "sdk/base/VdcSdkTasks.h"

#include "sdk/base/Commands.h"
#include "sdk/base/Subsystems.h"

namespace {

Commands& commands()
{
    return *Subsystems::getCommandHandler();
}

} // namespace

int VdcGetStatus::run(std::string& reply)
{
    return commands().getStatus(state, nullptr, reply);
}

int VdcGetUser::run(std::string& reply)
{
    return commands().getUser(*text, reply);
}

int VdcSetUser::run(std::string& reply)
{
    return commands().setUser(user, password, reply);
}

int VdcGetProxyServerAddresses::run(std::string& reply)
{
    return commands().getProxyServerAddresses(*text, reply);
}

int VdcSetProxyServerAddresses::run(std::string& reply)
{
    return commands().setProxyServerAddresses(list, reply);
}

int VdcGetLocalIPAddress::run(std::string& reply)
{
    return commands().getLocalIPAddress(*text, reply);
}

int VdcSetLocalIPAddress::run(std::string& reply)
{
    return commands().setLocalIPAddress(address, reply);
}

int VdcGetLocalMediaAddress::run(std::string& reply)
{
    return commands().getLocalMediaAddress(*text, reply);
}

int VdcSetLocalMediaAddress::run(std::string& reply)
{
    return commands().setLocalMediaAddress(address, reply);
}

int VdcGetHttpProxySettings::run(std::string& reply)
{
    return commands().getHttpProxySettings(autoDetect, direct, *address, *pacUrl, *user, reply);
}

int VdcSetHttpProxyDirect::run(std::string& reply)
{
    return commands().setHttpProxyDirect(reply);
}

int VdcSetHttpProxyAutoDetect::run(std::string& reply)
{
    return commands().setHttpProxyAutoDetect(reply);
}

int VdcSetHttpProxyAddress::run(std::string& reply)
{
    return commands().setHttpProxyAddress(url, reply);
}

int VdcSetHttpProxyPAC::run(std::string& reply)
{
    return commands().setHttpProxyPAC(url, reply);
}

int VdcSetHttpProxyCredentials::run(std::string& reply)
{
    return commands().setHttpProxyCredentials(user, password, reply);
}

int VdcGetSignalingMode::run(std::string& reply)
{
    return commands().getSignalingMode(mode, reply);
}

int VdcSetSignalingMode::run(std::string& reply)
{
    return commands().setSignalingMode(mode, reply);
}

int VdcGetFirewallType::run(std::string& reply)
{
    return commands().getFirewallType(*text, reply);
}

int VdcGetVersion::run(std::string&)
{
    // The version is the engine's own; the reply stays as it is, as with Commands::getVersion.
    *text = Commands::VERSION;
    return 1;
}

int VdcGetStunServerAddresses::run(std::string& reply)
{
    return commands().getStunServers(*text, reply);
}

int VdcSetStunServerAddresses::run(std::string& reply)
{
    return commands().setStunServers(list, reply);
}

int VdcGetTurnServerAddresses::run(std::string& reply)
{
    return commands().getTurnServers(*text, reply);
}

int VdcSetTurnServerAddresses::run(std::string& reply)
{
    return commands().setTurnServers(list, reply);
}

int VdcGetTurnCredentials::run(std::string& reply)
{
    return commands().getTurnCredentials(*text, reply);
}

int VdcSetTurnCredentials::run(std::string& reply)
{
    return commands().setTurnCredentials(user, realm, password, reply);
}

int VdcGetMultiConfigMode::run(std::string& reply)
{
    return commands().getMultiConfigMode(mode, reply);
}

int VdcSetMultiConfigMode::run(std::string& reply)
{
    return commands().setMultiConfigMode(mode, reply);
}

int VdcGetH323Port::run(std::string& reply)
{
    return commands().getH323Port(port, reply);
}

int VdcSetH323Port::run(std::string& reply)
{
    return commands().setH323Port(port, reply);
}

int VdcGetRasPort::run(std::string& reply)
{
    return commands().getRasPort(port, reply);
}

int VdcSetRasPort::run(std::string& reply)
{
    return commands().setRasPort(port, reply);
}

int VdcGetH46018Servers::run(std::string& reply)
{
    return commands().getH46018Servers(*text, reply);
}

int VdcSetH46018Servers::run(std::string& reply)
{
    return commands().setH46018Servers(list, reply);
}

int VdcSetLogGroups::run(std::string& reply)
{
    return commands().setLogGroups(groups, reply);
}

int VdcGetProbeSettings::run(std::string& reply)
{
    return commands().getProbeSettings(*httpProxyAddress, *pacUrl, *serverList, reply);
}
