#pragma once

// The SDK tasks of the exported API's calls, one class per call. Each only carries its call's
// arguments (input texts as copies, outputs as the caller's own variables) and runs the command
// handler's operation of the same meaning on the engine thread. Most are CommandTask with the
// operation and the arguments it carries; CmdTask, the task for the single-integer
// operations, has its own file.

#include "sdk/base/Commands.h"
#include "sdk/base/VdcSdkTask.h"
#include "sdk/core/Config.h"
#include "sdk/core/Event.h"

#include <string>
#include <tuple>

// The engine's command handler, which a task runs against.
Commands& sdkTaskCommands();

// Calls Operation on the command handler with the carried arguments and the reply.
template <auto Operation, class... Arguments>
class CommandTask : public VdcSdkTask {
public:
    explicit CommandTask(const Arguments&... arguments) : arguments(arguments...) {}

    int run(std::string& reply) override
    {
        return std::apply([&reply](auto&... carried) { return (sdkTaskCommands().*Operation)(carried..., reply); },
                          arguments);
    }

private:
    std::tuple<Arguments...> arguments;
};

using VdcGetUser = CommandTask<&Commands::getUser, std::string&>;
using VdcSetUser = CommandTask<&Commands::setUser, std::string, std::string>;
using VdcGetProxyServerAddresses = CommandTask<&Commands::getProxyServerAddresses, std::string&>;
using VdcSetProxyServerAddresses = CommandTask<&Commands::setProxyServerAddresses, std::string>;
using VdcGetLocalIPAddress = CommandTask<&Commands::getLocalIPAddress, std::string&>;
using VdcSetLocalIPAddress = CommandTask<&Commands::setLocalIPAddress, std::string>;
using VdcGetLocalMediaAddress = CommandTask<&Commands::getLocalMediaAddress, std::string&>;
using VdcSetLocalMediaAddress = CommandTask<&Commands::setLocalMediaAddress, std::string>;
// Auto-detect and direct flags, then address, PAC URL and user texts.
using VdcGetHttpProxySettings =
    CommandTask<&Commands::getHttpProxySettings, int*, int*, std::string&, std::string&, std::string&>;
using VdcSetHttpProxyDirect = CommandTask<&Commands::setHttpProxyDirect>;
using VdcSetHttpProxyAutoDetect = CommandTask<&Commands::setHttpProxyAutoDetect>;
using VdcSetHttpProxyAddress = CommandTask<&Commands::setHttpProxyAddress, std::string>;
using VdcSetHttpProxyPAC = CommandTask<&Commands::setHttpProxyPAC, std::string>;
using VdcSetHttpProxyCredentials = CommandTask<&Commands::setHttpProxyCredentials, std::string, std::string>;
using VdcGetSignalingMode = CommandTask<&Commands::getSignalingMode, std::string*>;
using VdcSetSignalingMode = CommandTask<&Commands::setSignalingMode, std::string>;
using VdcGetFirewallType = CommandTask<&Commands::getFirewallType, std::string&>;
// Writes the engine's version; the reply stays as it is.
using VdcGetVersion = CommandTask<&Commands::getVersion, std::string&>;
using VdcGetStunServerAddresses = CommandTask<&Commands::getStunServers, std::string&>;
using VdcSetStunServerAddresses = CommandTask<&Commands::setStunServers, std::string>;
using VdcGetTurnServerAddresses = CommandTask<&Commands::getTurnServers, std::string&>;
using VdcSetTurnServerAddresses = CommandTask<&Commands::setTurnServers, std::string>;
using VdcGetTurnCredentials = CommandTask<&Commands::getTurnCredentials, std::string&>;
using VdcGetMultiConfigMode = CommandTask<&Commands::getMultiConfigMode, MultiConfigMode*>;
using VdcSetMultiConfigMode = CommandTask<&Commands::setMultiConfigMode, MultiConfigMode>;
using VdcGetH323Port = CommandTask<&Commands::getH323Port, int*>;
using VdcSetH323Port = CommandTask<&Commands::setH323Port, int>;
using VdcGetRasPort = CommandTask<&Commands::getRasPort, int*>;
using VdcSetRasPort = CommandTask<&Commands::setRasPort, int>;
using VdcGetH46018Servers = CommandTask<&Commands::getH46018Servers, std::string&>;
using VdcSetH46018Servers = CommandTask<&Commands::setH46018Servers, std::string>;
// The configuration side of setLogGroups: the store is the engine thread's.
using VdcSetLogGroups = CommandTask<&Commands::setLogGroups, std::string>;
// The configuration side of findActiveLocalIPAddress: the HTTP proxy address, PAC URL and
// server list the probe needs, read on the engine thread; the probe itself then runs on the
// caller's thread.
using VdcGetProbeSettings = CommandTask<&Commands::getProbeSettings, std::string&, std::string&, std::string&>;

// The two whose operation takes more than the task carries.
class VdcGetStatus : public VdcSdkTask {
public:
    explicit VdcGetStatus(Event::EventState* state) : state(state) {}
    int run(std::string& reply) override;

private:
    Event::EventState* state;
};

class VdcSetTurnCredentials : public VdcSdkTask {
public:
    VdcSetTurnCredentials(const std::string& user, const std::string& realm, const std::string& password)
        : user(user),
          realm(realm),
          password(password)
    {
    }
    int run(std::string& reply) override;

private:
    std::string user;
    std::string realm;
    std::string password;
};
