/*
 * Holds the client's settings as members, fills them from an INI file at start and writes changes
 * back through an in-memory INI model. initializeConfig opens the file and then reads it section
 * by section, turning old keys into current ones on the way. A setter checks its value where a
 * range is defined, then updates member and model together; outside the Tunnel section the file
 * changes only when writeConfigFile runs or the destructor finds unsaved changes. Two groups
 * differ: TURN credentials set at run time stay in members, and the multi-connection switches stay
 * in the model. Setters do not tell the listeners, so the caller follows up with notifyListeners.
 */
#include "sdk/base/Config.h"

#include "net/NetUtil.h"
#include "sdk/base/ConfigListener.h"
#include "sdk/base/LanUtil.h"
#include "util/IniFile.h"
#include "util/NumberFormat.h"
#include "util/StringListUtil.h"
#include "util/StringUtil.h"
#include "util/SystemInfo.h"
#include "util/TraceFunctor.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <type_traits>
#include <vector>

const char* const Config::CLASSNAME = "Config";
// Both openConfigFile and getLogDirStatic append this name to the directory, so the two look at
// the same file.
const char* const Config::CONFIG_FILENAME = "vdclient.cfg";
const char* const Config::VERSION = "3.0.0-0078";
// No reader here fills this from the file; printConfig only shows its current value.
int Config::mediaDebug = 0;
// The constructor sets this and the destructor clears it; it does not own the object.
Config* Config::self = nullptr;

// What a setter accepts, and what reading the file does with a value outside it: sizes and
// counts are clamped to the nearest bound, ports fall back to the current (default) value.
struct ConfigRange {
    // Both bounds are inclusive: 65535 passes a check against ANY_PORT and 65536 does not.
    int min;
    int max;
    // A prefix only; checkRange and readRangedInt append the rejected number to it.
    const char* message;
    // Matters only when the file is read. A setter refuses a value outside the range whatever this
    // says.
    bool clamp;
};

namespace {

using Range = ConfigRange;

// Used for the SIP and H.323 ports, where 0 is an accepted value.
const Range ANY_PORT{0, 65535, "Illegal port number: ", false};
// Differs from ANY_PORT in refusing 0: setCliPort(0) answers false, and a cliPort of 0 in the file
// leaves the current port in use.
const Range CLI_PORT{1, 65535, "Illegal port number: ", false};
const Range LOG_QUEUE_SIZE{2000, 1000000, "Illegal size [2000-1000000] bytes: ", true};
const Range LOG_FILE_COUNT{1, 1000, "Illegal number of files [1-1000]: ", true};
const Range LOG_FILE_SIZE{100, 100000, "Illegal size [100-100000] KBs: ", true};
const Range SEND_BUFFER_SIZE{3000, 64000, "Illegal size: ", true};
const Range PORT_RANGE_START{1, 65535, "Illegal port: ", false};
// A range's size is clamped while its start falls back: in the file a size of 70000 becomes 65535,
// but a start of 70000 is dropped for the current start.
const Range PORT_RANGE_SIZE{1, 65535, "Illegal size: ", true};

const char* const RULE = "==============================================";
// A fixed text, so the length of a secret does not show in the log either.
const char* const SECRET = "*****";

// The section names below are part of the file format. Renaming one would make the readers miss
// the values that existing files hold under the old name.
const char* const CLIENT = "Client";
const char* const LOGGER = "Logger";
const char* const NET = "Net";
const char* const SIP = "Sip";
const char* const H323 = "H323";
const char* const STUN = "Stun";
const char* const TURN = "Turn";
const char* const TUNNEL = "Tunnel";
const char* const CLI = "Cli";
const char* const EVENT = "Event";
const char* const TEST = "Test";

// The comparison is exact, so "debug" is not a known level and setLogLevel refuses it.
bool isKnownLogLevel(const std::string& level)
{
    return level == "SEVERE" || level == "WARNING" || level == "MAIN" || level == "INFO" || level == "DEBUG";
}

std::string boolText(bool value)
{
    return value ? "true" : "false";
}

// Logs bare text without the class and method name that logError adds, which keeps the dump
// readable as one block.
void line(const std::string& text)
{
    TraceFunctor<TraceWrapper>::log(text);
}

void rule(const char* title)
{
    line("");
    line(RULE);
    line(title);
}

// getMultiConfigMode returns only the server or the client mode, so the dump does not reach the
// last case; it covers a mode added to the enum later.
std::string multiConfigModeName(int mode)
{
    switch (mode) {
    case MULTI_CONFIG_SERVER:
        return "server";
    case MULTI_CONFIG_CLIENT:
        return "client";
    default:
        return "unknown";
    }
}

// One dotted field as atoi reads it; only 0 to 255 make an address byte.
bool parseAddressField(const std::string& field, uint32_t& out)
{
    const long value = std::atol(field.c_str());
    if (value < 0 || value > 255) {
        return false;
    }
    // Written only on success, so a caller must not use the result after false.
    out = static_cast<uint32_t>(value);
    return true;
}

} // namespace

// Hands out the registered object and never creates one: it is null before the first Config is
// built and after the registered one is destroyed.
Config* Config::instance()
{
    return self;
}

Config::Config(bool noConfigFile) : iniFile(std::make_unique<IniFile>()), noConfigFile(noConfigFile)
{
    // The model has its own flag for running without a file and must be told before anything is
    // read or saved through it.
    iniFile->noFile = noConfigFile;
    if (self != nullptr) {
        TraceFunctor<TraceWrapper>::log(CLASSNAME, "ctor", "ERROR: trying to create a second Config");
    }
    // Runs even after the error above, so the newest Config is the one instance() answers from
    // then on.
    self = this;
}

Config::~Config()
{
    workingDirectory.reset();
    // Write pending changes here rather than in the model's destructor, so that a failed save
    // is logged.
    if (iniFile && iniFile->isDirty() && !noConfigFile) {
        // Has to come before the model is released below, because writeConfigFile gives up when
        // there is no model. Without a config file the pending changes are dropped.
        writeConfigFile();
    }
    iniFile.reset();
    // A second Config may have taken over the pointer; destroying the first one must then leave it
    // alone.
    if (self == this) {
        self = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// The file

bool Config::initializeConfig(const std::string& configDir)
{
    // Without a config file nothing is opened and workingDirectory stays null, but the sections
    // are still read below, from the model as it stands.
    if (!noConfigFile) {
        // "conf" becomes "conf/", while an empty directory stays empty, so that file names
        // appended to it are relative to the current directory instead of starting at the root.
        workingDirectory = std::make_unique<std::string>(configDir.empty() ? "" : configDir + "/");
        if (!openConfigFile(configDir)) {
            return false;
        }
    }
    return readConfigFile();
}

bool Config::openConfigFile(const std::string& configDir)
{
    std::string path = configDir.empty() ? "" : configDir + "/";
    path += CONFIG_FILENAME;
    if (!iniFile->open(path, true)) {
        TraceFunctor<TraceWrapper>::log(CLASSNAME, "openConfigFile", "Could not open file, " + path);
        return false;
    }
    return true;
}

// Reads the sections into the members. Only readNet can fail, on a localAddress that does not
// parse; the Client and Logger settings are already in place by then, and the sections after Net
// keep the values they had.
bool Config::readConfigFile()
{
    readClient();
    readLogger();
    if (!readNet()) {
        return false;
    }
    readSip();
    readH323();
    readStun();
    readTurn();
    readTunnel();
    readCli();
    readEvent();
    readTest();
    return true;
}

bool Config::writeConfigFile()
{
    if (!iniFile) {
        logError("writeConfigFile", "ERROR: Ini file not opened");
        return false;
    }
    // The file holds the password hash and the proxy credentials: owner only, also when an
    // older file was created with a wider mode. The save keeps the mode of the file it replaces.
    if (!noConfigFile && !iniFile->getFileName().empty()) {
        chmod(iniFile->getFileName().c_str(), S_IRUSR | S_IWUSR);
    }
    if (!iniFile->save()) {
        logError("writeConfigFile", "ERROR: Could not save configuration to '" + iniFile->getFileName() + "'");
        return false;
    }
    return true;
}

// Scans the file as plain text instead of using the model, so it needs no Config object and can be
// called before one exists. Section headers are not looked at: the first suitable logDir line
// anywhere in the file wins. A file that cannot be opened gives an empty result, as the loop then
// never starts.
std::string Config::getLogDirStatic(const std::string& configDir)
{
    std::string path = configDir.empty() ? "" : configDir + "/";
    path += CONFIG_FILENAME;
    std::ifstream in(path);
    char buffer[512];
    while (in.good()) {
        in.getline(buffer, sizeof buffer);
        std::string text(buffer);
        if (!text.empty() && text.back() == '\r') {
            text.pop_back(); // a file with CR LF line ends
        }
        if (text.empty() || text[0] == ';' || !StringUtil::startsWith(text, "logDir", false)) {
            continue;
        }
        std::vector<std::string> pieces = StringListUtil::split(text, "=", false);
        // A line that does not split into exactly a key and a value is passed over and the scan
        // goes on.
        if (pieces.size() == 2) {
            return pieces[1];
        }
    }
    return "";
}

bool Config::isLoggingToSyslog() const
{
    // Two spellings are enough: readLogger turns the file's text into upper case, so "Syslog"
    // arrives here as "SYSLOG". The lower-case one covers a value that has not been through
    // readLogger.
    return logMethod == "syslog" || logMethod == "SYSLOG";
}

// ---------------------------------------------------------------------------------------------
// Reading, section by section in file order

std::string Config::readString(const char* section, const char* key, const std::string& current)
{
    // IniFile takes the key before the section. This wrapper and its siblings turn the order round
    // so that the readers below name the section first, and pass the member's present value as the
    // fallback.
    return iniFile->getString(key, section, current);
}

int Config::readInt(const char* section, const char* key, int current)
{
    return iniFile->getInt(key, section, current);
}

int Config::readRangedInt(const char* section, const char* key, int current, const ConfigRange& range)
{
    // Brings a number from the file into its range instead of failing the whole read. For example,
    // a maxLogFileSize of 50 is clamped to 100, while a localSipPort of 70000 is ignored and the
    // current port stays.
    const int value = readInt(section, key, current);
    if (value >= range.min && value <= range.max) {
        return value;
    }
    const int used = range.clamp ? std::clamp(value, range.min, range.max) : current;
    // Only the value in memory is corrected. The model keeps the number from the file, so the
    // warning comes back at each start until the setting is changed.
    logError("readConfigFile", std::string("WARNING: ") + section + "/" + key + ": " + range.message + n2s(value) +
                                   ", using " + n2s(used));
    return used;
}

bool Config::readBool(const char* section, const char* key, bool current)
{
    return iniFile->getBool(key, section, current);
}

double Config::readDouble(const char* section, const char* key, double current)
{
    return iniFile->getDouble(key, section, current);
}

void Config::readClient()
{
    clientLocked = readBool(CLIENT, "locked", clientLocked);
    // The member is overwritten only when the key is present; otherwise the product name it
    // already has stays.
    if (iniFile->hasKey("productName", CLIENT)) {
        productName = iniFile->getValue("productName", CLIENT);
    }
}

void Config::readLogger()
{
    logMethod = readString(LOGGER, "logMethod", logMethod);
    logDir = readString(LOGGER, "logDir", logDir);
    printToScreen = readBool(LOGGER, "printToScreen", printToScreen);
    maxLogFileSize = readRangedInt(LOGGER, "maxLogFileSize", maxLogFileSize, LOG_FILE_SIZE);
    maxNumLogFiles = readRangedInt(LOGGER, "maxNumLogFiles", maxNumLogFiles, LOG_FILE_COUNT);
    logLevel = readString(LOGGER, "logLevel", logLevel);
    logGroupsInclude = readString(LOGGER, "logGroupsInclude", logGroupsInclude);
    logGroupsExclude = readString(LOGGER, "logGroupsExclude", logGroupsExclude);
    syncLogging = readBool(LOGGER, "syncLogging", syncLogging);
    logQueueSize = readRangedInt(LOGGER, "logQueueSize", logQueueSize, LOG_QUEUE_SIZE);
    // Changes the member alone, not the model, so a save does not rewrite the spelling in the
    // file. isLoggingToSyslog relies on this step for mixed-case values.
    logMethod = StringUtil::toUpperCase(logMethod);
}

bool Config::readNet()
{
    localAddress = readString(NET, "localAddress", localAddress);
    // An empty address is legal and means that none is configured. It has to be tested first
    // because parseLocalAddr rejects empty text. For a real address the call also fills
    // localAddressInt and NetUtil's copy.
    if (!localAddress.empty() && !parseLocalAddr(localAddress)) {
        return false;
    }
    tcpMediaPort = readInt(NET, "tcpMediaPort", tcpMediaPort);
    tcpSendBufferSize = readRangedInt(NET, "tcpSendBufferSize", tcpSendBufferSize, SEND_BUFFER_SIZE);
    tcpPortRangeStart = readRangedInt(NET, "tcpPortRangeStart", tcpPortRangeStart, PORT_RANGE_START);
    tcpPortRangeSize = readRangedInt(NET, "tcpPortRangeSize", tcpPortRangeSize, PORT_RANGE_SIZE);
    udpPortRangeStart = readRangedInt(NET, "udpPortRangeStart", udpPortRangeStart, PORT_RANGE_START);
    udpPortRangeSize = readRangedInt(NET, "udpPortRangeSize", udpPortRangeSize, PORT_RANGE_SIZE);
    return true;
}

void Config::readSip()
{
    localSipPort = readRangedInt(SIP, "localSipPort", static_cast<int>(localSipPort), ANY_PORT);
    proxyServerSipAddress = readString(SIP, "proxyServerSipAddress", proxyServerSipAddress);
    onlyAcceptSipFromLocalHost = readBool(SIP, "onlyAcceptSipFromLocalHost", onlyAcceptSipFromLocalHost);
    alwaysTunnelMedia = readBool(SIP, "alwaysTunnelMedia", alwaysTunnelMedia);
    // Must come before signalingMode is read: it puts the translated value into the model, where
    // the next line finds it.
    migrateAlwaysTunnelSignalling();
    signalingMode = readString(SIP, "signalingMode", signalingMode);
    maxUdpPacketSize = static_cast<unsigned>(readInt(SIP, "maxUdpPacketSize", static_cast<int>(maxUdpPacketSize)));
    registerWithPath = readBool(SIP, "registerWithPath", registerWithPath);
    maxUsers = readInt(SIP, "maxUsers", maxUsers);
    localMediaAddress = readString(SIP, "localMediaAddress", localMediaAddress);
    iceEnabled = readBool(SIP, "iceEnabled", iceEnabled);
    iceReInviteEnabled = readBool(SIP, "iceReInviteEnabled", iceReInviteEnabled);
    keepAliveIntervalForSip = readInt(SIP, "keepAliveIntervalForSip", keepAliveIntervalForSip);
}

void Config::readH323()
{
    h323Enabled = readBool(H323, "enabled", h323Enabled);
    localH323Port = readRangedInt(H323, "localH323Port", static_cast<int>(localH323Port), ANY_PORT);
    localH245Port = readRangedInt(H323, "localH245Port", static_cast<int>(localH245Port), ANY_PORT);
    localH46019RtpPort = readRangedInt(H323, "localH46019RtpPort", static_cast<int>(localH46019RtpPort), ANY_PORT);
    localRasPort = readRangedInt(H323, "localRasPort", static_cast<int>(localRasPort), ANY_PORT);
    isH323Zrqb = readBool(H323, "isH323Zrqb", isH323Zrqb);
    h323RegTtl = static_cast<unsigned>(readInt(H323, "h323RegTtl", static_cast<int>(h323RegTtl)));
    nofRasServers = static_cast<unsigned>(readInt(H323, "nofRasServers", static_cast<int>(nofRasServers)));
    rasServerAppId = static_cast<unsigned>(readInt(H323, "rasServerAppId", static_cast<int>(rasServerAppId)));
    h46018Servers = readString(H323, "h46018Servers", h46018Servers);
    // The text itself is not kept in a member, only the parsed routes. Without the key the text is
    // empty and adds no route.
    parseH323Routes(readString(H323, "h323StaticRoutes", ""));
}

void Config::readStun()
{
    // Must come before the stunServers read below, which would otherwise return the list from the
    // current key rather than the migrated one.
    migrateStunServerAddressPort();
    stunServers = readString(STUN, "stunServers", stunServers);
    stunMediaEnabled = readBool(STUN, "enableStunMedia", stunMediaEnabled);
    connectivityCheckInterval =
        static_cast<uint16_t>(readInt(STUN, "connectivityCheckInterval", connectivityCheckInterval));
    refreshBindingInterval = static_cast<uint16_t>(readInt(STUN, "refreshBindingInterval", refreshBindingInterval));
    forceRtpMarkerBit = readBool(STUN, "forceRtpMarkerBit", forceRtpMarkerBit);
    oldStunMode = readBool(STUN, "oldStunMode", oldStunMode);
}

void Config::readTurn()
{
    turnServers = readString(TURN, "turnServers", turnServers);
    turnMediaEnabled = readBool(TURN, "enableTurnMedia", turnMediaEnabled);
    // The file has no key of its own for the realm.
    turnUser = readString(TURN, "turnUser", turnUser);
    turnRealm = readString(TURN, "turnUser", turnRealm);
    turnHashedPassword = readString(TURN, "turnHashedPassword", turnHashedPassword);
}

void Config::readTunnel()
{
    userId = readString(TUNNEL, "userId", userId);
    userPassword = readString(TUNNEL, "userPassword", userPassword);
    userPasswordHash = readString(TUNNEL, "userPasswordHash", userPasswordHash);
    proxyServerAddresses = readString(TUNNEL, "proxyServerAddresses", proxyServerAddresses);
    proxyServerPorts = readString(TUNNEL, "proxyServerPorts", proxyServerPorts);
    httpProxyAddress = readString(TUNNEL, "httpProxyAddress", httpProxyAddress);
    httpProxyCredentials = readString(TUNNEL, "httpProxyCredentials", httpProxyCredentials);
    proxyAutoConfigUrl = readString(TUNNEL, "proxyAutoConfigUrl", proxyAutoConfigUrl);
    autoDetect = readBool(TUNNEL, "autoDetect", autoDetect);
    keepAliveInterval = readInt(TUNNEL, "keepAliveInterval", keepAliveInterval);
    reconnectInterval = readInt(TUNNEL, "reconnectInterval", reconnectInterval);
    disableTunnelRedirect = readBool(TUNNEL, "disableTunnelRedirect", disableTunnelRedirect);
    audioBitRate = readInt(TUNNEL, "audioBitRate", audioBitRate);
    videoBitRate = readInt(TUNNEL, "videoBitRate", videoBitRate);
    tcpNoDelay = readBool(TUNNEL, "tcpNoDelay", tcpNoDelay);
    enableLanCheck = readBool(TUNNEL, "enableLanCheck", enableLanCheck);
    // LanUtil is handed the value here, once per read. Assigning the member later would not pass
    // it on.
    LanUtil::enableLanCheck(enableLanCheck);
    multiMeasureInterval = readDouble(TUNNEL, "multiMeasureInterval", multiMeasureInterval);
    multiConnections = readInt(TUNNEL, "multiConnections", multiConnections);
    multiSensitivity = readDouble(TUNNEL, "multiSensitivity", multiSensitivity);
    enableMultiImmediately = readBool(TUNNEL, "enableMultiImmediately", enableMultiImmediately);
    enableSslEncryption = readBool(TUNNEL, "enableSslEncryption", enableSslEncryption);
    trustedRootFile = readString(TUNNEL, "trustedRootFile", trustedRootFile);
    serviceRealm = readString(TUNNEL, "serviceRealm", serviceRealm);
}

void Config::readCli()
{
    cliAddress = readString(CLI, "cliAddress", cliAddress);
    // The range starts at 1, so the command-line interface cannot be given port 0 through the
    // file.
    cliPort = readRangedInt(CLI, "cliPort", static_cast<int>(cliPort), CLI_PORT);
}

void Config::readEvent()
{
    eventModes = readString(EVENT, "eventModes", eventModes);
    eventCommand = readString(EVENT, "eventCommand", eventCommand);
}

void Config::readTest()
{
    testTunnel = readBool(TEST, "testTunnel", testTunnel);
    testFunction = readInt(TEST, "testFunction", testFunction);
    testNoOfConns = readInt(TEST, "testNoOfConns", testNoOfConns);
    testConnInterval = readInt(TEST, "testConnInterval", testConnInterval);
    testConnForever = readBool(TEST, "testConnForever", testConnForever);
    testLocalUser = readString(TEST, "testLocalUser", testLocalUser);
    testRemoteUser = readString(TEST, "testRemoteUser", testRemoteUser);
    pacTest = readString(TEST, "pacTest", pacTest);
}

// Old files said "alwaysTunnelSignalling"; a file that already has "signalingMode" keeps it.
void Config::migrateAlwaysTunnelSignalling()
{
    // Both conditions matter: without the old key there is nothing to translate, and with both
    // keys present the old one must not overwrite a mode chosen since.
    if (!iniFile->hasKey("alwaysTunnelSignalling", SIP) || iniFile->hasKey("signalingMode", SIP)) {
        return;
    }
    const bool tunnelled = iniFile->getBool("alwaysTunnelSignalling", SIP, false);
    // True becomes "tunneled" and false becomes "auto". The setter changes only the member and the
    // model, hence the explicit save at the end.
    setSignalingMode(tunnelled ? "tunneled" : "auto");
    iniFile->deleteKey("alwaysTunnelSignalling", SIP);
    writeConfigFile();
}

// Old files said "stunServerAddressPort"; its value wins over "stunServers".
void Config::migrateStunServerAddressPort()
{
    const std::string oldServers = iniFile->getString("stunServerAddressPort", STUN, "");
    // A missing key and an empty value are treated alike: nothing is migrated and stunServers is
    // left as it is.
    if (oldServers.empty()) {
        return;
    }
    stunServers = oldServers;
    // If the old key stayed, each later start would put its value over stunServers again and undo
    // whatever setStunServers had stored in the meantime.
    iniFile->deleteKey("stunServerAddressPort", STUN);
    setStunServers(oldServers);
    writeConfigFile();
}

// ---------------------------------------------------------------------------------------------
// Listeners

void Config::addListener(ConfigListener* listener)
{
    listeners.add(listener);
}

void Config::removeListener(ConfigListener* listener)
{
    listeners.remove(listener);
}

// Announces a finished change. No setter calls this, so that a caller changing several settings
// can collect their bits and announce them once, after the new values are in place.
void Config::notifyListeners(unsigned mask)
{
    // A zero mask means nothing changed, so the listeners are not even asked.
    if (mask == 0) {
        return;
    }
    listeners.forEach([mask](ConfigListener* listener) {
        if (listener->matches(mask)) {
            // The listener gets the whole mask, not just the bits it matched on, and must pick out
            // what concerns it.
            listener->onConfigChanged(mask);
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Setters: the member first, then the INI model; only the Tunnel setters save at once.

bool Config::checkRange(const char* method, int value, const ConfigRange& range) const
{
    // Setters refuse where the file reader may clamp: setMaxLogFileSize(50) logs "Illegal size
    // [100-100000] KBs: 50" and answers false, although 50 in the file would be read as 100.
    if (value >= range.min && value <= range.max) {
        return true;
    }
    logError(method, range.message + n2s(value));
    return false;
}

// Chooses the IniFile call at compile time from the type of the value. A type without a branch of
// its own lands in the last one and is written as an int; that covers unsigned, uint16_t and the
// MultiConfigMode enum.
template <class Value>
void Config::store(const char* section, const char* key, const Value& value)
{
    if constexpr (std::is_same_v<Value, std::string>) {
        iniFile->setString(key, section, value, "");
    } else if constexpr (std::is_same_v<Value, bool>) {
        // Needs its own branch ahead of the last one: a bool converts to int silently and would be
        // stored as a number instead of through setBool.
        iniFile->setBool(key, section, value, "");
    } else if constexpr (std::is_floating_point_v<Value>) {
        iniFile->setDouble(key, section, value, "");
    } else {
        iniFile->setInt(key, section, static_cast<int>(value), "");
    }
}

// Value is deduced from both the member and the new value, so the two types must match exactly;
// this is why the STUN interval setters cast to uint16_t before the call.
template <class Value>
bool Config::keep(Value& member, const char* section, const char* key, const Value& value)
{
    member = value;
    // This changes the model only. Outside the Tunnel section the file stays as it was until
    // something calls writeConfigFile or the destructor does.
    store(section, key, value);
    // Always true, so that a setter can return it directly or chain the save behind it with &&.
    return true;
}

template <class Value>
bool Config::keepInRange(const char* method, Value& member, const char* section, const char* key, int value,
                         const ConfigRange& range)
{
    // The order matters: a refused value stops at the check, leaving member and model untouched,
    // and the cast to the member's type happens only once the number is known to be in range.
    return checkRange(method, value, range) && keep(member, section, key, static_cast<Value>(value));
}

// The value is accepted even when the save fails: it is in memory and in the model and
// reaches the file with the next save that works. writeConfigFile has logged the failure.
bool Config::saveTunnelSetting()
{
    writeConfigFile();
    return true;
}

void Config::logError(const char* method, const std::string& text) const
{
    TraceFunctor<TraceWrapper>::log(CLASSNAME, method, text);
}

bool Config::setClientLocked(bool locked)
{
    return keep(clientLocked, CLIENT, "locked", locked);
}

bool Config::setMaxLogFileSize(int kiB)
{
    return keepInRange("setMaxLogFileSize", maxLogFileSize, LOGGER, "maxLogFileSize", kiB, LOG_FILE_SIZE);
}

bool Config::setMaxNumLogFiles(int files)
{
    return keepInRange("setMaxNumLogFiles", maxNumLogFiles, LOGGER, "maxNumLogFiles", files, LOG_FILE_COUNT);
}

bool Config::setLogLevel(const std::string& level)
{
    // Refused before anything changes, so member, model and tracer stay in step.
    if (!isKnownLogLevel(level)) {
        return false;
    }
    keep(logLevel, LOGGER, "logLevel", level);
    // The tracer is told as well, so the new level takes effect at once and not only after the
    // next start. The two log group setters below do the same.
    TraceFunctor<TraceWrapper>::setLogLevel(level);
    return true;
}

bool Config::setLogGroupsInclude(const std::string& groups)
{
    keep(logGroupsInclude, LOGGER, "logGroupsInclude", groups);
    TraceFunctor<TraceWrapper>::setLogGroupsInclude(groups);
    return true;
}

bool Config::setLogGroupsExclude(const std::string& groups)
{
    keep(logGroupsExclude, LOGGER, "logGroupsExclude", groups);
    TraceFunctor<TraceWrapper>::setLogGroupsExclude(groups);
    return true;
}

bool Config::setSyncLogging(bool sync)
{
    return keep(syncLogging, LOGGER, "syncLogging", sync);
}

bool Config::setLogQueueSize(int bytes)
{
    return keepInRange("setLogQueueSize", logQueueSize, LOGGER, "logQueueSize", bytes, LOG_QUEUE_SIZE);
}

// Splits a dotted address at its first three dots and folds the four fields into one number.
// localAddressInt and NetUtil's copy change only at the end, so a failed parse leaves the previous
// address in force. It does not touch localAddress itself: readNet has set that beforehand, and
// setLocalAddr does so afterwards.
bool Config::parseLocalAddr(const std::string& address)
{
    const char* method = "parseLocalAddr";
    if (address.empty()) {
        logError(method, "localAddress is not set");
        return false;
    }
    const size_t first = address.find('.');
    if (first == std::string::npos) {
        logError(method, "First field of IP address not found");
        return false;
    }
    const size_t second = address.find('.', first + 1);
    if (second == std::string::npos) {
        logError(method, "Second field of IP address not found");
        return false;
    }
    const size_t third = address.find('.', second + 1);
    if (third == std::string::npos) {
        logError(method, "Third field of IP address not found");
        return false;
    }
    // Catches text that ends in the third dot: for "1.2.3." the dot is at index 5 and the size is
    // 6, so no character is left for the last field.
    if (third + 1 >= address.size()) {
        logError(method, "Fourth field of IP address not found");
        return false;
    }
    const std::string fields[4] = {address.substr(0, first), address.substr(first + 1, second - first - 1),
                                   address.substr(second + 1, third - second - 1), address.substr(third + 1)};
    uint32_t value = 0;
    for (const std::string& field : fields) {
        uint32_t byte = 0;
        if (!parseAddressField(field, byte)) {
            logError(method, "Illegal address: " + address);
            return false;
        }
        value = (value << 8) | byte;
    }
    // An all-zero address is refused because setLocalAddr uses 0 in localAddressInt for no
    // configured address.
    if (value == 0) {
        logError(method, "Illegal address: " + address);
        return false;
    }
    localAddressInt = value;
    NetUtil::myLocalHostAddress = address;
    return true;
}

bool Config::setLocalAddr(const std::string& address)
{
    // These three spellings all mean no fixed address. They are handled before the parser, which
    // would reject each of them.
    if (address.empty() || address == "0.0.0.0" || address == "INADDR_ANY") {
        localAddress.clear();
        localAddressInt = 0;
        NetUtil::myLocalHostAddress.clear();       // no configured address is left to answer
        store(NET, "localAddress", std::string()); // marks the model changed
        // Removes the key altogether instead of leaving it empty, so the next read finds no
        // localAddress and keeps the member's default.
        iniFile->deleteKey("localAddress", NET);
        return true;
    }
    // Parsing comes first, so an illegal address is neither kept in the member nor written to the
    // model.
    return parseLocalAddr(address) && keep(localAddress, NET, "localAddress", address);
}

bool Config::setTcpSendBufferSize(int bytes)
{
    return keepInRange("setTcpSendBufferSize", tcpSendBufferSize, NET, "tcpSendBufferSize", bytes, SEND_BUFFER_SIZE);
}

bool Config::setTcpPortRangeStart(int port)
{
    return keepInRange("setTcpPortRangeStart", tcpPortRangeStart, NET, "tcpPortRangeStart", port, PORT_RANGE_START);
}

bool Config::setTcpPortRangeSize(int size)
{
    return keepInRange("setTcpPortRangeSize", tcpPortRangeSize, NET, "tcpPortRangeSize", size, PORT_RANGE_SIZE);
}

bool Config::setUdpPortRangeStart(int port)
{
    return keepInRange("setUdpPortRangeStart", udpPortRangeStart, NET, "udpPortRangeStart", port, PORT_RANGE_START);
}

bool Config::setUdpPortRangeSize(int size)
{
    return keepInRange("setUdpPortRangeSize", udpPortRangeSize, NET, "udpPortRangeSize", size, PORT_RANGE_SIZE);
}

bool Config::setLocalSipPort(int port)
{
    return keepInRange("setLocalSipPort", localSipPort, SIP, "localSipPort", port, ANY_PORT);
}

std::string Config::getProxyServersSipAddress() const
{
    // An explicitly configured SIP address wins. Otherwise the first entry of the tunnel server
    // list is used: "a,b" gives "a", a list without a comma is returned whole, and an empty list
    // gives an empty text.
    if (!proxyServerSipAddress.empty()) {
        return proxyServerSipAddress;
    }
    return proxyServerAddresses.substr(0, proxyServerAddresses.find(','));
}

bool Config::setProxyServersSipAddress(const std::string& address)
{
    // An empty address answers false, and the member and the model stay as they were.
    // setLocalMediaAddress has the same rule.
    return !address.empty() && keep(proxyServerSipAddress, SIP, "proxyServerSipAddress", address);
}

bool Config::setLocalMediaAddress(const std::string& address)
{
    return !address.empty() && keep(localMediaAddress, SIP, "localMediaAddress", address);
}

bool Config::setOnlyAcceptSipFromLocalHost(bool on)
{
    return keep(onlyAcceptSipFromLocalHost, SIP, "onlyAcceptSipFromLocalHost", on);
}

bool Config::setAlwaysTunnelMedia(bool on)
{
    return keep(alwaysTunnelMedia, SIP, "alwaysTunnelMedia", on);
}

bool Config::setSignalingMode(const std::string& mode)
{
    return keep(signalingMode, SIP, "signalingMode", mode);
}

bool Config::setMaxUdpPacketSize(unsigned size)
{
    return keep(maxUdpPacketSize, SIP, "maxUdpPacketSize", size);
}

bool Config::setRegisterWithPath(bool on)
{
    return keep(registerWithPath, SIP, "registerWithPath", on);
}

bool Config::setIceEnabled(bool on)
{
    return keep(iceEnabled, SIP, "iceEnabled", on);
}

bool Config::setIceReInviteEnabled(bool on)
{
    return keep(iceReInviteEnabled, SIP, "iceReInviteEnabled", on);
}

bool Config::setKeepAliveIntervalForSip(int interval)
{
    return keep(keepAliveIntervalForSip, SIP, "keepAliveIntervalForSip", interval);
}

bool Config::setLocalH323Port(int port)
{
    return keepInRange("setLocalH323Port", localH323Port, H323, "localH323Port", port, ANY_PORT);
}

bool Config::setLocalH245Port(int port)
{
    return keepInRange("setLocalH245Port", localH245Port, H323, "localH245Port", port, ANY_PORT);
}

bool Config::setLocalRasPort(int port)
{
    return keepInRange("setLocalRasPort", localRasPort, H323, "localRasPort", port, ANY_PORT);
}

bool Config::setLocalH46019RtpPort(int port)
{
    return keepInRange("setLocalH46019RtpPort", localH46019RtpPort, H323, "localH46019RtpPort", port, ANY_PORT);
}

bool Config::setIsH323Zrqb(bool on)
{
    return keep(isH323Zrqb, H323, "isH323Zrqb", on);
}

bool Config::setH323RegTtl(unsigned ttl)
{
    return keep(h323RegTtl, H323, "h323RegTtl", ttl);
}

bool Config::setNofRasServers(unsigned count)
{
    return keep(nofRasServers, H323, "nofRasServers", count);
}

bool Config::setRasServerAppId(unsigned id)
{
    return keep(rasServerAppId, H323, "rasServerAppId", id);
}

bool Config::setH46018Servers(const std::string& servers)
{
    return keep(h46018Servers, H323, "h46018Servers", servers);
}

// Looks up the address for an alias. When there is no route it answers false and leaves out
// unchanged, so the caller must check the result.
bool Config::getH323StaticRoute(const std::string& alias, std::string& out) const
{
    auto route = h323Routes.find(alias);
    if (route == h323Routes.end()) {
        return false;
    }
    out = route->second;
    // An address without a port gets the default one: "gw" becomes "gw:1720", while "gw:1800" is
    // returned as it is. The stored route is not altered, only the copy handed out.
    if (out.find(':') == std::string::npos) {
        out += ":1720";
    }
    return true;
}

// Expects items of the form alias@address separated by commas, such as "100@gw1,200@gw2:1800",
// which gives two routes.
void Config::parseH323Routes(const std::string& routes)
{
    std::vector<std::string> items;
    StringUtil::split(routes, ",", &items);
    for (const std::string& item : items) {
        std::vector<std::string> parts;
        StringUtil::split(item, "@", &parts);
        // An item that does not split into exactly two parts is skipped without a message, and the
        // rest of the list still counts.
        if (parts.size() == 2) {
            // When an alias appears twice the later item replaces the earlier one. Existing routes
            // with other aliases stay, as the map is not cleared first.
            h323Routes[parts[0]] = parts[1];
        }
    }
}

bool Config::setStunServers(const std::string& servers)
{
    return keep(stunServers, STUN, "stunServers", servers);
}

bool Config::enableStunMedia(bool on)
{
    return keep(stunMediaEnabled, STUN, "enableStunMedia", on);
}

bool Config::setStunConnectivityCheckInterval(unsigned seconds)
{
    return keep(connectivityCheckInterval, STUN, "connectivityCheckInterval", static_cast<uint16_t>(seconds));
}

bool Config::setRefreshBindingInterval(unsigned seconds)
{
    return keep(refreshBindingInterval, STUN, "refreshBindingInterval", static_cast<uint16_t>(seconds));
}

bool Config::setUseOldStunMode(bool on)
{
    return keep(oldStunMode, STUN, "oldStunMode", on);
}

bool Config::setTurnServers(const std::string& servers)
{
    return keep(turnServers, TURN, "turnServers", servers);
}

bool Config::enableTurnMedia(bool on)
{
    return keep(turnMediaEnabled, TURN, "enableTurnMedia", on);
}

// Without TURN credentials of its own, the client uses its tunnel account for TURN. This getter
// and the two below apply that fallback; printStunAndTurn shows the raw members instead.
std::string Config::getTurnUser() const
{
    return turnUser.empty() ? userId : turnUser;
}

std::string Config::getTurnRealm() const
{
    // The TURN realm counts only together with a TURN user; in all other cases the realm of the
    // service is returned.
    return !turnUser.empty() && !turnRealm.empty() ? turnRealm : serviceRealm;
}

std::string Config::getTurnHashedPassword() const
{
    // The TURN hash is used only when user, realm and hash are all set; if one is empty, the
    // account's own hash is returned.
    const bool ownCredentials = !turnUser.empty() && !turnRealm.empty() && !turnHashedPassword.empty();
    return ownCredentials ? turnHashedPassword : userPasswordHash;
}

bool Config::setTurnCredentials()
{
    // Emptying all three members is what switches the getters above back to the tunnel account.
    return setTurnCredentials("", "", "");
}

bool Config::setTurnCredentials(const std::string& user, const std::string& realm, const std::string& hash)
{
    // Plain assignments instead of keep: nothing goes into the model, so a save cannot write these
    // credentials to the file and they are gone after a restart.
    turnUser = user;
    turnRealm = realm;
    turnHashedPassword = hash;
    return true;
}

bool Config::setUserId(const std::string& id)
{
    return keep(userId, TUNNEL, "userId", id) && saveTunnelSetting();
}

bool Config::setUserPassword(const std::string& password)
{
    return keep(userPassword, TUNNEL, "userPassword", password) && saveTunnelSetting();
}

bool Config::setUserPasswordHash(const std::string& hash)
{
    // This goes through logError although nothing has failed; it leaves a trace that the hash was
    // replaced, with the mask in place of the value.
    logError("setUserPasswordHash", std::string("Set hash ") + SECRET);
    return keep(userPasswordHash, TUNNEL, "userPasswordHash", hash) && saveTunnelSetting();
}

bool Config::setProxyServerAddresses(const std::string& addresses)
{
    return keep(proxyServerAddresses, TUNNEL, "proxyServerAddresses", addresses) && saveTunnelSetting();
}

bool Config::setProxyServerPorts(const std::string& ports)
{
    return keep(proxyServerPorts, TUNNEL, "proxyServerPorts", ports) && saveTunnelSetting();
}

bool Config::setHttpProxyAddress(const std::string& address)
{
    return keep(httpProxyAddress, TUNNEL, "httpProxyAddress", address) && saveTunnelSetting();
}

bool Config::setHttpProxyCredentials(const std::string& credentials)
{
    return keep(httpProxyCredentials, TUNNEL, "httpProxyCredentials", credentials) && saveTunnelSetting();
}

bool Config::setProxyAutoConfigUrl(const std::string& url)
{
    return keep(proxyAutoConfigUrl, TUNNEL, "proxyAutoConfigUrl", url) && saveTunnelSetting();
}

bool Config::setAutoDetect(bool on)
{
    return keep(autoDetect, TUNNEL, "autoDetect", on) && saveTunnelSetting();
}

bool Config::setKeepAliveInterval(int interval)
{
    return keep(keepAliveInterval, TUNNEL, "keepAliveInterval", interval) && saveTunnelSetting();
}

bool Config::setReconnectInterval(int interval)
{
    return keep(reconnectInterval, TUNNEL, "reconnectInterval", interval) && saveTunnelSetting();
}

bool Config::setAudioBitRate(int rate)
{
    return keep(audioBitRate, TUNNEL, "audioBitRate", rate) && saveTunnelSetting();
}

bool Config::setVideoBitRate(int rate)
{
    return keep(videoBitRate, TUNNEL, "videoBitRate", rate) && saveTunnelSetting();
}

// The three multi-connection switches live in the model only: a change reaches the tunnels
// through the next read.
MultiConfigMode Config::getMultiConfigMode() const
{
    // Only a stored 1 selects the client mode. A missing key, which reads as 0, and any other
    // number mean server.
    return iniFile->getInt("multiConfigMode", TUNNEL, 0) == 1 ? MULTI_CONFIG_CLIENT : MULTI_CONFIG_SERVER;
}

bool Config::setMultiConfigMode(MultiConfigMode mode)
{
    // There is no member to update, so this uses store directly instead of keep; the getter asks
    // the model each time and sees the new value at once.
    store(TUNNEL, "multiConfigMode", mode);
    return saveTunnelSetting();
}

bool Config::getEnableMultiOnAudio() const
{
    // A file without this key has multi-connection on for audio, whereas the matching video switch
    // below defaults to off.
    return iniFile->getBool("enableMultiOnAudio", TUNNEL, true);
}

bool Config::setEnableMultiOnAudio(bool on)
{
    store(TUNNEL, "enableMultiOnAudio", on);
    return saveTunnelSetting();
}

bool Config::getEnableMultiOnVideo() const
{
    return iniFile->getBool("enableMultiOnVideo", TUNNEL, false);
}

bool Config::setEnableMultiOnVideo(bool on)
{
    store(TUNNEL, "enableMultiOnVideo", on);
    return saveTunnelSetting();
}

bool Config::setMultiMeasureInterval(double seconds)
{
    return keep(multiMeasureInterval, TUNNEL, "multiMeasureInterval", seconds) && saveTunnelSetting();
}

bool Config::setMultiConnections(int connections)
{
    return keep(multiConnections, TUNNEL, "multiConnections", connections) && saveTunnelSetting();
}

bool Config::setMultiSensitivity(double sensitivity)
{
    return keep(multiSensitivity, TUNNEL, "multiSensitivity", sensitivity) && saveTunnelSetting();
}

bool Config::setCliPort(int port)
{
    return keepInRange("setCliPort", cliPort, CLI, "cliPort", port, CLI_PORT);
}

bool Config::setCliAddress(const std::string& address)
{
    return keep(cliAddress, CLI, "cliAddress", address);
}

// ---------------------------------------------------------------------------------------------
// Values without a key

std::string Config::getWorkingDirectory() const
{
    // The directory is null until initializeConfig has run, and stays so without a config file;
    // callers then get an empty text. When set, it is either empty or ends in a slash, so a file
    // name can be appended directly.
    return workingDirectory ? *workingDirectory : std::string();
}

std::string Config::getConfigFilename() const
{
    // While the model exists this is its own file name, and the bare default name is only the
    // answer without a model.
    return iniFile ? iniFile->getFileName() : std::string(CONFIG_FILENAME);
}

void Config::dump(LogHandler*) const {}

// ---------------------------------------------------------------------------------------------
// The dump at engine start; secrets show as "*****" whether set or not.

void Config::printConfig()
{
    TraceFunctor<TraceWrapper>::log(CLASSNAME, "printConfig", "");
    // Leaves before any text is put together, since the sections below build well over a hundred
    // strings that a silent tracer would not show.
    if (TraceFunctor<TraceWrapper>::isSilent()) {
        return;
    }
    printVersionAndSystem();
    printNetAndLogger();
    printClientAndSip();
    printH323();
    printStunAndTurn();
    printTunnel();
    printCliEventAndTest();
}

void Config::printVersionAndSystem() const
{
    line("");
    line(RULE);
    line("======     Tessaron client version    ======");
    line(RULE);
    line("");
    line(std::string("Version     = ") + VERSION);
    line("");
    line(RULE);
    line("=========     System Configuration     =======");
    line(RULE);
    line("");
    line("Current uid = " + n2s(SystemInfo::getUid()));
    line("Hostname    = " + SystemInfo::getHostname());
    line("Machine     = " + SystemInfo::getMachine());
    line("System      = " + SystemInfo::getSysname());
    line("Release     = " + SystemInfo::getRelease());
    // The operating system's version, not to be confused with the client version printed under the
    // same label above.
    line("Version     = " + SystemInfo::getVersion());
}

void Config::printNetAndLogger() const
{
    line("");
    line("");
    line(RULE);
    line("======  Tessaron client configuration  =====");
    line(RULE);
    line("");
    line("localAddress = " + localAddress);
    line("tcpMediaPort = " + n2s(tcpMediaPort));
    line("tcpSendBufferSize = " + n2s(tcpSendBufferSize));
    line("udpPortRangeStart = " + n2s(udpPortRangeStart));
    line("udpPortRangeSize = " + n2s(udpPortRangeSize));
    line("mediaDebug = " + n2s(mediaDebug));
    line("logDir = " + logDir);
    line("logMethod = " + logMethod);
    line("maxLogFileSize = " + n2s(maxLogFileSize));
    line("maxNumLogFiles = " + n2s(maxNumLogFiles));
    line("printToScreen = " + boolText(printToScreen));
    line("logLevel = " + logLevel);
    // Only one of the two group lists is shown. When an include list is set the exclude list is
    // left out of the dump, even if it is not empty.
    if (logGroupsInclude.empty()) {
        line("logGroupsExclude = " + logGroupsExclude);
    } else {
        line("logGroupsInclude = " + logGroupsInclude);
    }
    line("syncLogging = " + boolText(syncLogging));
    line("logQueueSize = " + n2s(logQueueSize));
}

void Config::printClientAndSip() const
{
    rule("Client configuration");
    line("locked = " + boolText(clientLocked));
    line("productName = " + productName);
    line(RULE);
    line("Sip configuration");
    line("localSipPort = " + n2s(localSipPort));
    line("proxyServerSipAddress = " + proxyServerSipAddress);
    line("localMediaAddress = " + localMediaAddress);
    line("onlyAcceptSipFromLocalHost = " + boolText(getOnlyAcceptSipFromLocalHost()));
    line("signalingMode = " + signalingMode);
    line("maxUdpPacketSize = " + n2s(maxUdpPacketSize));
    line("alwaysTunnelMedia = " + boolText(alwaysTunnelMedia));
    line("registerWithPath = " + boolText(registerWithPath));
    line("maxUsers = " + n2s(getMaxUsers()));
    line("iceEnabled = " + boolText(iceEnabled));
    line("iceReInviteEnabled = " + boolText(iceReInviteEnabled));
}

void Config::printH323() const
{
    // Added to the three settings that matter only in ZRQB mode, so that a reader of the log does
    // not look for an effect they cannot have. With the mode on, the suffix is empty.
    const std::string noZrqb = isH323Zrqb ? "" : " - no effect when not ZRQB";
    rule("H323 configuration");
    line("enabled = " + n2s(getH323Enabled() ? 1 : 0));
    line("localH323Port = " + n2s(localH323Port));
    line("localH245Port = " + n2s(localH245Port) + noZrqb);
    line("localH46019RtpPort = " + n2s(localH46019RtpPort));
    line("localRasPort = " + n2s(localRasPort));
    line("isH323Zrqb = " + n2s(isH323Zrqb ? 1 : 0));
    line("h323RegTtl = " + n2s(h323RegTtl));
    line("nofRasServers = " + n2s(nofRasServers) + noZrqb);
    line("rasServerAppId = " + n2s(rasServerAppId) + noZrqb);
    line("h46018Servers = " + h46018Servers);
    // Shows the routes as they were parsed: items that parseH323Routes skipped do not appear, and
    // an address without a port is printed without the default that getH323StaticRoute adds.
    for (const auto& [alias, address] : h323Routes) {
        line("h323StaticRoutes = " + alias + "@" + address + ",");
    }
}

void Config::printStunAndTurn() const
{
    rule("Stun configuration:");
    line("stunServers = " + stunServers);
    line("stunMediaEnabled = " + boolText(stunMediaEnabled));
    line("oldStunMode   = " + boolText(oldStunMode));
    line("connectivityCheckInterval = " + n2s(connectivityCheckInterval));
    line("refreshBindingInterval = " + n2s(refreshBindingInterval));
    line("forceRtpMarkerBit = " + boolText(forceRtpMarkerBit));
    rule("Turn configuration:");
    line("turnServers = " + turnServers);
    line("turnMediaEnabled = " + boolText(turnMediaEnabled));
    line("turnUser = " + turnUser);
    line("turnRealm = " + turnRealm);
    line(std::string("turnHashedPassword = ") + SECRET);
}

void Config::printTunnel() const
{
    // Read through the getter because this switch has no member; the two multi-connection flags
    // further down are fetched the same way.
    const MultiConfigMode mode = getMultiConfigMode();
    rule("Tunnel configuration:");
    line("userId = " + userId);
    line(std::string("userPassword = ") + SECRET);
    line(std::string("userPasswordHash = ") + SECRET);
    line("proxyServerAddresses = " + proxyServerAddresses);
    line("proxyServerPorts = " + proxyServerPorts);
    line("httpProxyAddress = " + httpProxyAddress);
    line(std::string("httpProxyCredentials = ") + SECRET);
    line("proxyAutoConfigUrl = " + proxyAutoConfigUrl);
    line("autoDetect = " + boolText(autoDetect));
    line("keepAliveInterval = " + n2s(keepAliveInterval));
    line("reconnectInterval = " + n2s(reconnectInterval));
    line("disableTunnelRedirect = " + boolText(disableTunnelRedirect));
    line("audioBitRate = " + n2s(audioBitRate));
    line("videoBitRate = " + n2s(videoBitRate));
    line("tcpNoDelay = " + boolText(tcpNoDelay));
    line("enableLanCheck = " + boolText(enableLanCheck));
    line("multiConfigMode = " + n2s(static_cast<int>(mode)) + " (" + multiConfigModeName(mode) + ")");
    line("enableMultiOnAudio = " + boolText(getEnableMultiOnAudio()));
    line("enableMultiOnVideo = " + boolText(getEnableMultiOnVideo()));
    line("multiMeasureInterval = " + n2s(multiMeasureInterval));
    line("multiConnections = " + n2s(multiConnections));
    line("multiSensitivity = " + n2s(multiSensitivity));
    line("enableMultiImmediately = " + boolText(enableMultiImmediately));
    line("enableSslEncryption = " + boolText(enableSslEncryption));
    line("trustedRootFile = " + trustedRootFile);
    line("serviceRealm = " + serviceRealm);
}

void Config::printCliEventAndTest() const
{
    rule("Cli configuration:");
    line("cliPort = " + n2s(cliPort));
    rule("Event configuration:");
    line("eventModes = " + eventModes);
    line("eventCommand = " + eventCommand);
    rule("Test configuration:");
    line("testTunnel = " + boolText(testTunnel));
    line("testFunction = " + n2s(testFunction));
    line("testNoOfConns = " + n2s(testNoOfConns));
    line("testConnInterval = " + n2s(testConnInterval));
    line("testConnForever = " + boolText(testConnForever));
    line("testLocalUser = " + testLocalUser);
    line("testRemoteUser = " + testRemoteUser);
    line("pacTest = " + pacTest);
    line("");
    line(RULE);
    line("");
}
