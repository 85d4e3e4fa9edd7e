#pragma once

#include "sdk/core/ConfigKey.h"
#include "sdk/core/ConfigWriter.h"
#include "sdk/core/ListenerList.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class ConfigListener;
class IniFile;
class LogHandler;

// Who sets the multi-connection values of the media tunnels.
enum MultiConfigMode {
    MULTI_CONFIG_SERVER = 0, // the control tunnel takes the values the tunnel server sends
    MULTI_CONFIG_CLIENT = 1, // the configured values stay
};

// The engine's settings, loaded from "vdclient.cfg" in the configuration directory and kept
// in an INI model that is written back when settings change, and only then. The file holds the
// password hash and the proxy credentials, so it is kept readable by its owner only. Every key
// is described once, in the table of ConfigKey entries behind keys().
//
// No lock: it is built and read on the application's thread during initialisation and used
// only on the engine thread afterwards. The file is written by the store's ConfigWriter on a
// thread of its own, so no change waits for the disk; waitForSaved is how another thread (an
// application's call of the API, a test) waits until the file holds what was changed.
class Config {
public:
    static const char* const CLASSNAME;
    static const char* const CONFIG_FILENAME;
    static const char* const VERSION;
    static int mediaDebug;

    // The one store, or null before one exists.
    static Config* instance();

    explicit Config(bool noConfigFile);
    ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // False when the file exists but cannot be read (getLoadError tells why; it is then never
    // written over) or when Net/localAddress does not parse.
    bool initializeConfig(const std::string& configDir);
    bool openConfigFile(const std::string& configDir);
    // Loads every key; false only when Net/localAddress is set but not an address.
    bool readConfigFile();
    // Hands the INI model, when it holds changes, to the writer, which replaces the file
    // atomically and durably on its own thread and logs a write that failed. False (and logged)
    // only when the file cannot be written at all (never opened, or refused as unreadable).
    bool writeConfigFile();
    // Waits until the file holds every change handed over before the call; false when the last
    // write failed (it was logged). For other threads than the engine's, which must not wait for
    // the disk, while the store exists.
    bool waitForSaved();
    void printConfig();
    // Why the file could not be loaded, naming it; empty when it could.
    std::string getLoadError() const;
    // The lines about values of the file that reading clamped or replaced. They are kept, not
    // logged, because the file is read before the log is open; logKeptWarnings writes them
    // (once) when it is.
    const std::vector<std::string>& getKeptWarnings() const { return keptWarnings; }
    void logKeptWarnings();

    // The "logDir" value found by a raw scan of the file, so that the log can be opened
    // before the store exists; empty when there is none.
    static std::string getLogDirStatic(const std::string& configDir);
    bool isLoggingToSyslog() const;

    // Listeners.
    void addListener(ConfigListener* listener);
    void removeListener(ConfigListener* listener);
    void notifyListeners(unsigned mask);

    // Client
    bool getClientLocked() const { return clientLocked; }
    [[nodiscard]] bool setClientLocked(bool locked);
    std::string getProductName() const { return productName; }

    // Logger
    std::string getLogMethod() const { return logMethod; }
    std::string getLogDirectory() const { return logDir; }
    bool getPrintToScreen() const { return printToScreen; }
    int getMaxLogFileSize() const { return maxLogFileSize; }
    [[nodiscard]] bool setMaxLogFileSize(int kiB);
    int getMaxNumLogFiles() const { return maxNumLogFiles; }
    [[nodiscard]] bool setMaxNumLogFiles(int files);
    std::string getLogLevel() const { return logLevel; }
    [[nodiscard]] bool setLogLevel(const std::string& level);
    std::string getLogGroupsInclude() const { return logGroupsInclude; }
    [[nodiscard]] bool setLogGroupsInclude(const std::string& groups);
    std::string getLogGroupsExclude() const { return logGroupsExclude; }
    [[nodiscard]] bool setLogGroupsExclude(const std::string& groups);
    bool isSyncLogging() const { return syncLogging; }
    [[nodiscard]] bool setSyncLogging(bool sync);
    int getLogQueueSize() const { return logQueueSize; }
    [[nodiscard]] bool setLogQueueSize(int bytes);

    // Net
    std::string getLocalAddress() const { return localAddress; }
    uint32_t getLocalAddressAsInt() const { return localAddressInt; }
    [[nodiscard]] bool setLocalAddr(const std::string& address);
    bool parseLocalAddr(const std::string& address);
    int getTcpSendBufferSize() const { return tcpSendBufferSize; }
    [[nodiscard]] bool setTcpSendBufferSize(int bytes);
    int getTcpPortRangeStart() const { return tcpPortRangeStart; }
    [[nodiscard]] bool setTcpPortRangeStart(int port);
    int getTcpPortRangeSize() const { return tcpPortRangeSize; }
    [[nodiscard]] bool setTcpPortRangeSize(int size);
    int getUdpPortRangeStart() const { return udpPortRangeStart; }
    [[nodiscard]] bool setUdpPortRangeStart(int port);
    int getUdpPortRangeSize() const { return udpPortRangeSize; }
    [[nodiscard]] bool setUdpPortRangeSize(int size);

    // Sip
    unsigned getLocalSipPort() const { return localSipPort; }
    [[nodiscard]] bool setLocalSipPort(int port);
    // The configured SIP address of the service, else the first tunnel server.
    std::string getProxyServersSipAddress() const;
    [[nodiscard]] bool setProxyServersSipAddress(const std::string& address);
    std::string getLocalMediaAddress() const { return localMediaAddress; }
    [[nodiscard]] bool setLocalMediaAddress(const std::string& address);
    bool getOnlyAcceptSipFromLocalHost() const { return onlyAcceptSipFromLocalHost; }
    [[nodiscard]] bool setOnlyAcceptSipFromLocalHost(bool on);
    bool getAlwaysTunnelMedia() const { return alwaysTunnelMedia; }
    [[nodiscard]] bool setAlwaysTunnelMedia(bool on);
    std::string getSignalingMode() const { return signalingMode; }
    [[nodiscard]] bool setSignalingMode(const std::string& mode);
    bool getAlwaysTunnelSignalling() const { return signalingMode == "tunneled"; }
    unsigned getMaxUdpPacketSize() const { return maxUdpPacketSize; }
    [[nodiscard]] bool setMaxUdpPacketSize(unsigned size);
    bool getRegisterWithPath() const { return registerWithPath; }
    [[nodiscard]] bool setRegisterWithPath(bool on);
    int getMaxUsers() const { return maxUsers; }
    bool getIceEnabled() const { return iceEnabled; }
    [[nodiscard]] bool setIceEnabled(bool on);
    bool getIceReInviteEnabled() const { return iceReInviteEnabled; }
    [[nodiscard]] bool setIceReInviteEnabled(bool on);
    int getKeepAliveIntervalForSip() const { return keepAliveIntervalForSip; }
    [[nodiscard]] bool setKeepAliveIntervalForSip(int interval);

    // H323
    bool getH323Enabled() const { return h323Enabled; }
    unsigned getLocalH323Port() const { return localH323Port; }
    [[nodiscard]] bool setLocalH323Port(int port);
    unsigned getLocalH245Port() const { return localH245Port; }
    [[nodiscard]] bool setLocalH245Port(int port);
    unsigned getLocalRasPort() const { return localRasPort; }
    [[nodiscard]] bool setLocalRasPort(int port);
    unsigned getLocalH46019RtpPort() const { return localH46019RtpPort; }
    [[nodiscard]] bool setLocalH46019RtpPort(int port);
    bool getIsH323Zrqb() const { return isH323Zrqb; }
    [[nodiscard]] bool setIsH323Zrqb(bool on);
    unsigned getH323RegTtl() const { return h323RegTtl; }
    [[nodiscard]] bool setH323RegTtl(unsigned ttl);
    unsigned getNofRasServers() const { return nofRasServers; }
    [[nodiscard]] bool setNofRasServers(unsigned count);
    unsigned getRasServerAppId() const { return rasServerAppId; }
    [[nodiscard]] bool setRasServerAppId(unsigned id);
    std::string getH46018Servers() const { return h46018Servers; }
    [[nodiscard]] bool setH46018Servers(const std::string& servers);
    // The address of the alias's route, with ":1720" added when it names no port.
    bool getH323StaticRoute(const std::string& alias, std::string& out) const;
    void parseH323Routes(const std::string& routes);

    // Stun
    std::string getStunServers() const { return stunServers; }
    [[nodiscard]] bool setStunServers(const std::string& servers);
    bool enableStunMedia() const { return stunMediaEnabled; }
    [[nodiscard]] bool enableStunMedia(bool on);
    uint16_t getStunConnectivityCheckInterval() const { return connectivityCheckInterval; }
    // Keeps the low 16 bits.
    [[nodiscard]] bool setStunConnectivityCheckInterval(unsigned seconds);
    uint16_t getRefreshBindingInterval() const { return refreshBindingInterval; }
    // Keeps the low 16 bits.
    [[nodiscard]] bool setRefreshBindingInterval(unsigned seconds);
    bool getForceRtpMarkerBit() const { return forceRtpMarkerBit; }
    bool useOldStunMode() const { return oldStunMode; }
    [[nodiscard]] bool setUseOldStunMode(bool on);
    // The user name the old-mode STUN servers expect in every request.
    std::string getOldStunUserName() const { return oldStunUserName; }
    [[nodiscard]] bool setOldStunUserName(const std::string& name);
    // The credentials of the Binding request that opens a NAT pinhole towards a media relay; the
    // relays expect the service's shared values.
    std::string getPinholeUserName() const { return pinholeUserName; }
    [[nodiscard]] bool setPinholeUserName(const std::string& name);
    std::string getPinholePassword() const { return pinholePassword; }
    [[nodiscard]] bool setPinholePassword(const std::string& password);

    // Turn
    std::string getTurnServers() const { return turnServers; }
    [[nodiscard]] bool setTurnServers(const std::string& servers);
    bool enableTurnMedia() const { return turnMediaEnabled; }
    [[nodiscard]] bool enableTurnMedia(bool on);
    // The TURN credentials fall back to the tunnel account and the service realm.
    std::string getTurnUser() const;
    std::string getTurnRealm() const;
    std::string getTurnHashedPassword() const;
    // Memory only; nothing reaches the file.
    [[nodiscard]] bool setTurnCredentials();
    [[nodiscard]] bool setTurnCredentials(const std::string& user, const std::string& realm, const std::string& hash);

    // Tunnel: every setter saves the file at once.
    std::string getUserId() const { return userId; }
    [[nodiscard]] bool setUserId(const std::string& id);
    std::string getUserPassword() const { return userPassword; }
    [[nodiscard]] bool setUserPassword(const std::string& password);
    std::string getUserPasswordHash() const { return userPasswordHash; }
    [[nodiscard]] bool setUserPasswordHash(const std::string& hash);
    std::string getProxyServerAddresses() const { return proxyServerAddresses; }
    [[nodiscard]] bool setProxyServerAddresses(const std::string& addresses);
    std::string getProxyServerPorts() const { return proxyServerPorts; }
    [[nodiscard]] bool setProxyServerPorts(const std::string& ports);
    std::string getHttpProxyAddress() const { return httpProxyAddress; }
    [[nodiscard]] bool setHttpProxyAddress(const std::string& address);
    std::string getHttpProxyCredentials() const { return httpProxyCredentials; }
    [[nodiscard]] bool setHttpProxyCredentials(const std::string& credentials);
    std::string getProxyAutoConfigUrl() const { return proxyAutoConfigUrl; }
    [[nodiscard]] bool setProxyAutoConfigUrl(const std::string& url);
    bool getAutoDetect() const { return autoDetect; }
    [[nodiscard]] bool setAutoDetect(bool on);
    bool getDisableTunnelRedirect() const { return disableTunnelRedirect; }
    int getKeepAliveInterval() const { return keepAliveInterval; }
    [[nodiscard]] bool setKeepAliveInterval(int interval);
    int getReconnectInterval() const { return reconnectInterval; }
    [[nodiscard]] bool setReconnectInterval(int interval);
    int getAudioBitRate() const { return audioBitRate; }
    [[nodiscard]] bool setAudioBitRate(int rate);
    int getVideoBitRate() const { return videoBitRate; }
    [[nodiscard]] bool setVideoBitRate(int rate);
    bool getTcpNoDelay() const { return tcpNoDelay; }
    bool getEnableLanCheck() const { return enableLanCheck; }
    MultiConfigMode getMultiConfigMode() const;
    [[nodiscard]] bool setMultiConfigMode(MultiConfigMode mode);
    bool getEnableMultiOnAudio() const;
    [[nodiscard]] bool setEnableMultiOnAudio(bool on);
    bool getEnableMultiOnVideo() const;
    [[nodiscard]] bool setEnableMultiOnVideo(bool on);
    double getMultiMeasureInterval() const { return multiMeasureInterval; }
    [[nodiscard]] bool setMultiMeasureInterval(double seconds);
    int getMultiConnections() const { return multiConnections; }
    [[nodiscard]] bool setMultiConnections(int connections);
    double getMultiSensitivity() const { return multiSensitivity; }
    [[nodiscard]] bool setMultiSensitivity(double sensitivity);
    bool getEnableMultiImmediately() const { return enableMultiImmediately; }
    bool getEnableSslEncryption() const { return enableSslEncryption; }
    // PEM file of the roots that TLS peers are checked against; empty: the system's roots.
    std::string getTrustedRootFile() const { return trustedRootFile; }
    // The realm of the service account, used for password hashes and the TURN fall-back.
    std::string getServiceRealm() const { return serviceRealm; }
    // The host name that stands for the relay's pseudo address in media descriptions.
    std::string getPseudoHostName() const { return pseudoHostName; }

    // Cli
    unsigned getCliPort() const { return cliPort; }
    [[nodiscard]] bool setCliPort(int port);
    std::string getCliAddress() const { return cliAddress; }
    [[nodiscard]] bool setCliAddress(const std::string& address);

    // Event
    std::string getEventModes() const { return eventModes; }
    std::string getEventCommand() const { return eventCommand; }

    // Test
    bool getTestTunnel() const { return testTunnel; }
    int getTestFunction() const { return testFunction; }
    int getTestNoOfConns() const { return testNoOfConns; }
    int getTestConnInterval() const { return testConnInterval; }
    bool getTestConnForever() const { return testConnForever; }
    std::string getTestLocalUser() const { return testLocalUser; }
    std::string getTestRemoteUser() const { return testRemoteUser; }
    std::string getPacTest() const { return pacTest; }

    // Without a key.
    int getApplicationSharingPort() const { return applicationSharingPort; }
    // The configuration directory followed by "/", or empty text.
    std::string getWorkingDirectory() const;
    std::string getConfigFilename() const;
    void dump(LogHandler* logHandler) const;
    // The default of a text key, for code that may run before a configuration exists.
    static std::string defaultText(const char* name);

private:
    // Every key in reading order; within a section, in the order of the dump.
    static const std::vector<ConfigKey>& keys();
    // The entry of the key held by the member, or of the key named (for keys without a member).
    const ConfigKey& keyOf(const void* member) const;
    static const ConfigKey& keyNamed(const char* name);

    void applyDefault(const ConfigKey& key);
    bool readKey(const ConfigKey& key);
    void readValue(const ConfigKey& key);
    // The key's value by the member's type, the current value standing in for a missing one.
    template <class Value>
    Value readValue(const ConfigKey& key, const Value& current);
    // A value outside the key's range, clamped or replaced by the current one, with a kept warning.
    void warnWhenCredentialsAreReadable();
    void warnWhenModelValueIsUnusable(const ConfigKey& key);
    template <class Number>
    Number readNumber(const ConfigKey& key, const std::string& text, Number current);
    int limited(const ConfigKey& key, int value, int current);
    void warnOnRead(const ConfigKey& key, const std::string& problem, const std::string& value,
                    const std::string& used);
    void migrateAlwaysTunnelSignalling();
    void migrateStunServerAddressPort();
    bool flagFromModel(const char* name) const;

    // Whether a line of the file holds the text and reads it back as given; logged when not.
    bool storable(const ConfigKey& key, const std::string& value) const;
    // Writes the value into the INI model (not the file); false, and logged, for a text that a
    // line of the file cannot hold.
    template <class Value>
    bool store(const ConfigKey& key, const Value& value);
    // Stores the value and sets the member, saving at once where the key says so. A value the
    // file cannot hold changes nothing; an empty text sets the key's default.
    template <class Value>
    bool keep(Value& member, const Value& value);
    // keep() for a value within the key's range; a refused one changes nothing and is logged.
    template <class Value>
    bool keepInRange(Value& member, int value);
    // keep() for a text of a key with a form of its own, which the setter refuses as reading the
    // file does; a refused one changes nothing and is logged as the key logs it.
    bool keepChecked(std::string& member, const std::string& value);
    // For keys held only in the model.
    template <class Value>
    bool keepInModel(const char* name, const Value& value);
    bool saveAtOnce(const ConfigKey& key);

    void printVersionAndSystem() const;
    void printSection(const char* section) const;
    void printKey(const ConfigKey& key) const;
    std::string valueText(const ConfigKey& key) const;

    static Config* self;

    std::unique_ptr<IniFile> iniFile;
    ConfigWriter writer;
    std::unique_ptr<std::string> workingDirectory; // absent until initializeConfig
    ListenerList<ConfigListener> listeners;
    bool noConfigFile;
    std::vector<std::string> keptWarnings;

    // One member per key; their defaults are in the key table.
    // Client
    bool clientLocked{};
    std::string productName;
    // Logger
    std::string logMethod;
    std::string logDir;
    bool printToScreen{};
    int maxLogFileSize{};
    int maxNumLogFiles{};
    std::string logLevel;
    std::string logGroupsInclude;
    std::string logGroupsExclude;
    bool syncLogging{};
    int logQueueSize{};
    // Net
    int tcpMediaPort{};
    int tcpSendBufferSize{};
    int tcpPortRangeStart{};
    int tcpPortRangeSize{};
    int udpPortRangeStart{};
    int udpPortRangeSize{};
    uint32_t localAddressInt = 0; // from localAddress
    std::string localAddress;
    // Sip
    unsigned localSipPort{};
    std::string proxyServerSipAddress;
    std::string localMediaAddress;
    bool onlyAcceptSipFromLocalHost{};
    bool alwaysTunnelMedia{};
    std::string signalingMode;
    unsigned maxUdpPacketSize{};
    bool registerWithPath{};
    int maxUsers{};
    bool iceEnabled{};
    bool iceReInviteEnabled{};
    int keepAliveIntervalForSip{};
    // H323
    bool h323Enabled{};
    unsigned localH323Port{};
    unsigned localH245Port{};
    unsigned localRasPort{};
    bool isH323Zrqb{};
    unsigned h323RegTtl{};
    unsigned nofRasServers{};
    unsigned rasServerAppId{};
    std::string h46018Servers;
    unsigned localH46019RtpPort{};
    std::map<std::string, std::string> h323Routes;
    // Stun
    std::string stunServers;
    bool stunMediaEnabled{};
    uint16_t connectivityCheckInterval{};
    uint16_t refreshBindingInterval{};
    bool forceRtpMarkerBit{};
    bool oldStunMode{};
    std::string oldStunUserName;
    std::string pinholeUserName;
    std::string pinholePassword;
    // Turn
    std::string turnServers;
    bool turnMediaEnabled{};
    std::string turnUser;
    std::string turnRealm;
    std::string turnHashedPassword;
    // Tunnel
    std::string userId;
    std::string userPassword;
    std::string userPasswordHash;
    std::string proxyServerAddresses;
    std::string proxyServerPorts;
    std::string httpProxyAddress;
    std::string httpProxyCredentials;
    std::string proxyAutoConfigUrl;
    bool autoDetect{};
    bool disableTunnelRedirect{};
    int keepAliveInterval{};
    int reconnectInterval{};
    int audioBitRate{};
    int videoBitRate{};
    bool tcpNoDelay{};
    bool enableLanCheck{};
    double multiMeasureInterval{};
    int multiConnections{};
    double multiSensitivity{};
    bool enableMultiImmediately{};
    bool enableSslEncryption{};
    std::string trustedRootFile;
    std::string serviceRealm;
    std::string pseudoHostName;
    // Cli
    unsigned cliPort{};
    std::string cliAddress;
    // Event
    std::string eventModes;
    std::string eventCommand;
    // Test
    bool testTunnel{};
    int testFunction{};
    int testNoOfConns{};
    int testConnInterval{};
    bool testConnForever{};
    std::string testLocalUser;
    std::string testRemoteUser;
    std::string pacTest;

    int applicationSharingPort = 0;
};
