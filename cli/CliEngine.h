#pragma once

#include "sdk/core/Config.h"
#include "sdk/core/Event.h"

#include <cstdint>
#include <optional>
#include <string>

class ConnectError;

// What the command-line interface asks of the engine's command handler: the set operations that
// store, save and announce a setting, the tunnel status, and the SIP manager's live answers. The
// command handler implements it; the interface lives here so that the command-line interface
// never depends on the engine's top layer.
//
// Every set operation answers 1 when carried out and 0 when not, and writes its reply text
// ("set succeeded", "set ignored (no changes)", "set failed", ...) into its last argument. The
// SIP manager's answers are std::nullopt while the engine runs without a SIP manager.
//
// Engine thread only; the implementation outlives every user of this interface.
class CliEngine {
public:
    // Settings
    virtual int setLocalIPAddress(const std::string& address, std::string& reply) = 0;
    virtual int setSipPort(int port, std::string& reply) = 0;
    virtual int setAlwaysTunnelMedia(int value, std::string& reply) = 0;
    virtual int setLogLevel(const std::string& level, std::string& reply) = 0;
    virtual int setSignalingMode(const std::string& mode, std::string& reply) = 0;
    virtual int setServiceMode(bool locked, std::string& reply) = 0;
    virtual int setIceEnabled(int on, std::string& reply) = 0;
    virtual int setStunEnabled(int on, std::string& reply) = 0;
    virtual int setTurnEnabled(int on, std::string& reply) = 0;
    virtual int setMultiConfigMode(MultiConfigMode mode, std::string& reply) = 0;
    virtual int setEnableMultiOnAudio(int on, std::string& reply) = 0;
    virtual int setEnableMultiOnVideo(int on, std::string& reply) = 0;
    virtual int setH323Port(int port, std::string& reply) = 0;
    virtual int setRasPort(int port, std::string& reply) = 0;
    virtual int setH245Port(int port, std::string& reply) = 0;
    virtual int setH46019RtpPort(int port, std::string& reply) = 0;
    virtual int setIsZrqb(int on, std::string& reply) = 0;
    virtual int setH323RegTtl(int ttl, std::string& reply) = 0;
    virtual int setNofRasServers(int count, std::string& reply) = 0;
    virtual int setRasServerAppId(int id, std::string& reply) = 0;
    virtual int setProxyServerAddresses(const std::string& list, std::string& reply) = 0;
    virtual int setStunServers(const std::string& list, std::string& reply) = 0;
    virtual int setTurnServers(const std::string& list, std::string& reply) = 0;
    virtual int setH46018Servers(const std::string& list, std::string& reply) = 0;
    virtual int setUser(const std::string& user, const std::string& password, std::string& reply) = 0;
    virtual int setTurnCredentials(const std::string& user, const std::string& realm, const std::string& password,
                                   std::string& reply) = 0;
    // Clears the TURN credentials; writes no reply.
    virtual int setTurnCredentials() = 0;

    // The tunnel status as "code text"; the reply stays empty when the engine cannot tell.
    virtual int getStatus(Event::EventState* state, std::string* text, std::string& reply) = 0;

    // The SIP manager's answers.
    virtual std::optional<int> sipListenPort() = 0;
    virtual std::optional<int> localTunnelPort() = 0;
    virtual std::optional<std::string> registrationListing() = 0;
    virtual std::optional<std::string> callListing() = 0;
    virtual std::optional<std::string> sipDump() = 0;
    // SIP messages shed while the engine's SIP queue was full.
    virtual std::optional<std::uint64_t> sipMessagesShed() = 0;
    virtual std::optional<std::string> natTypeName() = 0;
    // The tunnel's current connection error; a null error when there is none.
    virtual std::optional<const ConnectError*> tunnelConnectError() = 0;

protected:
    ~CliEngine() = default;
};
