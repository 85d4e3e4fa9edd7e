#pragma once

#include "sdk/base/ListenerList.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class ConfigListener;
class IniFile;
struct ConfigRange;
class LogHandler;

// Who sets the multi-connection values of the media tunnels.
enum MultiConfigMode {
    MULTI_CONFIG_SERVER = 0, // the control tunnel takes the values the tunnel server sends
    MULTI_CONFIG_CLIENT = 1, // the configured values stay
};

// The engine's settings, loaded from "vdclient.cfg" in the configuration directory and kept
// in an INI model that is written back when settings change. The file holds the password
// hash and the proxy credentials, so it is kept readable by its owner only.
//
// No lock: it is built and read on the application's thread during initialisation and used
// only on the engine thread afterwards.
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

    bool initializeConfig(const std::string& configDir);
    bool openConfigFile(const std::string& configDir);
    // Loads every key; false only when Net/localAddress is set but not an address.
    bool readConfigFile();
    // Saves the INI model atomically; false (and logged) when the file could not be written.
    bool writeConfigFile();
    void printConfig();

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
    bool setClientLocked(bool locked);
    std::string getProductName() const { return productName; }

    // Logger
    std::string getLogMethod() const { return logMethod; }
    std::string getLogDirectory() const { return logDir; }
    bool getPrintToScreen() const { return printToScreen; }
    int getMaxLogFileSize() const { return maxLogFileSize; }
    bool setMaxLogFileSize(int kiB);
    int getMaxNumLogFiles() const { return maxNumLogFiles; }
    bool setMaxNumLogFiles(int files);
    std::string getLogLevel() const { return logLevel; }
    bool setLogLevel(const std::string& level);
    std::string getLogGroupsInclude() const { return logGroupsInclude; }
    bool setLogGroupsInclude(const std::string& groups);
    std::string getLogGroupsExclude() const { return logGroupsExclude; }
    bool setLogGroupsExclude(const std::string& groups);
    bool isSyncLogging() const { return syncLogging; }
    bool setSyncLogging(bool sync);
    int getLogQueueSize() const { return logQueueSize; }
    bool setLogQueueSize(int bytes);

    // Net
    std::string getLocalAddress() const { return localAddress; }
    uint32_t getLocalAddressAsInt() const { return localAddressInt; }
    bool setLocalAddr(const std::string& address);
    bool parseLocalAddr(const std::string& address);
    int getTcpSendBufferSize() const { return tcpSendBufferSize; }
    bool setTcpSendBufferSize(int bytes);
    int getTcpPortRangeStart() const { return tcpPortRangeStart; }
    bool setTcpPortRangeStart(int port);
    int getTcpPortRangeSize() const { return tcpPortRangeSize; }
    bool setTcpPortRangeSize(int size);
    int getUdpPortRangeStart() const { return udpPortRangeStart; }
    bool setUdpPortRangeStart(int port);
    int getUdpPortRangeSize() const { return udpPortRangeSize; }
    bool setUdpPortRangeSize(int size);

    // Sip
    unsigned getLocalSipPort() const { return localSipPort; }
    bool setLocalSipPort(int port);
    // The configured SIP address of the service, else the first tunnel server.
    std::string getProxyServersSipAddress() const;
    bool setProxyServersSipAddress(const std::string& address);
    std::string getLocalMediaAddress() const { return localMediaAddress; }
    bool setLocalMediaAddress(const std::string& address);
    bool getOnlyAcceptSipFromLocalHost() const { return onlyAcceptSipFromLocalHost; }
    bool setOnlyAcceptSipFromLocalHost(bool on);
    bool getAlwaysTunnelMedia() const { return alwaysTunnelMedia; }
    bool setAlwaysTunnelMedia(bool on);
    std::string getSignalingMode() const { return signalingMode; }
    bool setSignalingMode(const std::string& mode);
    bool getAlwaysTunnelSignalling() const { return signalingMode == "tunneled"; }
    unsigned getMaxUdpPacketSize() const { return maxUdpPacketSize; }
    bool setMaxUdpPacketSize(unsigned size);
    bool getRegisterWithPath() const { return registerWithPath; }
    bool setRegisterWithPath(bool on);
    int getMaxUsers() const { return maxUsers; }
    bool getIceEnabled() const { return iceEnabled; }
    bool setIceEnabled(bool on);
    bool getIceReInviteEnabled() const { return iceReInviteEnabled; }
    bool setIceReInviteEnabled(bool on);
    int getKeepAliveIntervalForSip() const { return keepAliveIntervalForSip; }
    bool setKeepAliveIntervalForSip(int interval);

    // H323
    bool getH323Enabled() const { return h323Enabled; }
    unsigned getLocalH323Port() const { return localH323Port; }
    bool setLocalH323Port(int port);
    unsigned getLocalH245Port() const { return localH245Port; }
    bool setLocalH245Port(int port);
    unsigned getLocalRasPort() const { return localRasPort; }
    bool setLocalRasPort(int port);
    unsigned getLocalH46019RtpPort() const { return localH46019RtpPort; }
    bool setLocalH46019RtpPort(int port);
    bool getIsH323Zrqb() const { return isH323Zrqb; }
    bool setIsH323Zrqb(bool on);
    unsigned getH323RegTtl() const { return h323RegTtl; }
    bool setH323RegTtl(unsigned ttl);
    unsigned getNofRasServers() const { return nofRasServers; }
    bool setNofRasServers(unsigned count);
    unsigned getRasServerAppId() const { return rasServerAppId; }
    bool setRasServerAppId(unsigned id);
    std::string getH46018Servers() const { return h46018Servers; }
    bool setH46018Servers(const std::string& servers);
    // The address of the alias's route, with ":1720" added when it names no port.
    bool getH323StaticRoute(const std::string& alias, std::string& out) const;
    void parseH323Routes(const std::string& routes);

    // Stun
    std::string getStunServers() const { return stunServers; }
    bool setStunServers(const std::string& servers);
    bool enableStunMedia() const { return stunMediaEnabled; }
    bool enableStunMedia(bool on);
    uint16_t getStunConnectivityCheckInterval() const { return connectivityCheckInterval; }
    // Keeps the low 16 bits.
    bool setStunConnectivityCheckInterval(unsigned seconds);
    uint16_t getRefreshBindingInterval() const { return refreshBindingInterval; }
    // Keeps the low 16 bits.
    bool setRefreshBindingInterval(unsigned seconds);
    bool getForceRtpMarkerBit() const { return forceRtpMarkerBit; }
    bool useOldStunMode() const { return oldStunMode; }
    bool setUseOldStunMode(bool on);

    // Turn
    std::string getTurnServers() const { return turnServers; }
    bool setTurnServers(const std::string& servers);
    bool enableTurnMedia() const { return turnMediaEnabled; }
    bool enableTurnMedia(bool on);
    // The TURN credentials fall back to the tunnel account and the service realm.
    std::string getTurnUser() const;
    std::string getTurnRealm() const;
    std::string getTurnHashedPassword() const;
    // Memory only; nothing reaches the file.
    bool setTurnCredentials();
    bool setTurnCredentials(const std::string& user, const std::string& realm, const std::string& hash);

    // Tunnel: every setter saves the file at once.
    std::string getUserId() const { return userId; }
    bool setUserId(const std::string& id);
    std::string getUserPassword() const { return userPassword; }
    bool setUserPassword(const std::string& password);
    std::string getUserPasswordHash() const { return userPasswordHash; }
    bool setUserPasswordHash(const std::string& hash);
    std::string getProxyServerAddresses() const { return proxyServerAddresses; }
    bool setProxyServerAddresses(const std::string& addresses);
    std::string getProxyServerPorts() const { return proxyServerPorts; }
    bool setProxyServerPorts(const std::string& ports);
    std::string getHttpProxyAddress() const { return httpProxyAddress; }
    bool setHttpProxyAddress(const std::string& address);
    std::string getHttpProxyCredentials() const { return httpProxyCredentials; }
    bool setHttpProxyCredentials(const std::string& credentials);
    std::string getProxyAutoConfigUrl() const { return proxyAutoConfigUrl; }
    bool setProxyAutoConfigUrl(const std::string& url);
    bool getAutoDetect() const { return autoDetect; }
    bool setAutoDetect(bool on);
    bool getDisableTunnelRedirect() const { return disableTunnelRedirect; }
    int getKeepAliveInterval() const { return keepAliveInterval; }
    bool setKeepAliveInterval(int interval);
    int getReconnectInterval() const { return reconnectInterval; }
    bool setReconnectInterval(int interval);
    int getAudioBitRate() const { return audioBitRate; }
    bool setAudioBitRate(int rate);
    int getVideoBitRate() const { return videoBitRate; }
    bool setVideoBitRate(int rate);
    bool getTcpNoDelay() const { return tcpNoDelay; }
    MultiConfigMode getMultiConfigMode() const;
    bool setMultiConfigMode(MultiConfigMode mode);
    bool getEnableMultiOnAudio() const;
    bool setEnableMultiOnAudio(bool on);
    bool getEnableMultiOnVideo() const;
    bool setEnableMultiOnVideo(bool on);
    double getMultiMeasureInterval() const { return multiMeasureInterval; }
    bool setMultiMeasureInterval(double seconds);
    int getMultiConnections() const { return multiConnections; }
    bool setMultiConnections(int connections);
    double getMultiSensitivity() const { return multiSensitivity; }
    bool setMultiSensitivity(double sensitivity);
    bool getEnableMultiImmediately() const { return enableMultiImmediately; }
    bool getEnableSslEncryption() const { return enableSslEncryption; }
    // PEM file of the roots that TLS peers are checked against; empty: the system's roots.
    std::string getTrustedRootFile() const { return trustedRootFile; }
    // The realm of the service account, used for password hashes and the TURN fall-back.
    std::string getServiceRealm() const { return serviceRealm; }

    // Cli
    unsigned getCliPort() const { return cliPort; }
    bool setCliPort(int port);
    std::string getCliAddress() const { return cliAddress; }
    bool setCliAddress(const std::string& address);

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

private:
    void readClient();
    void readLogger();
    bool readNet();
    void readSip();
    void readH323();
    void readStun();
    void readTurn();
    void readTunnel();
    void readCli();
    void readEvent();
    void readTest();
    void migrateAlwaysTunnelSignalling();
    void migrateStunServerAddressPort();

    std::string readString(const char* section, const char* key, const std::string& current);
    int readInt(const char* section, const char* key, int current);
    int readRangedInt(const char* section, const char* key, int current, const ConfigRange& range);
    bool readBool(const char* section, const char* key, bool current);
    double readDouble(const char* section, const char* key, double current);

    bool checkRange(const char* method, int value, const ConfigRange& range) const;
    // Writes the value into the INI model (not the file).
    template <class Value>
    void store(const char* section, const char* key, const Value& value);
    // Sets the member and stores the value; answers true.
    template <class Value>
    bool keep(Value& member, const char* section, const char* key, const Value& value);
    // keep() for a value that checkRange accepts; a refused one leaves both and is logged.
    template <class Value>
    bool keepInRange(const char* method, Value& member, const char* section, const char* key, int value,
                     const ConfigRange& range);
    bool saveTunnelSetting();
    void logError(const char* method, const std::string& text) const;

    void printVersionAndSystem() const;
    void printNetAndLogger() const;
    void printClientAndSip() const;
    void printH323() const;
    void printStunAndTurn() const;
    void printTunnel() const;
    void printCliEventAndTest() const;

    static Config* self;

    std::unique_ptr<IniFile> iniFile;
    std::unique_ptr<std::string> workingDirectory; // absent until initializeConfig
    ListenerList<ConfigListener> listeners;
    bool noConfigFile;

    // Client
    bool clientLocked = false;
    std::string productName = "Tessaron Client";
    // Logger
    std::string logMethod = "file";
    std::string logDir;
    bool printToScreen = false;
    int maxLogFileSize = 5000;
    int maxNumLogFiles = 10;
    std::string logLevel = "MAIN";
    std::string logGroupsInclude;
    std::string logGroupsExclude = "TCP,UDP,TIMER,ALIVE,UTIL,MEDIA";
    bool syncLogging = false;
    int logQueueSize = 32000;
    // Net
    int tcpMediaPort = 32766;
    int tcpSendBufferSize = 5000;
    int tcpPortRangeStart = 34100;
    int tcpPortRangeSize = 800;
    int udpPortRangeStart = 44100;
    int udpPortRangeSize = 800;
    uint32_t localAddressInt = 0;
    std::string localAddress;
    // Sip
    unsigned localSipPort = 5061;
    std::string proxyServerSipAddress;
    std::string localMediaAddress;
    bool onlyAcceptSipFromLocalHost = false;
    bool alwaysTunnelMedia = false;
    std::string signalingMode = "auto";
    unsigned maxUdpPacketSize = 1300;
    bool registerWithPath = true;
    int maxUsers = 3;
    bool iceEnabled = false;
    bool iceReInviteEnabled = true;
    int keepAliveIntervalForSip = 10;
    // H323
    bool h323Enabled = false;
    unsigned localH323Port = 1720;
    unsigned localH245Port = 1721;
    unsigned localRasPort = 1719;
    bool isH323Zrqb = false;
    unsigned h323RegTtl = 300;
    unsigned nofRasServers = 1;
    unsigned rasServerAppId = 0;
    std::string h46018Servers;
    unsigned localH46019RtpPort = 6678;
    std::map<std::string, std::string> h323Routes;
    // Stun
    std::string stunServers;
    bool stunMediaEnabled = false;
    uint16_t connectivityCheckInterval = 1800;
    uint16_t refreshBindingInterval = 15;
    bool forceRtpMarkerBit = true;
    bool oldStunMode = false;
    // Turn
    std::string turnServers;
    bool turnMediaEnabled = false;
    std::string turnUser;
    std::string turnRealm;
    std::string turnHashedPassword;
    // Tunnel
    std::string userId;
    std::string userPassword;
    std::string userPasswordHash;
    std::string proxyServerAddresses;
    std::string proxyServerPorts = "444:false,443:true";
    std::string httpProxyAddress = ":0";
    std::string httpProxyCredentials;
    std::string proxyAutoConfigUrl;
    bool autoDetect = false;
    bool disableTunnelRedirect = false;
    int keepAliveInterval = 30000;
    int reconnectInterval = 4000;
    int audioBitRate = 64;
    int videoBitRate = 256;
    bool tcpNoDelay = false;
    bool enableLanCheck = true;
    double multiMeasureInterval = 3.0;
    int multiConnections = 3;
    double multiSensitivity = 3.1;
    bool enableMultiImmediately = false;
    bool enableSslEncryption = false;
    std::string trustedRootFile;
    std::string serviceRealm = "tessaron.com";
    // Cli
    unsigned cliPort = 22445;
    std::string cliAddress = "127.0.0.1";
    // Event
    std::string eventModes;
    std::string eventCommand;
    // Test
    bool testTunnel = false;
    int testFunction = 0;
    int testNoOfConns = 0;
    int testConnInterval = 1000;
    bool testConnForever = false;
    std::string testLocalUser;
    std::string testRemoteUser;
    std::string pacTest;

    int applicationSharingPort = 0;
};
