#pragma once

#include "cli/CliEngine.h"
#include "sdk/core/Config.h"
#include "sdk/core/Event.h"

#include <optional>
#include <string>
#include <vector>

// The engine's command handler: the one place where the exported API (through the controller
// and the SDK tasks) and the command-line interface read and change settings and ask for the
// engine's state. Every operation answers 1 when carried out and 0 when not, and overwrites the
// reply: empty for getters, else one of the reply texts below. An accepted change is saved and
// then announced to the configuration listeners before the call returns; a value the store
// refuses (out of range, or one the file cannot read back as given) answers 0 and changes
// nothing. An empty text stands for the setting's default, as it does in the file.
//
// The command-line interface reaches it as its CliEngine.
//
// Text values are handed out as std::string, so no value is ever cut or written past a buffer;
// the exported API does the bounded copy into the application's buffer.
//
// No lock: it runs on the engine thread, or on the application's thread while the engine
// thread does not run.
class Commands : public CliEngine {
public:
    static const char* const CLASSNAME;
    static const char* const VERSION;

    static const char* const SET_SUCCEEDED;
    static const char* const SET_IGNORED;
    static const char* const SET_FAILED;
    // Follows SET_SUCCEEDED when the TURN credentials were taken: they live in memory only.
    static const char* const TURN_CREDENTIALS_KEPT;
    static const char* const NOT_RUNNING;
    static const char* const UNKNOWN_LOG_LEVEL;

    explicit Commands(Config* config);
    virtual ~Commands() = default;
    Commands(const Commands&) = delete;
    Commands& operator=(const Commands&) = delete;

    // State
    int getVersion(std::string& text, std::string& reply);
    // The SIP manager's answers the command-line interface shows.
    std::optional<int> sipListenPort() override;
    std::optional<int> localTunnelPort() override;
    std::optional<std::string> registrationListing() override;
    std::optional<std::string> callListing() override;
    std::optional<std::string> sipDump() override;
    std::optional<std::uint64_t> sipMessagesShed() override;
    std::optional<std::string> natTypeName() override;
    std::optional<const ConnectError*> tunnelConnectError() override;
    // text may be null.
    int getStatus(Event::EventState* state, std::string* text, std::string& reply) override;
    int getLocalTunnelPort(int* port, std::string& reply);
    int getFirewallType(std::string& text, std::string& reply);

    // Account and servers
    int getUser(std::string& text, std::string& reply);
    int setUser(const std::string& user, const std::string& password, std::string& reply) override;
    int getProxyServerAddresses(std::string& text, std::string& reply);
    int setProxyServerAddresses(const std::string& list, std::string& reply) override;

    // Addresses and SIP
    int getLocalIPAddress(std::string& text, std::string& reply);
    int setLocalIPAddress(const std::string& address, std::string& reply) override;
    int getLocalMediaAddress(std::string& text, std::string& reply);
    int setLocalMediaAddress(const std::string& address, std::string& reply);
    int getSipPort(int* port, std::string& reply);
    int setSipPort(int port, std::string& reply) override;
    int getAlwaysTunnelMedia(int* on, std::string& reply);
    int setAlwaysTunnelMedia(int value, std::string& reply) override;
    int getSignalingMode(std::string* mode, std::string& reply);
    int setSignalingMode(const std::string& mode, std::string& reply) override;

    // Media
    int getIceEnabled(int* on, std::string& reply);
    int setIceEnabled(int on, std::string& reply) override;
    int getStunEnabled(int* on, std::string& reply);
    int setStunEnabled(int on, std::string& reply) override;
    int getTurnEnabled(int* on, std::string& reply);
    int setTurnEnabled(int on, std::string& reply) override;
    int getStunServers(std::string& text, std::string& reply);
    int setStunServers(const std::string& list, std::string& reply) override;
    int getTurnServers(std::string& text, std::string& reply);
    int setTurnServers(const std::string& list, std::string& reply) override;
    int getTurnUser(std::string& text, std::string& reply);
    int getTurnRealm(std::string& text, std::string& reply);
    int getTurnCredentials(std::string& text, std::string& reply);
    int setTurnCredentials(const std::string& user, const std::string& realm, const std::string& password,
                           std::string& reply) override;
    int setTurnCredentials() override;

    // Media tunnels
    int getMultiConfigMode(MultiConfigMode* mode, std::string& reply);
    int setMultiConfigMode(MultiConfigMode mode, std::string& reply) override;
    int getEnableMultiOnAudio(int* on, std::string& reply);
    int setEnableMultiOnAudio(int on, std::string& reply) override;
    int getEnableMultiOnVideo(int* on, std::string& reply);
    int setEnableMultiOnVideo(int on, std::string& reply) override;

    // H.323
    int getH323Enabled(bool* on);
    int getH323Port(int* port, std::string& reply);
    int setH323Port(int port, std::string& reply) override;
    int getRasPort(int* port, std::string& reply);
    int setRasPort(int port, std::string& reply) override;
    int getH245Port(int* port, std::string& reply);
    int setH245Port(int port, std::string& reply) override;
    int getH46019RtpPort(int* port, std::string& reply);
    int setH46019RtpPort(int port, std::string& reply) override;
    int getIsZrqb(int* on, std::string& reply);
    int setIsZrqb(int on, std::string& reply) override;
    int getH323RegTtl(int* ttl, std::string& reply);
    int setH323RegTtl(int ttl, std::string& reply) override;
    int getNofRasServers(int* count, std::string& reply);
    int setNofRasServers(int count, std::string& reply) override;
    int getRasServerAppId(int* id, std::string& reply);
    int setRasServerAppId(int id, std::string& reply) override;
    int getH46018Servers(std::string& text, std::string& reply);
    int setH46018Servers(const std::string& list, std::string& reply) override;

    // HTTP proxy
    int getHttpProxySettings(int* autoDetect, int* direct, std::string& address, std::string& pacUrl, std::string& user,
                             std::string& reply);
    int setHttpProxyDirect(std::string& reply);
    int setHttpProxyAutoDetect(std::string& reply);
    int setHttpProxyAddress(const std::string& url, std::string& reply);
    int setHttpProxyPAC(const std::string& url, std::string& reply);
    int setHttpProxyCredentials(const std::string& user, const std::string& password, std::string& reply);

    // Engine
    int setSignalHandlerMask(int mask, std::string& reply);
    int setLogLevel(const std::string& level, std::string& reply) override;
    // The included trace groups; applied to the tracer at once, saved with the next save.
    int setLogGroups(const std::string& groups, std::string& reply);
    int setServiceMode(bool locked, std::string& reply) override;
    int isServiceModeLocked(int* locked, std::string& reply);
    // The three settings the active-local-address probe needs, read as one consistent copy.
    int getProbeSettings(std::string& httpProxyAddress, std::string& pacUrl, std::string& serverList,
                         std::string& reply);

    // Helpers
    static std::string stringtoHexChar(const unsigned char* byte);
    static std::string stringtoHexString(const unsigned char* bytes, int count, bool separators);
    static void stringsplit(const std::string& text, const std::string& separator, std::vector<std::string>* pieces);

private:
    // Compares, sets (set is called with the store and the value), saves and announces one
    // value; the shape every single-value setter shares. A value the store refuses fails.
    template <class Value, class Setter>
    int change(const Value& current, const Value& wanted, Setter set, unsigned announce, std::string& reply);

    int changePort(unsigned current, int wanted, bool (Config::*set)(int), unsigned announce, std::string& reply);
    // Hands out one value and clears the reply: the shape every getter shares.
    template <class Out, class Value>
    static int answer(Out& out, const Value& value, std::string& reply);

    // Ends one of the HTTP proxy operations that collect their changes into one mask.
    int finishProxyChange(unsigned changed, const char* method, const std::string& logText, std::string& reply);
    // Ends an operation whose value the store refused; nothing was changed.
    static int refuse(const char* method, const std::string& logText, std::string& reply);
    static bool isNoProxy(const std::string& address);
    // Both spellings of no proxy are one address: the store holds an empty one as ":0".
    static bool isSameProxy(const std::string& address, const std::string& other);
    std::string accountHash(const std::string& user, const std::string& realm, const std::string& password) const;

    Config* config;
};
