#pragma once

// The SDK tasks of the exported API's calls, one class per call. Each only carries its call's
// arguments (input texts as copies, outputs as the caller's pointers) and runs the command
// handler's operation of the same meaning on the engine thread. They are small enough to live
// together; CmdTask, the task for the single-integer operations, has its own file.

#include "sdk/base/Config.h"
#include "sdk/base/Event.h"
#include "sdk/base/VdcSdkTask.h"

#include <string>

class VdcGetStatus : public VdcSdkTask {
public:
    explicit VdcGetStatus(Event::EventState* state) : state(state) {}
    int run(std::string& reply) override;

private:
    Event::EventState* state;
};

class VdcGetUser : public VdcSdkTask {
public:
    explicit VdcGetUser(std::string* text) : text(text) {}
    int run(std::string& reply) override;

private:
    std::string* text;
};

class VdcSetUser : public VdcSdkTask {
public:
    VdcSetUser(const std::string& user, const std::string& password)
        : user(user), password(password)
    {
    }
    int run(std::string& reply) override;

private:
    std::string user;
    std::string password;
};

class VdcGetProxyServerAddresses : public VdcSdkTask {
public:
    explicit VdcGetProxyServerAddresses(std::string* text) : text(text) {}
    int run(std::string& reply) override;

private:
    std::string* text;
};

class VdcSetProxyServerAddresses : public VdcSdkTask {
public:
    explicit VdcSetProxyServerAddresses(const std::string& list) : list(list) {}
    int run(std::string& reply) override;

private:
    std::string list;
};

class VdcGetLocalIPAddress : public VdcSdkTask {
public:
    explicit VdcGetLocalIPAddress(std::string* text) : text(text) {}
    int run(std::string& reply) override;

private:
    std::string* text;
};

class VdcSetLocalIPAddress : public VdcSdkTask {
public:
    explicit VdcSetLocalIPAddress(const std::string& address) : address(address) {}
    int run(std::string& reply) override;

private:
    std::string address;
};

class VdcGetLocalMediaAddress : public VdcSdkTask {
public:
    explicit VdcGetLocalMediaAddress(std::string* text) : text(text) {}
    int run(std::string& reply) override;

private:
    std::string* text;
};

class VdcSetLocalMediaAddress : public VdcSdkTask {
public:
    explicit VdcSetLocalMediaAddress(const std::string& address) : address(address) {}
    int run(std::string& reply) override;

private:
    std::string address;
};

class VdcGetHttpProxySettings : public VdcSdkTask {
public:
    VdcGetHttpProxySettings(int* autoDetect, int* direct, std::string* address,
                            std::string* pacUrl, std::string* user)
        : autoDetect(autoDetect), direct(direct), address(address), pacUrl(pacUrl), user(user)
    {
    }
    int run(std::string& reply) override;

private:
    int* autoDetect;
    int* direct;
    std::string* address;
    std::string* pacUrl;
    std::string* user;
};

class VdcSetHttpProxyDirect : public VdcSdkTask {
public:
    int run(std::string& reply) override;
};

class VdcSetHttpProxyAutoDetect : public VdcSdkTask {
public:
    int run(std::string& reply) override;
};

class VdcSetHttpProxyAddress : public VdcSdkTask {
public:
    explicit VdcSetHttpProxyAddress(const std::string& url) : url(url) {}
    int run(std::string& reply) override;

private:
    std::string url;
};

class VdcSetHttpProxyPAC : public VdcSdkTask {
public:
    explicit VdcSetHttpProxyPAC(const std::string& url) : url(url) {}
    int run(std::string& reply) override;

private:
    std::string url;
};

class VdcSetHttpProxyCredentials : public VdcSdkTask {
public:
    VdcSetHttpProxyCredentials(const std::string& user, const std::string& password)
        : user(user), password(password)
    {
    }
    int run(std::string& reply) override;

private:
    std::string user;
    std::string password;
};

class VdcGetSignalingMode : public VdcSdkTask {
public:
    explicit VdcGetSignalingMode(std::string* mode) : mode(mode) {}
    int run(std::string& reply) override;

private:
    std::string* mode;
};

class VdcSetSignalingMode : public VdcSdkTask {
public:
    explicit VdcSetSignalingMode(const std::string& mode) : mode(mode) {}
    int run(std::string& reply) override;

private:
    std::string mode;
};

class VdcGetFirewallType : public VdcSdkTask {
public:
    explicit VdcGetFirewallType(std::string* text) : text(text) {}
    int run(std::string& reply) override;

private:
    std::string* text;
};

class VdcGetVersion : public VdcSdkTask {
public:
    explicit VdcGetVersion(std::string* text) : text(text) {}
    int run(std::string& reply) override;

private:
    std::string* text;
};

class VdcGetStunServerAddresses : public VdcSdkTask {
public:
    explicit VdcGetStunServerAddresses(std::string* text) : text(text) {}
    int run(std::string& reply) override;

private:
    std::string* text;
};

class VdcSetStunServerAddresses : public VdcSdkTask {
public:
    explicit VdcSetStunServerAddresses(const std::string& list) : list(list) {}
    int run(std::string& reply) override;

private:
    std::string list;
};

class VdcGetTurnServerAddresses : public VdcSdkTask {
public:
    explicit VdcGetTurnServerAddresses(std::string* text) : text(text) {}
    int run(std::string& reply) override;

private:
    std::string* text;
};

class VdcSetTurnServerAddresses : public VdcSdkTask {
public:
    explicit VdcSetTurnServerAddresses(const std::string& list) : list(list) {}
    int run(std::string& reply) override;

private:
    std::string list;
};

class VdcGetTurnCredentials : public VdcSdkTask {
public:
    explicit VdcGetTurnCredentials(std::string* text) : text(text) {}
    int run(std::string& reply) override;

private:
    std::string* text;
};

class VdcSetTurnCredentials : public VdcSdkTask {
public:
    VdcSetTurnCredentials(const std::string& user, const std::string& realm,
                          const std::string& password)
        : user(user), realm(realm), password(password)
    {
    }
    int run(std::string& reply) override;

private:
    std::string user;
    std::string realm;
    std::string password;
};

class VdcGetMultiConfigMode : public VdcSdkTask {
public:
    explicit VdcGetMultiConfigMode(MultiConfigMode* mode) : mode(mode) {}
    int run(std::string& reply) override;

private:
    MultiConfigMode* mode;
};

class VdcSetMultiConfigMode : public VdcSdkTask {
public:
    explicit VdcSetMultiConfigMode(MultiConfigMode mode) : mode(mode) {}
    int run(std::string& reply) override;

private:
    MultiConfigMode mode;
};

class VdcGetH323Port : public VdcSdkTask {
public:
    explicit VdcGetH323Port(int* port) : port(port) {}
    int run(std::string& reply) override;

private:
    int* port;
};

class VdcSetH323Port : public VdcSdkTask {
public:
    explicit VdcSetH323Port(int port) : port(port) {}
    int run(std::string& reply) override;

private:
    int port;
};

class VdcGetRasPort : public VdcSdkTask {
public:
    explicit VdcGetRasPort(int* port) : port(port) {}
    int run(std::string& reply) override;

private:
    int* port;
};

class VdcSetRasPort : public VdcSdkTask {
public:
    explicit VdcSetRasPort(int port) : port(port) {}
    int run(std::string& reply) override;

private:
    int port;
};

class VdcGetH46018Servers : public VdcSdkTask {
public:
    explicit VdcGetH46018Servers(std::string* text) : text(text) {}
    int run(std::string& reply) override;

private:
    std::string* text;
};

class VdcSetH46018Servers : public VdcSdkTask {
public:
    explicit VdcSetH46018Servers(const std::string& list) : list(list) {}
    int run(std::string& reply) override;

private:
    std::string list;
};

// The configuration side of setLogGroups: the store is the engine thread's.
class VdcSetLogGroups : public VdcSdkTask {
public:
    explicit VdcSetLogGroups(const std::string& groups) : groups(groups) {}
    int run(std::string& reply) override;

private:
    std::string groups;
};

// The configuration side of findActiveLocalIPAddress: the three settings the probe needs, read
// on the engine thread; the probe itself then runs on the caller's thread.
class VdcGetProbeSettings : public VdcSdkTask {
public:
    VdcGetProbeSettings(std::string* httpProxyAddress, std::string* pacUrl,
                        std::string* serverList)
        : httpProxyAddress(httpProxyAddress), pacUrl(pacUrl), serverList(serverList)
    {
    }
    int run(std::string& reply) override;

private:
    std::string* httpProxyAddress;
    std::string* pacUrl;
    std::string* serverList;
};
