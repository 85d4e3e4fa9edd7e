/*
 * Holds the client's settings in memory and keeps them in step with an INI file. One table of keys
 * drives the work: the constructor applies its defaults, initializeConfig opens the file and reads
 * each key in table order, and the setters look up a member's row to check, store and save it. A
 * setter changes the INI model first and the member second, and a background writer puts the
 * model's text on disk. Problems met while reading are collected and logged later by
 * logKeptWarnings. printConfig writes the settings to the log from the same table.
 */
#include "sdk/core/Config.h"

#include "net/HttpUtil.h"
#include "net/NetUtil.h"
#include "sdk/core/ConfigListener.h"
#include "util/IniFile.h"
#include "util/NumberFormat.h"
#include "util/StringListUtil.h"
#include "util/StringUtil.h"
#include "util/SystemInfo.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <type_traits>
#include <utility>

const char* const Config::CLASSNAME = "Config";
// The name is the same in every directory; configPath puts the directory in front of it.
const char* const Config::CONFIG_FILENAME = "vdclient.cfg";
const char* const Config::VERSION = "3.0.0-0078";
// Has no row in the key table, so it is neither read from the file nor saved, and printConfig has
// to print it by hand.
int Config::mediaDebug = 0;
// Set by the constructor and cleared by the destructor. The object is not owned through this
// pointer.
Config* Config::self = nullptr;

namespace {

using Key = ConfigKey;
using Read = ConfigKey::Read;
using Show = ConfigKey::Show;
using Save = ConfigKey::Save;

// The last field tells what reading does with a number outside the limits: true takes the nearest
// limit, false keeps the value the member had. Setters ignore it and refuse the number in both
// cases.
const ConfigRange ANY_PORT{0, 65535, "Illegal port number: ", false};
// Unlike ANY_PORT this starts at 1, so port 0 is refused for the command line port.
const ConfigRange CLI_PORT{1, 65535, "Illegal port number: ", false};
const ConfigRange LOG_QUEUE_SIZE{2000, 1000000, "Illegal size [2000-1000000] bytes: ", true};
const ConfigRange LOG_FILE_COUNT{1, 1000, "Illegal number of files [1-1000]: ", true};
const ConfigRange LOG_FILE_SIZE{100, 100000, "Illegal size [100-100000] KBs: ", true};
const ConfigRange SEND_BUFFER_SIZE{3000, 64000, "Illegal size: ", true};
const ConfigRange PORT_RANGE_START{1, 65535, "Illegal port: ", false};
const ConfigRange PORT_RANGE_SIZE{1, 65535, "Illegal size: ", true};

const char* const RULE = "==============================================";
// A fixed text, so its length gives no hint of the length of the value it stands for.
const char* const SECRET = "*****";

// These names serve both as section names in the file and as the selector for printSection.
// Changing one means that values under the old section name in existing files are no longer found.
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

// The keys held only in the model, named where their getters and setters find them.
const char* const MULTI_CONFIG_MODE = "multiConfigMode";
// The same constant is used by the table row, the getter and the setter. A spelling that differed
// between them would make keyNamed throw.
const char* const ENABLE_MULTI_ON_AUDIO = "enableMultiOnAudio";
const char* const ENABLE_MULTI_ON_VIDEO = "enableMultiOnVideo";
// The old keys that reading migrates.
const char* const ALWAYS_TUNNEL_SIGNALLING = "alwaysTunnelSignalling";
const char* const STUN_SERVER_ADDRESS_PORT = "stunServerAddressPort";

// The comparison is exact: "debug" in small letters is not a known level.
bool isKnownLogLevel(const std::string& level)
{
    return level == "SEVERE" || level == "WARNING" || level == "MAIN" || level == "INFO" || level == "DEBUG";
}

// A file's values keep the blanks after "=" ("key = value" as the settings dump prints it); the
// values below are read without them, as the parts that use them always did.
std::string withoutBlanks(std::string text)
{
    // The parameter is a copy, so trimming it in place leaves the caller's text as it was.
    StringUtil::trim(text);
    return text;
}

// A file may also say OFF, which the tracer knows; only the setter keeps to the five levels.
const char* logLevelRefusal(const std::string& text)
{
    // Returns null for an accepted text and otherwise the start of the log message, to which the
    // caller adds the value. The blanks are dropped for the test only; an accepted value is kept
    // as it was written.
    const std::string level = withoutBlanks(text);
    return isKnownLogLevel(level) || level == "OFF" ? nullptr : "not SEVERE, WARNING, MAIN, INFO, DEBUG or OFF: ";
}

bool isServerPort(const std::string& text)
{
    // Examples: "443:true" passes, "444" passes because a missing flag counts as false, while
    // "443:" and "443:yes" fail on the flag and "70000:true" fails on the number.
    const std::string entry = withoutBlanks(text);
    const size_t colon = entry.find(':');
    // Without a colon the position is npos and substr gives the whole entry as the port.
    const std::string port = entry.substr(0, colon);
    // The limit of five digits comes before atoi, so the number is at most 99999 and cannot
    // overflow an int.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const int number = std::atoi(port.c_str());
    if (number < 1 || number > 65535) {
        return false;
    }
    const std::string flag = colon == std::string::npos ? "false" : entry.substr(colon + 1);
    return flag == "true" || flag == "false";
}

// Entries "port:ssl" separated by commas: a port of 1 to 65535 and "true" or "false".
const char* serverPortsRefusal(const std::string& ports)
{
    // An empty entry (a trailing comma) is skipped, as the tunnel's own reading of the list does.
    for (const std::string& entry : StringListUtil::split(ports, ",", false)) {
        // One bad entry refuses the whole list, so a list is never taken in part.
        if (!isServerPort(entry)) {
            return "not a list of port:true or port:false entries: ";
        }
    }
    return nullptr;
}

// Taken as an address, "user:secret@host" gave the host "user"; the credentials have a key of
// their own. A PAC URL with them would keep a password in clear in the file and on display.
const char* proxyUrlRefusal(const std::string& address)
{
    return HttpUtil::hasUserInfo(address) ? "user information in a proxy URL is not taken: " : nullptr;
}

std::string boolText(bool value)
{
    return value ? "true" : "false";
}

// Writes a line of the settings dump straight to the tracer, without the group, level and method
// name that the VDC_TRACE calls pass.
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

std::string multiConfigModeName(int mode)
{
    // Takes an int so that it can be given a raw number; getMultiConfigMode returns just the two
    // known modes, so the dump does not reach the default branch.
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
    // The result is tested as a long before the cast, because a negative number would turn into a
    // large unsigned one.
    const long value = std::atol(field.c_str());
    if (value < 0 || value > 255) {
        return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
}

// The name of the setter of a key, for its log lines: "set" and the name with a capital.
std::string setterName(const ConfigKey& key)
{
    // "logLevel" becomes "setLogLevel". The cast to unsigned char is needed because toupper is
    // undefined for negative char values.
    std::string name = key.name;
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    return "set" + name;
}

bool isOneOf(const std::string& text, std::initializer_list<const char*> words)
{
    // Upper and lower case are treated alike, so "True" and "YES" match.
    return std::any_of(words.begin(), words.end(),
                       [&text](const char* word) { return StringUtil::stricmp(text.c_str(), word) == 0; });
}

// A flag as a file may write it: a leading 1 or 0, or a word for true or false, blanks around it
// allowed; any other text means neither.
std::optional<bool> flagOf(const std::string& value)
{
    // For a digit just the first character counts, so "10" is true and "0.5" is false. Words have
    // to match as a whole: "yes please" gives no value, and the caller then falls back to what it
    // had.
    const std::string text = withoutBlanks(value);
    if (text.empty())
        return std::nullopt;
    if (text[0] == '1' || isOneOf(text, {"true", "on", "yes"}))
        return true;
    if (text[0] == '0' || isOneOf(text, {"false", "off", "no"}))
        return false;
    return std::nullopt;
}

bool inRange(const ConfigKey& key, int value)
{
    // A key without a range accepts every number. A false result therefore also proves that
    // key.range is not null, which limited and keepInRange rely on when they use it.
    return key.range == nullptr || (value >= key.range->min && value <= key.range->max);
}

// The file keeps no empty text, and reading a key without one gives its default: an empty
// text set means the default as well, so memory and a restart agree.
template <class Value>
Value asReadBack(const ConfigKey& key, const Value& value)
{
    // Setting logGroupsExclude to an empty text, for example, leaves the member with the default
    // list and not with nothing. Numbers and flags pass through unchanged.
    if constexpr (std::is_same_v<Value, std::string>) {
        if (value.empty()) {
            return std::get<const char*>(key.defaultValue);
        }
    }
    return value;
}

std::string configPath(const std::string& configDir)
{
    // An empty directory gives the bare file name, which is resolved against the process's current
    // directory.
    return (configDir.empty() ? "" : configDir + "/") + Config::CONFIG_FILENAME;
}

// The scan of getLogDirStatic reads lines through a buffer of this size, terminator included:
// a longer line is looked at in its head only, and ends the scan.
constexpr std::size_t LOG_DIR_LINE_BUFFER = 512;

} // namespace

// ---------------------------------------------------------------------------------------------
// The keys

const std::vector<ConfigKey>& Config::keys()
{
    // Built on the first call and shared from then on. Row order matters: the two migrating rows
    // stand before signalingMode and stunServers, so that the value they put in the model is
    // picked up when those rows are read. Order also sets the sequence inside a dumped section and
    // which row wins when a name occurs twice, as turnUser does. A row with {} has no member; its
    // value lives in the model or is handled by its own kind of reading. The type of a default
    // must fit its member: a double needs 3.0, not 3.
    static const std::vector<ConfigKey> table = {
        Key{CLIENT, "locked", &Config::clientLocked, false},
        Key{CLIENT, "productName", &Config::productName, "Tessaron Client"}.readAs(Read::IfPresent),

        Key{LOGGER, "logDir", &Config::logDir, ""},
        Key{LOGGER, "logMethod", &Config::logMethod, "file"}.readAs(Read::UpperCase),
        Key{LOGGER, "maxLogFileSize", &Config::maxLogFileSize, 5000}.within(LOG_FILE_SIZE),
        Key{LOGGER, "maxNumLogFiles", &Config::maxNumLogFiles, 10}.within(LOG_FILE_COUNT),
        Key{LOGGER, "printToScreen", &Config::printToScreen, false},
        Key{LOGGER, "logLevel", &Config::logLevel, "MAIN"}.checkedBy(logLevelRefusal),
        Key{LOGGER, "logGroupsInclude", &Config::logGroupsInclude, ""}.shownAs(Show::IncludedGroups),
        Key{LOGGER, "logGroupsExclude", &Config::logGroupsExclude, "TCP,UDP,TIMER,ALIVE,UTIL,MEDIA"}.shownAs(
            Show::ExcludedGroups),
        Key{LOGGER, "syncLogging", &Config::syncLogging, false},
        Key{LOGGER, "logQueueSize", &Config::logQueueSize, 32000}.within(LOG_QUEUE_SIZE),

        Key{NET, "localAddress", &Config::localAddress, ""}.readAs(Read::LocalAddress),
        Key{NET, "tcpMediaPort", &Config::tcpMediaPort, 32766},
        Key{NET, "tcpSendBufferSize", &Config::tcpSendBufferSize, 5000}.within(SEND_BUFFER_SIZE),
        Key{NET, "tcpPortRangeStart", &Config::tcpPortRangeStart, 34100}.within(PORT_RANGE_START).shownAs(Show::Hidden),
        Key{NET, "tcpPortRangeSize", &Config::tcpPortRangeSize, 800}.within(PORT_RANGE_SIZE).shownAs(Show::Hidden),
        Key{NET, "udpPortRangeStart", &Config::udpPortRangeStart, 44100}.within(PORT_RANGE_START),
        Key{NET, "udpPortRangeSize", &Config::udpPortRangeSize, 800}.within(PORT_RANGE_SIZE),

        Key{SIP, "localSipPort", &Config::localSipPort, 5061}.within(ANY_PORT),
        Key{SIP, "proxyServerSipAddress", &Config::proxyServerSipAddress, ""},
        Key{SIP, "localMediaAddress", &Config::localMediaAddress, ""},
        Key{SIP, "onlyAcceptSipFromLocalHost", &Config::onlyAcceptSipFromLocalHost, false},
        Key{SIP, ALWAYS_TUNNEL_SIGNALLING, {}, false}.readAs(Read::MigrateSignalling).shownAs(Show::Hidden),
        Key{SIP, "signalingMode", &Config::signalingMode, "auto"},
        Key{SIP, "maxUdpPacketSize", &Config::maxUdpPacketSize, 1300},
        Key{SIP, "alwaysTunnelMedia", &Config::alwaysTunnelMedia, false},
        Key{SIP, "registerWithPath", &Config::registerWithPath, true},
        Key{SIP, "maxUsers", &Config::maxUsers, 3},
        Key{SIP, "iceEnabled", &Config::iceEnabled, false},
        Key{SIP, "iceReInviteEnabled", &Config::iceReInviteEnabled, true},
        Key{SIP, "keepAliveIntervalForSip", &Config::keepAliveIntervalForSip, 10}.shownAs(Show::Hidden),

        Key{H323, "enabled", &Config::h323Enabled, false}.shownAs(Show::Digit),
        Key{H323, "localH323Port", &Config::localH323Port, 1720}.within(ANY_PORT),
        Key{H323, "localH245Port", &Config::localH245Port, 1721}.within(ANY_PORT).shownAs(Show::ZrqbOnly),
        Key{H323, "localH46019RtpPort", &Config::localH46019RtpPort, 6678}.within(ANY_PORT),
        Key{H323, "localRasPort", &Config::localRasPort, 1719}.within(ANY_PORT),
        Key{H323, "isH323Zrqb", &Config::isH323Zrqb, false}.shownAs(Show::Digit),
        Key{H323, "h323RegTtl", &Config::h323RegTtl, 300},
        Key{H323, "nofRasServers", &Config::nofRasServers, 1}.shownAs(Show::ZrqbOnly),
        Key{H323, "rasServerAppId", &Config::rasServerAppId, 0}.shownAs(Show::ZrqbOnly),
        Key{H323, "h46018Servers", &Config::h46018Servers, ""},
        Key{H323, "h323StaticRoutes", {}, ""}.readAs(Read::StaticRoutes).shownAs(Show::StaticRoutes),

        Key{STUN, STUN_SERVER_ADDRESS_PORT, {}, ""}.readAs(Read::MigrateStunServers).shownAs(Show::Hidden),
        Key{STUN, "stunServers", &Config::stunServers, ""},
        Key{STUN, "enableStunMedia", &Config::stunMediaEnabled, false}.labelled("stunMediaEnabled"),
        Key{STUN, "oldStunMode", &Config::oldStunMode, false}.labelled("oldStunMode  "),
        Key{STUN, "oldStunUserName", &Config::oldStunUserName, "vdcStun1"}.shownAs(Show::Hidden),
        Key{STUN, "pinholeUserName", &Config::pinholeUserName, "vostek"}.shownAs(Show::Hidden),
        Key{STUN, "pinholePassword", &Config::pinholePassword, "vostek"}.shownAs(Show::Hidden),
        Key{STUN, "connectivityCheckInterval", &Config::connectivityCheckInterval, 1800},
        Key{STUN, "refreshBindingInterval", &Config::refreshBindingInterval, 15},
        Key{STUN, "forceRtpMarkerBit", &Config::forceRtpMarkerBit, true},

        Key{TURN, "turnServers", &Config::turnServers, ""},
        Key{TURN, "enableTurnMedia", &Config::turnMediaEnabled, false}.labelled("turnMediaEnabled"),
        // The file has no key of its own for the realm: the TURN user is its realm too.
        Key{TURN, "turnUser", &Config::turnUser, ""},
        Key{TURN, "turnUser", &Config::turnRealm, ""}.labelled("turnRealm"),
        Key{TURN, "turnHashedPassword", &Config::turnHashedPassword, ""}.shownAs(Show::Secret),

        Key{TUNNEL, "userId", &Config::userId, ""}.savedAtOnce(),
        Key{TUNNEL, "userPassword", &Config::userPassword, ""}.savedAtOnce().shownAs(Show::Secret),
        Key{TUNNEL, "userPasswordHash", &Config::userPasswordHash, ""}.savedAtOnce().shownAs(Show::Secret),
        Key{TUNNEL, "proxyServerAddresses", &Config::proxyServerAddresses, ""}.savedAtOnce(),
        Key{TUNNEL, "proxyServerPorts", &Config::proxyServerPorts, "444:false,443:true"}.savedAtOnce().checkedBy(
            serverPortsRefusal),
        Key{TUNNEL, "httpProxyAddress", &Config::httpProxyAddress, ":0"}
            .savedAtOnce()
            .shownAs(Show::Url)
            .checkedBy(proxyUrlRefusal)
            .loggedAs(HttpUtil::withoutUserInfo),
        Key{TUNNEL, "httpProxyCredentials", &Config::httpProxyCredentials, ""}.savedAtOnce().shownAs(Show::Secret),
        Key{TUNNEL, "proxyAutoConfigUrl", &Config::proxyAutoConfigUrl, ""}
            .savedAtOnce()
            .shownAs(Show::Url)
            .checkedBy(proxyUrlRefusal)
            .loggedAs(HttpUtil::withoutUserInfo),
        Key{TUNNEL, "autoDetect", &Config::autoDetect, false}.savedAtOnce(),
        Key{TUNNEL, "keepAliveInterval", &Config::keepAliveInterval, 30000}.savedAtOnce(),
        Key{TUNNEL, "reconnectInterval", &Config::reconnectInterval, 4000}.savedAtOnce(),
        Key{TUNNEL, "disableTunnelRedirect", &Config::disableTunnelRedirect, false},
        Key{TUNNEL, "audioBitRate", &Config::audioBitRate, 64}.savedAtOnce(),
        Key{TUNNEL, "videoBitRate", &Config::videoBitRate, 256}.savedAtOnce(),
        Key{TUNNEL, "tcpNoDelay", &Config::tcpNoDelay, false},
        Key{TUNNEL, "enableLanCheck", &Config::enableLanCheck, true},
        Key{TUNNEL, MULTI_CONFIG_MODE, {}, int{MULTI_CONFIG_SERVER}}
            .savedAtOnce()
            .readAs(Read::FromModel)
            .shownAs(Show::ConfigMode),
        Key{TUNNEL, ENABLE_MULTI_ON_AUDIO, {}, true}.savedAtOnce().readAs(Read::FromModel),
        Key{TUNNEL, ENABLE_MULTI_ON_VIDEO, {}, false}.savedAtOnce().readAs(Read::FromModel),
        Key{TUNNEL, "multiMeasureInterval", &Config::multiMeasureInterval, 3.0}.savedAtOnce(),
        Key{TUNNEL, "multiConnections", &Config::multiConnections, 3}.savedAtOnce(),
        Key{TUNNEL, "multiSensitivity", &Config::multiSensitivity, 3.1}.savedAtOnce(),
        Key{TUNNEL, "enableMultiImmediately", &Config::enableMultiImmediately, false},
        Key{TUNNEL, "enableSslEncryption", &Config::enableSslEncryption, false},
        Key{TUNNEL, "trustedRootFile", &Config::trustedRootFile, ""},
        Key{TUNNEL, "serviceRealm", &Config::serviceRealm, "tessaron.com"},
        Key{TUNNEL, "pseudoHostName", &Config::pseudoHostName, "relay.tessaron.invalid"},

        Key{CLI, "cliAddress", &Config::cliAddress, "127.0.0.1"}.shownAs(Show::Hidden),
        Key{CLI, "cliPort", &Config::cliPort, 22445}.within(CLI_PORT),

        Key{EVENT, "eventModes", &Config::eventModes, ""},
        Key{EVENT, "eventCommand", &Config::eventCommand, ""},

        Key{TEST, "testTunnel", &Config::testTunnel, false},
        Key{TEST, "testFunction", &Config::testFunction, 0},
        Key{TEST, "testNoOfConns", &Config::testNoOfConns, 0},
        Key{TEST, "testConnInterval", &Config::testConnInterval, 1000},
        Key{TEST, "testConnForever", &Config::testConnForever, false},
        Key{TEST, "testLocalUser", &Config::testLocalUser, ""},
        Key{TEST, "testRemoteUser", &Config::testRemoteUser, ""},
        Key{TEST, "pacTest", &Config::pacTest, ""},
    };
    return table;
}

// A member or name missing from the table is a mistake in this file, found by the first test
// that constructs a store or calls the setter.
const ConfigKey& Config::keyOf(const void* member) const
{
    // Finds the row by address: each row's member pointer is applied to this object and the result
    // compared with the address passed in. The argument must therefore be a member of this very
    // object, not a copy of its value.
    for (const ConfigKey& key : keys()) {
        const bool holds = std::visit(
            [this, member](auto pointer) {
                // Rows without a member are sorted out at compile time, since there is no pointer
                // to apply for them.
                if constexpr (std::is_same_v<decltype(pointer), std::monostate>) {
                    return false;
                } else {
                    // The members have different types, so the addresses are compared as void
                    // pointers.
                    return static_cast<const void*>(&(this->*pointer)) == member;
                }
            },
            key.member);
        if (holds) {
            return key;
        }
    }
    throw std::logic_error("Config: member without a key");
}

// Works for keys with a text default. For a flag or a number std::get throws bad_variant_access.
std::string Config::defaultText(const char* name)
{
    return std::get<const char*>(keyNamed(name).defaultValue);
}

// Looks at the name alone and not at the section, and returns the first match. A name used in two
// sections would give the earlier row.
const ConfigKey& Config::keyNamed(const char* name)
{
    for (const ConfigKey& key : keys()) {
        if (std::strcmp(key.name, name) == 0) {
            return key;
        }
    }
    throw std::logic_error(std::string("Config: no key ") + name);
}

// Null before a Config has been constructed and again after it is destroyed, so callers at start
// and shutdown have to allow for that.
Config* Config::instance()
{
    return self;
}

// Leaves the object usable with defaults before any file is read. The pointer for instance() is
// set last, when the members have their values. A second object is logged as an error and then
// becomes the one that instance() returns.
Config::Config(bool noConfigFile) : iniFile(std::make_unique<IniFile>()), noConfigFile(noConfigFile)
{
    iniFile->noFile = noConfigFile;
    for (const ConfigKey& key : keys()) {
        applyDefault(key);
    }
    if (self != nullptr) {
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "ctor", "ERROR: trying to create a second Config");
    }
    self = this;
}

Config::~Config()
{
    workingDirectory.reset();
    // Pending changes are handed to the writer here rather than saved by the model's
    // destructor, so that a failed save is logged; the writer writes them before it ends.
    if (iniFile && !noConfigFile) {
        writeConfigFile();
    }
    // Has to come after the call above, which may hand the writer one more text.
    writer.finish();
    iniFile.reset();
    // With two objects alive, destroying the one that is not current must leave the pointer to the
    // other in place.
    if (self == this) {
        self = nullptr;
    }
}

// The member's type picks the alternative taken from the default. If the two do not fit, std::get
// throws, and since the constructor runs this for each row, a wrong row shows up at the first
// construction.
void Config::applyDefault(const ConfigKey& key)
{
    std::visit(
        [this, &key](auto pointer) {
            using Member = decltype(pointer);
            // The types with an alternative of their own come first; what remains is treated as a
            // number.
            if constexpr (std::is_same_v<Member, bool Config::*>) {
                this->*pointer = std::get<bool>(key.defaultValue);
            } else if constexpr (std::is_same_v<Member, double Config::*>) {
                this->*pointer = std::get<double>(key.defaultValue);
            } else if constexpr (std::is_same_v<Member, std::string Config::*>) {
                this->*pointer = std::get<const char*>(key.defaultValue);
            } else if constexpr (!std::is_same_v<Member, std::monostate>) {
                using Number = std::remove_reference_t<decltype(this->*pointer)>;
                // Whole-number defaults are written as int in the table and converted here to the
                // member's own width.
                this->*pointer = static_cast<Number>(std::get<int>(key.defaultValue));
            }
        },
        key.member);
}

// ---------------------------------------------------------------------------------------------
// The file

bool Config::initializeConfig(const std::string& configDir)
{
    // Without a file the model stays empty, so the read below finds no values and the members keep
    // their defaults. When opening fails the function returns before reading, which leaves the
    // defaults in place as well.
    if (!noConfigFile) {
        // Stored with the slash at the end, so "conf" becomes "conf/". It is set before the file
        // is opened and stays set if that fails.
        workingDirectory = std::make_unique<std::string>(configDir.empty() ? "" : configDir + "/");
        if (!openConfigFile(configDir)) {
            return false;
        }
        // The parser's remarks are put in the same list as the warnings from reading, since both
        // wait for the log to be open.
        for (const std::string& problem : iniFile->getParseWarnings()) {
            keptWarnings.push_back("WARNING: '" + iniFile->getFileName() + "' " + problem);
        }
    }
    const bool read = readConfigFile();
    if (!noConfigFile) {
        // Runs after the read because it looks at the members to see whether a credential is set.
        warnWhenCredentialsAreReadable();
    }
    return read;
}

// The mode is the administrator's to change: a file only read is left as it is.
void Config::warnWhenCredentialsAreReadable()
{
    // Two conditions must hold for a warning: the group or others can read the file, and at least
    // one credential is not empty. Mode 0640 meets the first, 0600 does not. If stat fails there
    // is no mode to judge and nothing is reported.
    struct stat info {};
    if (::stat(iniFile->getFileName().c_str(), &info) != 0 || (info.st_mode & (S_IRGRP | S_IROTH)) == 0) {
        return;
    }
    const bool holdsCredentials = !userPassword.empty() || !userPasswordHash.empty() || !httpProxyCredentials.empty() ||
                                  !turnHashedPassword.empty();
    if (holdsCredentials) {
        char mode[8];
        // The mask drops the file type bits, so 0100644 prints as "0644". Four octal digits and
        // the terminator fit in the buffer of eight.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        keptWarnings.push_back("WARNING: '" + iniFile->getFileName() + "' holds credentials and is readable by " +
                               "other users (mode " + mode + "); make it readable by its owner only (chmod 600)");
    }
}

bool Config::openConfigFile(const std::string& configDir)
{
    // The failure is logged here with the path; initializeConfig just passes the false on.
    const std::string path = configPath(configDir);
    if (!iniFile->open(path, true)) {
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "openConfigFile", "Could not open file, " + path);
        return false;
    }
    return true;
}

// An empty result means that no load error is known. Otherwise the text has the file name in
// quotes followed by the reason.
std::string Config::getLoadError() const
{
    if (!iniFile || iniFile->getLoadError().empty()) {
        return "";
    }
    return "'" + iniFile->getFileName() + "': " + iniFile->getLoadError();
}

bool Config::readConfigFile()
{
    // Stops at the first key that reports failure, and among the kinds of reading just
    // LocalAddress can do so. With a bad localAddress the rows before it, the client and logger
    // keys, have been read, while the later ones keep their defaults.
    for (const ConfigKey& key : keys()) {
        if (!readKey(key)) {
            return false;
        }
    }
    return true;
}

// Hands the model's whole text to the background writer. True means that nothing had to be saved
// or that the text was handed over, not that it is on disk; waitForSaved is there for that.
// Because the whole model goes out, changes to keys that do not save at once are written along
// with it.
bool Config::writeConfigFile()
{
    if (!iniFile) {
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "writeConfigFile", "ERROR: Ini file not opened");
        return false;
    }
    if (noConfigFile) {
        return true;
    }
    // Only changes are saved: a file that was only read keeps its bytes and its mode. A text
    // whose write failed is handed again, so the change it held is not lost.
    if (!iniFile->isDirty() && !writer.lastFailed()) {
        return true;
    }
    // A file that could not be read is left as it is, mode included.
    std::string content;
    if (!iniFile->canSave() || !iniFile->text(content)) {
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "writeConfigFile",
                  "ERROR: Could not save configuration to '" + iniFile->getFileName() + "'");
        return false;
    }
    // Marked at the handover and not after the write, so a later change makes the model dirty
    // again and gets its own save. A write that fails is caught by the lastFailed test in the next
    // call.
    iniFile->markSaved();
    writer.save(iniFile->getFileName(), std::move(content));
    return true;
}

// Needed where a caller must know the outcome of a save, as writeConfigFile returns before the
// write is done.
bool Config::waitForSaved()
{
    return writer.waitForSaved();
}

std::string Config::getLogDirStatic(const std::string& configDir)
{
    // Finds the log directory by scanning the file's text, with no use of the members or the
    // model, so it does not depend on initializeConfig having run. Section headings play no part:
    // the first fitting line wins wherever it stands. A file that cannot be read and a file
    // without the line both give an empty text.
    std::string content;
    std::string reason;
    if (IniFile::readRegularFile(configPath(configDir), content, reason) != 0) {
        return "";
    }
    std::size_t start = 0;
    while (start < content.size()) {
        // The last line may lack a line feed; find then gives npos and the minimum turns that into
        // the end of the text.
        const std::size_t end = std::min(content.find('\n', start), content.size());
        // With a buffer of 512, a line of 511 characters is taken whole, while one of 512 is cut
        // to 511 and ends the scan after it has been looked at.
        const bool cut = end - start >= LOG_DIR_LINE_BUFFER;
        // As a C string: a NUL ends the line's text.
        std::string text(content.substr(start, std::min(end - start, LOG_DIR_LINE_BUFFER - 1)).c_str());
        // Steps over the line feed. After the last line this goes past the end and stops the loop.
        start = end + 1;
        if (!text.empty() && text.back() == '\r') {
            text.pop_back(); // a file with CR LF line ends
        }
        if (!text.empty() && text[0] != ';' && StringUtil::startsWith(text, "logDir", false)) {
            std::vector<std::string> pieces = StringListUtil::split(text, "=", false);
            // A value that contains "=" itself gives more than two pieces, so that line is passed
            // over and the search goes on.
            if (pieces.size() == 2) {
                return pieces[1];
            }
        }
        if (cut) {
            break;
        }
    }
    return "";
}

// Reading turns logMethod into upper case, so "Syslog" in the file matches as well.
bool Config::isLoggingToSyslog() const
{
    return logMethod == "syslog" || logMethod == "SYSLOG";
}

// Meant to be called once the log is open. The list is emptied afterwards, so a second call does
// not repeat the warnings.
void Config::logKeptWarnings()
{
    for (const std::string& warning : keptWarnings) {
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "readConfigFile", warning);
    }
    keptWarnings.clear();
}

// ---------------------------------------------------------------------------------------------
// Reading

bool Config::readKey(const ConfigKey& key)
{
    // The special kinds exist where reading has a side effect or differs from the plain rule.
    // UpperCase and LocalAddress name their member directly, so they cannot be put on another row
    // without changing the code here.
    switch (key.read) {
    case Read::Plain:
        readValue(key);
        return true;
    case Read::IfPresent:
        // Takes whatever the file has, even an empty text, whereas readValue treats an empty text
        // as not set. Without the key the default stays.
        if (iniFile->hasKey(key.name, key.section)) {
            this->*std::get<std::string Config::*>(key.member) = iniFile->getValue(key.name, key.section);
        }
        return true;
    case Read::UpperCase:
        readValue(key);
        logMethod = StringUtil::toUpperCase(logMethod);
        return true;
    case Read::LocalAddress:
        readValue(key);
        // An empty address is fine and means that none is configured. Otherwise parsing also sets
        // localAddressInt and the address held by NetUtil, and a malformed address ends the
        // reading of the file.
        return localAddress.empty() || parseLocalAddr(localAddress);
    case Read::StaticRoutes:
        parseH323Routes(iniFile->getString(key.name, key.section, ""));
        return true;
    case Read::MigrateSignalling:
        migrateAlwaysTunnelSignalling();
        return true;
    case Read::MigrateStunServers:
        migrateStunServerAddressPort();
        return true;
    case Read::FromModel:
        warnWhenModelValueIsUnusable(key);
        return true;
    }
    return true;
}

// Each key is read with the member's current value as its default.
void Config::readValue(const ConfigKey& key)
{
    // Picks the typed overload below for the member's type; a row without a member has nothing to
    // fill.
    std::visit(
        [this, &key](auto pointer) {
            if constexpr (!std::is_same_v<decltype(pointer), std::monostate>) {
                this->*pointer = readValue(key, this->*pointer);
            }
        },
        key.member);
}

template <class Value>
Value Config::readValue(const ConfigKey& key, const Value& current)
{
    // A missing key and a key with no text look the same here, and both leave the member as it is.
    // The constructor has already put the default there, so that is what is kept on the first
    // read.
    const std::string text = iniFile->getValue(key.name, key.section);
    if (text.empty()) {
        return current;
    }
    if constexpr (std::is_same_v<Value, bool>) {
        const std::optional<bool> flag = flagOf(text);
        if (!flag) {
            warnOnRead(key, "not true or false: ", text, boolText(current));
            return current;
        }
        return *flag;
    } else if constexpr (std::is_same_v<Value, double>) {
        return readNumber(key, text, current);
    } else if constexpr (std::is_same_v<Value, std::string>) {
        // The check applies to texts whose row names one. The refused value goes through the row's
        // logged function, if it has one, before it enters the warning, so a URL is not logged
        // with its credentials.
        const char* refusal = key.refusal != nullptr ? key.refusal(text) : nullptr;
        if (refusal != nullptr) {
            warnOnRead(key, refusal, key.logged != nullptr ? key.logged(text) : text, current);
            return current;
        }
        return text;
    } else if constexpr (std::is_same_v<Value, uint16_t>) {
        return static_cast<uint16_t>(readNumber(key, text, static_cast<int>(current))); // the low 16 bits
    } else {
        // The limits are checked on the int, before the cast to the member's type.
        const int value = readNumber(key, text, static_cast<int>(current));
        return static_cast<Value>(limited(key, value, static_cast<int>(current)));
    }
}

// A number read the way atoi or atof reads it. Text that starts with no number gives the default,
// not 0; text with more after the number gives the number. Both are logged.
template <class Number>
Number Config::readNumber(const ConfigKey& key, const std::string& text, Number current)
{
    // Examples: "5000" gives 5000 silently, "5000KB" gives 5000 with a warning, and "big" gives
    // the current value with a warning. Leading blanks are skipped by strtod and strtoll.
    const char* start = text.c_str();
    char* end = nullptr;
    // The conversions set errno on overflow but do not clear it on success, so an old ERANGE would
    // make a good number look bad.
    errno = 0;
    Number value{};
    bool read = false;
    if constexpr (std::is_floating_point_v<Number>) {
        value = std::strtod(start, &end);
        read = end != start && errno != ERANGE;
    } else {
        const long long parsed = std::strtoll(start, &end, 10);
        // Parsed as long long and then held against the limits of int: 3000000000 is a valid long
        // long but is rejected here and not wrapped to a negative number.
        read = end != start && errno != ERANGE && parsed >= INT_MIN && parsed <= INT_MAX;
        value = static_cast<Number>(parsed);
    }
    if (!read) {
        warnOnRead(key, "not a number: ", text, n2s(current));
        return current;
    }
    // The number has been accepted by now; text left after it leads to a warning and does not
    // change the result.
    if (*end != '\0') {
        warnOnRead(key, "not a number: ", text, n2s(value));
    }
    return value;
}

// For a clamping range of 2000 to 1000000 a value of 1000 gives 2000. For a range of 1 to 65535
// that does not clamp, 0 gives the current value. Both are reported with the value used.
int Config::limited(const ConfigKey& key, int value, int current)
{
    if (inRange(key, value)) {
        return value;
    }
    const int used = key.range->clamp ? std::clamp(value, key.range->min, key.range->max) : current;
    warnOnRead(key, key.range->message, n2s(value), n2s(used));
    return used;
}

// The keys read from the model on every call are looked at once, when the file is read.
void Config::warnWhenModelValueIsUnusable(const ConfigKey& key)
{
    const std::string text = iniFile->getValue(key.name, key.section);
    if (text.empty()) {
        return;
    }
    // The type of the default decides which check fits: flags are tested like other flags, and the
    // remaining key is the mode, for which 0 and 1 are the accepted texts.
    if (std::holds_alternative<bool>(key.defaultValue)) {
        if (!flagOf(text)) {
            warnOnRead(key, "not true or false: ", text, boolText(flagFromModel(key.name)));
        }
    } else if (withoutBlanks(text) != "0" && withoutBlanks(text) != "1") {
        warnOnRead(key, "not 0 (server) or 1 (client): ", text, n2s(static_cast<int>(getMultiConfigMode())));
    }
}

// Kept until the log is open, and written then.
void Config::warnOnRead(const ConfigKey& key, const std::string& problem, const std::string& value,
                        const std::string& used)
{
    // A finished line reads "WARNING: Logger/syncLogging: not true or false: maybe, using false".
    keptWarnings.push_back(std::string("WARNING: ") + key.section + "/" + key.name + ": " + problem + value +
                           ", using " + used);
}

// Old files said "alwaysTunnelSignalling"; a file that already has "signalingMode" keeps it.
void Config::migrateAlwaysTunnelSignalling()
{
    // Two cases end here: there is no old key, or the new key is already present, and then the old
    // one is left in the file. The row for signalingMode is read later and sees what is set below.
    if (!iniFile->hasKey(ALWAYS_TUNNEL_SIGNALLING, SIP) || iniFile->hasKey(keyOf(&signalingMode).name, SIP)) {
        return;
    }
    const bool tunnelled = iniFile->getBool(ALWAYS_TUNNEL_SIGNALLING, SIP, false);
    (void)setSignalingMode(tunnelled ? "tunneled" : "auto"); // a fixed word is never refused
    iniFile->deleteKey(ALWAYS_TUNNEL_SIGNALLING, SIP);
    // signalingMode is not a key that saves at once, so the new value and the removal of the old
    // key need this call and go out in one save.
    writeConfigFile();
}

// Old files said "stunServerAddressPort"; its value wins over "stunServers".
void Config::migrateStunServerAddressPort()
{
    // The new value goes into the model before the stunServers row is read, which is how it
    // replaces one already in the file.
    const std::string oldServers = iniFile->getString(STUN_SERVER_ADDRESS_PORT, STUN, "");
    if (oldServers.empty()) {
        return;
    }
    iniFile->deleteKey(STUN_SERVER_ADDRESS_PORT, STUN);
    (void)setStunServers(oldServers); // read from a line, so a line holds it
    // As with the signalling key, one save covers both the deletion and the new value.
    writeConfigFile();
}

// ---------------------------------------------------------------------------------------------
// Listeners

void Config::addListener(ConfigListener* listener)
{
    // The raw pointer is called on later notifications, so a listener has to be removed before it
    // is destroyed.
    listeners.add(listener);
}

void Config::removeListener(ConfigListener* listener)
{
    listeners.remove(listener);
}

// The setters in this class do not call this, so a change of settings is announced by whoever made
// it, after the values are in place.
void Config::notifyListeners(unsigned mask)
{
    if (mask == 0) {
        return;
    }
    listeners.forEach([mask](ConfigListener* listener) {
        // The mask selects who is called, and the listener gets the whole mask, including bits it
        // did not ask for.
        if (listener->matches(mask)) {
            listener->onConfigChanged(mask);
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Setters: the INI model first, then the member; the keys marked so save at once.

// Taken now, such a value would be cut, split or trimmed when saved and read, and differ after
// a restart. The value itself may be a secret: only its length is logged.
bool Config::storable(const ConfigKey& key, const std::string& value) const
{
    // Checked before the model is touched, so a refused text leaves both the model and the member
    // as they were.
    if (IniFile::canHold(key.name, value)) {
        return true;
    }
    VDC_TRACE(TGroup::NONE, TLevel::SEVERE, setterName(key),
              std::string("ERROR: ") + key.section + "/" + key.name + ": value of " + n2s(value.size()) +
                  " characters refused, the file cannot hold it (a line feed or NUL, a blank or CR at its end, "
                  "or longer than a line)");
    return false;
}

template <class Value>
bool Config::store(const ConfigKey& key, const Value& value)
{
    // Picks the model's setter by type. Only a text can be refused. An enum such as
    // MultiConfigMode falls into the last branch and is stored as its number.
    if constexpr (std::is_same_v<Value, std::string>) {
        if (!storable(key, value)) {
            return false;
        }
        iniFile->setString(key.name, key.section, value, "");
    } else if constexpr (std::is_same_v<Value, bool>) {
        iniFile->setBool(key.name, key.section, value, "");
    } else if constexpr (std::is_floating_point_v<Value>) {
        iniFile->setDouble(key.name, key.section, value, "");
    } else {
        iniFile->setInt(key.name, key.section, static_cast<int>(value), "");
    }
    return true;
}

template <class Value>
bool Config::keep(Value& member, const Value& value)
{
    // The path taken by most setters: find the row, put the value in the model, copy it to the
    // member, then save if the row asks for it. A member that is not in the table makes keyOf
    // throw before anything changes.
    const ConfigKey& key = keyOf(&member);
    if (!store(key, value)) {
        return false;
    }
    // Comes after the store, so a refused value does not reach the member. What is kept can differ
    // from the argument when that was empty.
    member = asReadBack(key, value);
    return saveAtOnce(key);
}

bool Config::keepChecked(std::string& member, const std::string& value)
{
    // The row must have both a refusal and a logged function, since neither is tested for null
    // here. The two proxy URL rows have both.
    const ConfigKey& key = keyOf(&member);
    const char* refusal = key.refusal(value);
    if (refusal != nullptr) {
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, setterName(key),
                  std::string("ERROR: ") + key.section + "/" + key.name + ": " + refusal + key.logged(value));
        return false;
    }
    return keep(member, value);
}

template <class Value>
bool Config::keepInRange(Value& member, int value)
{
    // Takes an int so that the limits are tested before narrowing. With a 16-bit member 70000
    // would otherwise shrink to 4464 and pass.
    const ConfigKey& key = keyOf(&member);
    if (!inRange(key, value)) {
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, setterName(key), key.range->message + n2s(value));
        return false;
    }
    return keep(member, static_cast<Value>(value));
}

template <class Value>
bool Config::keepInModel(const char* name, const Value& value)
{
    // For the keys without a member: the model is the sole place that holds the value, and their
    // getters read it from there.
    const ConfigKey& key = keyNamed(name);
    return store(key, value) && saveAtOnce(key);
}

// The value is accepted even when the save fails: it is in memory and in the model and
// reaches the file with the next save that works. writeConfigFile has logged the failure.
bool Config::saveAtOnce(const ConfigKey& key)
{
    // A key without this mark stays in the model until some later save, at the latest the one in
    // the destructor.
    if (key.save == Save::AtOnce) {
        writeConfigFile();
    }
    return true;
}

// A text that is no flag means the default, as it does for the flags read into members.
bool Config::flagFromModel(const char* name) const
{
    // The key must have a flag as its default, or std::get throws.
    const ConfigKey& key = keyNamed(name);
    const bool byDefault = std::get<bool>(key.defaultValue);
    const std::string text = iniFile->getValue(key.name, key.section);
    return flagOf(text).value_or(byDefault);
}

bool Config::setClientLocked(bool locked)
{
    return keep(clientLocked, locked);
}

bool Config::setMaxLogFileSize(int kiB)
{
    // Outside 100 to 100000 the call fails and nothing changes, although the same number in the
    // file would be moved to the nearest limit.
    return keepInRange(maxLogFileSize, kiB);
}

bool Config::setMaxNumLogFiles(int files)
{
    return keepInRange(maxNumLogFiles, files);
}

bool Config::setLogLevel(const std::string& level)
{
    // The level has to be one of the five and storable before the tracer is told, so the running
    // log and the saved setting do not drift apart. OFF is not accepted here.
    if (!isKnownLogLevel(level) || !keep(logLevel, level)) {
        return false;
    }
    TraceFunctor<TraceWrapper>::setLogLevel(level);
    return true;
}

bool Config::setLogGroupsInclude(const std::string& groups)
{
    if (!keep(logGroupsInclude, groups)) {
        return false;
    }
    // Passes the member and not the argument, because an empty argument has been replaced by the
    // default in keep.
    TraceFunctor<TraceWrapper>::setLogGroupsInclude(logGroupsInclude);
    return true;
}

bool Config::setLogGroupsExclude(const std::string& groups)
{
    if (!keep(logGroupsExclude, groups)) {
        return false;
    }
    // Here the difference shows: an empty argument makes the tracer use the default list of
    // excluded groups.
    TraceFunctor<TraceWrapper>::setLogGroupsExclude(logGroupsExclude);
    return true;
}

bool Config::setSyncLogging(bool sync)
{
    // Stores the setting without telling the tracer, unlike the level and the groups above.
    return keep(syncLogging, sync);
}

bool Config::setLogQueueSize(int bytes)
{
    return keepInRange(logQueueSize, bytes);
}

bool Config::parseLocalAddr(const std::string& address)
{
    // Cuts the text at its first three dots and builds a 32-bit number from the four fields. The
    // member and NetUtil are changed at the very end, so a refused address leaves the earlier one
    // in force. The text member itself is left to the caller.
    const char* method = "parseLocalAddr";
    if (address.empty()) {
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, method, "localAddress is not set");
        return false;
    }
    const size_t first = address.find('.');
    if (first == std::string::npos) {
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, method, "First field of IP address not found");
        return false;
    }
    const size_t second = address.find('.', first + 1);
    if (second == std::string::npos) {
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, method, "Second field of IP address not found");
        return false;
    }
    const size_t third = address.find('.', second + 1);
    if (third == std::string::npos) {
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, method, "Third field of IP address not found");
        return false;
    }
    // A third dot at the very end of the text leaves nothing for the fourth field.
    if (third + 1 >= address.size()) {
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, method, "Fourth field of IP address not found");
        return false;
    }
    const std::string fields[4] = {address.substr(0, first), address.substr(first + 1, second - first - 1),
                                   address.substr(second + 1, third - second - 1), address.substr(third + 1)};
    uint32_t value = 0;
    for (const std::string& field : fields) {
        uint32_t byte = 0;
        if (!parseAddressField(field, byte)) {
            VDC_TRACE(TGroup::NONE, TLevel::SEVERE, method, "Illegal address: " + address);
            return false;
        }
        value = (value << 8) | byte;
    }
    // Zero is what localAddressInt holds when no address is configured, so it cannot also be a
    // configured one.
    if (value == 0) {
        VDC_TRACE(TGroup::NONE, TLevel::SEVERE, method, "Illegal address: " + address);
        return false;
    }
    localAddressInt = value;
    NetUtil::myLocalHostAddress = address;
    return true;
}

bool Config::setLocalAddr(const std::string& address)
{
    // These three spellings all mean that no particular address is set. The number, the address in
    // NetUtil and the text are cleared together and the key is taken out of the model. Another
    // text is checked, parsed and then stored, in that order.
    if (address.empty() || address == "0.0.0.0" || address == "INADDR_ANY") {
        localAddressInt = 0;
        NetUtil::myLocalHostAddress.clear(); // no configured address is left to answer
        keep(localAddress, std::string());   // marks the model changed
        iniFile->deleteKey(keyOf(&localAddress).name, NET);
        return true;
    }
    // Checked before parsing, which takes the address at once.
    return storable(keyOf(&localAddress), address) && parseLocalAddr(address) && keep(localAddress, address);
}

bool Config::setTcpSendBufferSize(int bytes)
{
    return keepInRange(tcpSendBufferSize, bytes);
}

bool Config::setTcpPortRangeStart(int port)
{
    return keepInRange(tcpPortRangeStart, port);
}

bool Config::setTcpPortRangeSize(int size)
{
    return keepInRange(tcpPortRangeSize, size);
}

bool Config::setUdpPortRangeStart(int port)
{
    return keepInRange(udpPortRangeStart, port);
}

bool Config::setUdpPortRangeSize(int size)
{
    return keepInRange(udpPortRangeSize, size);
}

bool Config::setLocalSipPort(int port)
{
    return keepInRange(localSipPort, port);
}

std::string Config::getProxyServersSipAddress() const
{
    // Falls back to the first entry of the tunnel server list: "one,two" gives "one", and a list
    // with no comma is returned whole.
    if (!proxyServerSipAddress.empty()) {
        return proxyServerSipAddress;
    }
    return proxyServerAddresses.substr(0, proxyServerAddresses.find(','));
}

bool Config::setProxyServersSipAddress(const std::string& address)
{
    // An empty address is refused, so this setter cannot be used to return to the fallback in the
    // getter.
    return !address.empty() && keep(proxyServerSipAddress, address);
}

bool Config::setLocalMediaAddress(const std::string& address)
{
    return !address.empty() && keep(localMediaAddress, address);
}

bool Config::setOnlyAcceptSipFromLocalHost(bool on)
{
    return keep(onlyAcceptSipFromLocalHost, on);
}

bool Config::setAlwaysTunnelMedia(bool on)
{
    return keep(alwaysTunnelMedia, on);
}

bool Config::setSignalingMode(const std::string& mode)
{
    // No list of modes is checked. An empty text gives "auto", the default. Migration of the old
    // key also comes through here.
    return keep(signalingMode, mode);
}

bool Config::setMaxUdpPacketSize(unsigned size)
{
    // Both arguments of keep must have the same type for its template to be deduced, which is why
    // the parameter is unsigned like the member.
    return keep(maxUdpPacketSize, size);
}

bool Config::setRegisterWithPath(bool on)
{
    return keep(registerWithPath, on);
}

bool Config::setIceEnabled(bool on)
{
    return keep(iceEnabled, on);
}

bool Config::setIceReInviteEnabled(bool on)
{
    return keep(iceReInviteEnabled, on);
}

bool Config::setKeepAliveIntervalForSip(int interval)
{
    return keep(keepAliveIntervalForSip, interval);
}

bool Config::setLocalH323Port(int port)
{
    // Port 0 passes this range, as it does for the other H.323 and SIP ports.
    return keepInRange(localH323Port, port);
}

bool Config::setLocalH245Port(int port)
{
    return keepInRange(localH245Port, port);
}

bool Config::setLocalRasPort(int port)
{
    return keepInRange(localRasPort, port);
}

bool Config::setLocalH46019RtpPort(int port)
{
    return keepInRange(localH46019RtpPort, port);
}

bool Config::setIsH323Zrqb(bool on)
{
    return keep(isH323Zrqb, on);
}

bool Config::setH323RegTtl(unsigned ttl)
{
    return keep(h323RegTtl, ttl);
}

bool Config::setNofRasServers(unsigned count)
{
    return keep(nofRasServers, count);
}

bool Config::setRasServerAppId(unsigned id)
{
    return keep(rasServerAppId, id);
}

bool Config::setH46018Servers(const std::string& servers)
{
    return keep(h46018Servers, servers);
}

bool Config::getH323StaticRoute(const std::string& alias, std::string& out) const
{
    // On a miss out is left untouched, so the return value has to be tested first. An address
    // without a colon gets the H.323 default port: "gw" becomes "gw:1720", while "gw:1730" stays
    // as it is.
    auto route = h323Routes.find(alias);
    if (route == h323Routes.end()) {
        return false;
    }
    out = route->second;
    if (out.find(':') == std::string::npos) {
        out += ":1720";
    }
    return true;
}

void Config::parseH323Routes(const std::string& routes)
{
    // Takes entries "alias@address": "100@gw1,200@gw2:1730" gives two routes. An entry that does
    // not split into two parts is passed over without a message, and a repeated alias keeps the
    // last address. Routes from an earlier call stay in the map.
    std::vector<std::string> items;
    StringUtil::split(routes, ",", &items);
    for (const std::string& item : items) {
        std::vector<std::string> parts;
        StringUtil::split(item, "@", &parts);
        if (parts.size() == 2) {
            h323Routes[parts[0]] = parts[1];
        }
    }
}

bool Config::setStunServers(const std::string& servers)
{
    return keep(stunServers, servers);
}

bool Config::enableStunMedia(bool on)
{
    return keep(stunMediaEnabled, on);
}

bool Config::setStunConnectivityCheckInterval(unsigned seconds)
{
    // The cast gives keep two arguments of the same type. It keeps the low 16 bits, so callers
    // have to stay at or below 65535.
    return keep(connectivityCheckInterval, static_cast<uint16_t>(seconds));
}

bool Config::setRefreshBindingInterval(unsigned seconds)
{
    // The same 16-bit limit applies here.
    return keep(refreshBindingInterval, static_cast<uint16_t>(seconds));
}

bool Config::setUseOldStunMode(bool on)
{
    return keep(oldStunMode, on);
}

bool Config::setOldStunUserName(const std::string& name)
{
    return keep(oldStunUserName, name);
}

bool Config::setPinholeUserName(const std::string& name)
{
    return keep(pinholeUserName, name);
}

bool Config::setPinholePassword(const std::string& password)
{
    return keep(pinholePassword, password);
}

bool Config::setTurnServers(const std::string& servers)
{
    return keep(turnServers, servers);
}

bool Config::enableTurnMedia(bool on)
{
    return keep(turnMediaEnabled, on);
}

std::string Config::getTurnUser() const
{
    // With no TURN settings the three getters fall back together: the tunnel user's id, the
    // service realm and the tunnel user's password hash.
    return turnUser.empty() ? userId : turnUser;
}

std::string Config::getTurnRealm() const
{
    // The realm counts only along with a user, so a realm left alone does not replace the service
    // realm.
    return !turnUser.empty() && !turnRealm.empty() ? turnRealm : serviceRealm;
}

std::string Config::getTurnHashedPassword() const
{
    // The separate hash is used when user, realm and hash are all set; if one is missing, the
    // tunnel user's hash is returned.
    const bool ownCredentials = !turnUser.empty() && !turnRealm.empty() && !turnHashedPassword.empty();
    return ownCredentials ? turnHashedPassword : userPasswordHash;
}

bool Config::setTurnCredentials()
{
    // Clears the three values, which sends the getters back to the tunnel user's own credentials.
    return setTurnCredentials("", "", "");
}

bool Config::setTurnCredentials(const std::string& user, const std::string& realm, const std::string& hash)
{
    // Changes memory and not the model, so these values are not saved. Going through keep would
    // not work for the realm: its row has the same key name as the user, and the realm would
    // overwrite the user in the file.
    turnUser = user;
    turnRealm = realm;
    turnHashedPassword = hash;
    return true;
}

bool Config::setUserId(const std::string& id)
{
    return keep(userId, id);
}

bool Config::setUserPassword(const std::string& password)
{
    return keep(userPassword, password);
}

bool Config::setUserPasswordHash(const std::string& hash)
{
    // The line records that the hash was set and shows the mask in place of the value.
    VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "setUserPasswordHash", std::string("Set hash ") + SECRET);
    return keep(userPasswordHash, hash);
}

bool Config::setProxyServerAddresses(const std::string& addresses)
{
    return keep(proxyServerAddresses, addresses);
}

bool Config::setProxyServerPorts(const std::string& ports)
{
    return keep(proxyServerPorts, ports);
}

bool Config::setHttpProxyAddress(const std::string& address)
{
    // User information in the address is refused; credentials go in through
    // setHttpProxyCredentials. An empty address gives the default ":0".
    return keepChecked(httpProxyAddress, address);
}

bool Config::setHttpProxyCredentials(const std::string& credentials)
{
    return keep(httpProxyCredentials, credentials);
}

bool Config::setProxyAutoConfigUrl(const std::string& url)
{
    // Checked by the same rule as the proxy address, and a refused URL is logged without its user
    // information.
    return keepChecked(proxyAutoConfigUrl, url);
}

bool Config::setAutoDetect(bool on)
{
    return keep(autoDetect, on);
}

bool Config::setKeepAliveInterval(int interval)
{
    return keep(keepAliveInterval, interval);
}

bool Config::setReconnectInterval(int interval)
{
    return keep(reconnectInterval, interval);
}

bool Config::setAudioBitRate(int rate)
{
    return keep(audioBitRate, rate);
}

bool Config::setVideoBitRate(int rate)
{
    return keep(videoBitRate, rate);
}

// The three multi-connection switches live in the model only: a change reaches the tunnels
// through the next read.
MultiConfigMode Config::getMultiConfigMode() const
{
    const ConfigKey& key = keyNamed(MULTI_CONFIG_MODE);
    // Any number other than the client's is taken as server mode, so a stray value in the file
    // cannot produce a third mode.
    const int mode = iniFile->getInt(key.name, key.section, std::get<int>(key.defaultValue));
    return mode == MULTI_CONFIG_CLIENT ? MULTI_CONFIG_CLIENT : MULTI_CONFIG_SERVER;
}

bool Config::setMultiConfigMode(MultiConfigMode mode)
{
    return keepInModel(MULTI_CONFIG_MODE, mode);
}

bool Config::getEnableMultiOnAudio() const
{
    // Reads the text from the model on each call; a missing or unusable one gives the default in
    // the table, true for audio and false for video.
    return flagFromModel(ENABLE_MULTI_ON_AUDIO);
}

bool Config::setEnableMultiOnAudio(bool on)
{
    return keepInModel(ENABLE_MULTI_ON_AUDIO, on);
}

bool Config::getEnableMultiOnVideo() const
{
    return flagFromModel(ENABLE_MULTI_ON_VIDEO);
}

bool Config::setEnableMultiOnVideo(bool on)
{
    return keepInModel(ENABLE_MULTI_ON_VIDEO, on);
}

bool Config::setMultiMeasureInterval(double seconds)
{
    return keep(multiMeasureInterval, seconds);
}

bool Config::setMultiConnections(int connections)
{
    return keep(multiConnections, connections);
}

bool Config::setMultiSensitivity(double sensitivity)
{
    return keep(multiSensitivity, sensitivity);
}

bool Config::setCliPort(int port)
{
    return keepInRange(cliPort, port);
}

bool Config::setCliAddress(const std::string& address)
{
    return keep(cliAddress, address);
}

// ---------------------------------------------------------------------------------------------
// Values without a key

std::string Config::getWorkingDirectory() const
{
    // Empty until initializeConfig has run, and it stays empty when the object works without a
    // file.
    return workingDirectory ? *workingDirectory : std::string();
}

std::string Config::getConfigFilename() const
{
    return iniFile ? iniFile->getFileName() : std::string(CONFIG_FILENAME);
}

void Config::dump(LogHandler*) const {}

// ---------------------------------------------------------------------------------------------
// The dump at engine start: the keys of each section in table order; secrets show as "*****"
// whether set or not.

void Config::printConfig()
{
    VDC_TRACE(TGroup::NONE, TLevel::SEVERE, "printConfig", "");
    // Leaves early when the tracer is silent, which saves putting together lines that nobody would
    // see.
    if (TraceFunctor<TraceWrapper>::isSilent()) {
        return;
    }
    printVersionAndSystem();
    for (const char* text : {"", "", RULE, "======  Tessaron client configuration  =====", RULE, ""}) {
        line(text);
    }
    // The order of sections is fixed by these calls and not by the table, so a new section has to
    // be added here to appear in the dump.
    printSection(NET);
    line("mediaDebug = " + n2s(mediaDebug));
    printSection(LOGGER);
    rule("Client configuration");
    printSection(CLIENT);
    line(RULE);
    line("Sip configuration");
    printSection(SIP);
    // The sections with a uniform layout: a title between rules, then the keys. The ones above are
    // written out because their headings differ.
    const std::pair<const char*, const char*> titledSections[] = {
        {"H323 configuration", H323},      {"Stun configuration:", STUN}, {"Turn configuration:", TURN},
        {"Tunnel configuration:", TUNNEL}, {"Cli configuration:", CLI},   {"Event configuration:", EVENT},
        {"Test configuration:", TEST},
    };
    for (const auto& [title, section] : titledSections) {
        rule(title);
        printSection(section);
    }
    line("");
    line(RULE);
    line("");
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
    line("Version     = " + SystemInfo::getVersion());
}

void Config::printSection(const char* section) const
{
    for (const ConfigKey& key : keys()) {
        // Compares the text and not the pointer, so a row matches whichever copy of the name it
        // was given.
        if (std::strcmp(key.section, section) == 0) {
            printKey(key);
        }
    }
}

void Config::printKey(const ConfigKey& key) const
{
    // The label replaces the key's name where that would mislead: the realm is stored under
    // "turnUser" and would otherwise print as a second user.
    const std::string label = std::string(key.label != nullptr ? key.label : key.name) + " = ";
    switch (key.show) {
    case Show::Hidden:
        return;
    case Show::Secret:
        // The value is not fetched at all here, so it cannot reach the log.
        line(label + SECRET);
        return;
    case Show::Digit:
        // Works for rows with a flag member; with another type std::get throws.
        line(label + n2s(this->*std::get<bool Config::*>(key.member) ? 1 : 0));
        return;
    case Show::ZrqbOnly:
        // While isH323Zrqb is false a line looks like "nofRasServers = 1 - no effect when not
        // ZRQB".
        line(label + valueText(key) + (isH323Zrqb ? "" : " - no effect when not ZRQB"));
        return;
    case Show::IncludedGroups:
        // Together with the next case this prints just one of the two lists: the included groups
        // if there are any, and otherwise the excluded ones.
        if (!logGroupsInclude.empty()) {
            line(label + valueText(key));
        }
        return;
    case Show::ExcludedGroups:
        if (logGroupsInclude.empty()) {
            line(label + valueText(key));
        }
        return;
    case Show::StaticRoutes:
        // One line for each route as it was parsed, and no line if there are none.
        for (const auto& [alias, address] : h323Routes) {
            line(label + alias + "@" + address + ",");
        }
        return;
    case Show::ConfigMode: {
        // Asks the getter because this key has no member, and so shows the mode in effect and not
        // the raw text of the file.
        const MultiConfigMode mode = getMultiConfigMode();
        line(label + n2s(static_cast<int>(mode)) + " (" + multiConfigModeName(mode) + ")");
        return;
    }
    case Show::Url:
        // Stripped once more at this point, so the dump does not depend on the checks made when
        // the value was read or set.
        line(label + HttpUtil::withoutUserInfo(valueText(key)));
        return;
    case Show::Value:
        line(label + valueText(key));
        return;
    }
}

// The member's value as the dump writes it; a flag held only in the model as its getter reads it.
std::string Config::valueText(const ConfigKey& key) const
{
    // The return type is spelled out because std::visit needs the same result type from every
    // alternative.
    return std::visit(
        [this, &key](auto pointer) -> std::string {
            using Member = decltype(pointer);
            if constexpr (std::is_same_v<Member, std::monostate>) {
                // Assumes that a row without a member holds a flag. One that does not, such as the
                // mode or the static routes, needs its own way of being shown, because
                // flagFromModel would throw for it.
                return boolText(flagFromModel(key.name));
            } else if constexpr (std::is_same_v<Member, bool Config::*>) {
                return boolText(this->*pointer);
            } else if constexpr (std::is_same_v<Member, std::string Config::*>) {
                return this->*pointer;
            } else {
                return n2s(this->*pointer);
            }
        },
        key.member);
}
