// The set, start, stop and newlog handlers of CliCommands.

#include "cli/CliCommands.h"

#include "cli/CliEngine.h"
#include "cli/CliMask.h"
#include "net/HttpUtil.h"
#include "sdk/core/Config.h"
#include "sdk/core/ConfigListener.h"
#include "sdk/core/Subsystems.h"
#include "util/Base64.h"
#include "util/LogHandler.h"
#include "util/NumberFormat.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

#include <climits>
#include <optional>
#include <unistd.h>

namespace {

// Carries out set, start, stop and newlog requests. A set request is looked up by command name in
// a table; most handlers check or join the parsed values and pass the result to a setter of the
// engine, whose reply text becomes the answer. The log size and the excluded log groups go
// straight to the configuration instead, in a fixed order: compare, store, write the file, notify
// the listeners. A word or number that fails a check here is refused before a setter is called, so
// the setting stays as it was.
const char* const SET_SUCCEEDED = "set succeeded";
const char* const SET_IGNORED = "set ignored (no changes)";
const char* const SET_FAILED = "set failed";

using IntSetter = int (CliEngine::*)(int, std::string&);
using TextSetter = int (CliEngine::*)(const std::string&, std::string&);

// Both bounds are inclusive. They are as wide as the parsed value, so the comparison needs no
// narrowing.
struct Range {
    long long low;
    long long high;
};
constexpr Range PORTS{0, 65535}; // 0 asks for a random port
// The upper bound is the largest int, which keeps the final cast in numberIn free of loss.
constexpr Range COUNTS{0, INT_MAX};
// The log size the configuration takes, in KiB; it refuses any other.
constexpr Range LOG_SIZES{100, 100000};

// A decimal number within the range, the whole token; none for anything else, so that a typo
// never reaches the store as 0.
std::optional<int> numberIn(const std::string& text, Range range)
{
    // Index of the first digit, after one optional sign.
    std::size_t i = text.size() > 0 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    // Refuses an empty text and a lone sign. The limit of 12 characters keeps the sum below far
    // inside a long long, so it cannot overflow; leading zeros count towards it.
    if (i == text.size() || text.size() > 12) {
        return std::nullopt;
    }
    long long value = 0;
    for (std::size_t k = i; k < text.size(); ++k) {
        // One foreign character refuses the whole token: "80x" does not become 80.
        if (text[k] < '0' || text[k] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[k] - '0');
    }
    value = text[0] == '-' ? -value : value;
    // Tested before the cast to int. With PORTS, "65535" passes while "65536" and "-1" are
    // refused.
    if (value < range.low || value > range.high) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

std::string notANumber(const std::string& text, Range range)
{
    // For a port of 70000 this reads "set failed, '70000' is not a number from 0 to 65535".
    return "set failed, '" + text + "' is not a number from " + n2s(range.low) + " to " + n2s(range.high);
}

// The value of a switch word: on, off, or none for a word of neither list.
std::optional<int> switchWord(const std::string& word, std::initializer_list<const char*> on,
                              std::initializer_list<const char*> off)
{
    for (const char* w : on) {
        // Compares the text, not the pointers, and is case-sensitive: "ON" matches neither list
        // when they hold "on" and "off".
        if (word == w) {
            return 1;
        }
    }
    for (const char* w : off) {
        if (word == w) {
            return 0;
        }
    }
    return std::nullopt;
}

std::optional<int> enabledWord(const std::string& word)
{
    return switchWord(word, {"true", "enabled", "yes", "1"}, {"false", "disabled", "no", "0"});
}

// The values as a comma list; a first value "-" stands for an empty list.
std::string commaList(const structCliCommand& cmd)
{
    // Reads the first value without a look at the count, so the parser must have delivered at
    // least one. The values a, b and c become "a,b,c".
    std::string list = cmd.values[0] == "-" ? "" : cmd.values[0];
    for (int i = 1; i < cmd.valueCount; ++i) {
        list += "," + cmd.values[i];
    }
    return list;
}

// The gatekeeper list pairs its addresses: a blank after every second one, but not at the end.
// The settings file cannot give back a value that ends in a blank, so the store refuses one,
// and an even count of addresses would never be stored.
std::string pairedList(const structCliCommand& cmd)
{
    std::string list = cmd.values[0] == "-" ? "" : cmd.values[0];
    for (int k = 1; k < cmd.valueCount; ++k) {
        // With k counted from 0, the odd positions close a pair. Four addresses a, b, c, d give
        // "a,b ,c,d": a blank after b, none after d, because k + 1 equals the count there.
        list += "," + cmd.values[k] + (k % 2 == 1 && k + 1 < cmd.valueCount ? " " : "");
    }
    return list;
}

// The setter is passed as a member pointer, so this one helper serves all engine setters that take
// a single text.
std::string callText(CliEngine* engine, TextSetter setter, const std::string& value)
{
    std::string reply;
    (void)(engine->*setter)(value, reply); // the reply says what happened
    return reply;
}

std::string callInt(CliEngine* engine, IntSetter setter, int value)
{
    std::string reply;
    (void)(engine->*setter)(value, reply); // the reply says what happened
    return reply;
}

std::string callNumber(CliEngine* engine, IntSetter setter, const std::string& text, Range range)
{
    std::optional<int> number = numberIn(text, range);
    // The setter runs only for a number in range; otherwise the refusal names the text and the
    // legal bounds.
    return number ? callInt(engine, setter, *number) : notANumber(text, range);
}

std::string callSwitch(CliEngine* engine, IntSetter setter, std::optional<int> value, const std::string& refusal)
{
    // The caller builds the refusal text in advance, whether or not it is needed; an empty value
    // selects it and leaves the setter uncalled.
    return value ? callInt(engine, setter, *value) : refusal;
}

// "set failed" with the words a command takes instead of the one given.
std::string unknownWord(const std::string& what, const std::string& word, const char* legal)
{
    return std::string(SET_FAILED) + ", unknown " + what + " '" + word + "', legal input is " + legal;
}

} // namespace

// ---- set ---------------------------------------------------------------------------------------

void CliCommands::set(structCliCommand* cmd, std::string& reply)
{
    // Stands as the answer when no handler has the name. A handler that is found replaces it
    // completely, even with an empty text.
    reply = SET_FAILED;
    const auto& handlers = setHandlers();
    if (auto handler = handlers.find(cmd->name); handler != handlers.end()) {
        reply = handler->second(*this, *cmd);
    }
}

const std::map<std::string, CliCommands::Handler>& CliCommands::setHandlers()
{
    using C = CliCommands;
    using S = const structCliCommand&;
    // The handlers of single values hand them to the engine's command handler.
    auto text = [](TextSetter setter) {
        // The setter is captured by value because the handler lives on in the static table after
        // this factory has returned.
        return [setter](C& c, S cmd) { return callText(c.engine, setter, cmd.values[0]); };
    };
    auto list = [](TextSetter setter) {
        return [setter](C& c, S cmd) { return callText(c.engine, setter, commaList(cmd)); };
    };
    auto number = [](IntSetter setter, Range range) {
        return [setter, range](C& c, S cmd) { return callNumber(c.engine, setter, cmd.values[0], range); };
    };
    // The mode is tested before the number is parsed, so outside ZRQB mode even a malformed number
    // gets the NOT_IN_ZRQB text.
    auto zrqbNumber = [](IntSetter setter) {
        return [setter](C& c, S cmd) {
            return c.config->getIsH323Zrqb() ? callNumber(c.engine, setter, cmd.values[0], COUNTS) : NOT_IN_ZRQB;
        };
    };
    auto onOff = [](IntSetter setter) {
        return [setter](C& c, S cmd) {
            return callSwitch(c.engine, setter, switchWord(cmd.values[0], {"on"}, {"off"}),
                              unknownWord("multi-tcp state", cmd.values[0], "'on' and 'off'"));
        };
    };
    // The refusal passed in ends with an opening quote; the handler appends the word and the
    // closing one, as in "unknown ICE enabled state 'maybe'".
    auto enabled = [](IntSetter setter, std::string refusal) {
        return [setter, refusal](C& c, S cmd) {
            return callSwitch(c.engine, setter, enabledWord(cmd.values[0]), refusal + cmd.values[0] + "'");
        };
    };
    // Built once and shared by all instances. Member functions fit beside the lambdas because
    // std::function calls them on its first argument, the CliCommands object. The keys are matched
    // exactly, including capitals as in "turnCred".
    static const std::map<std::string, Handler> handlers{
        {"user", &C::setUser},
        {"turnCred", &C::setTurnCredentials},
        {"logsize", &C::setLogSize},
        {"logexclude", &C::setLogExclude},
        {"httpproxy", &C::setHttpProxy},
        {"servers", list(&CliEngine::setProxyServerAddresses)},
        {"stunServers", list(&CliEngine::setStunServers)},
        {"turnServers", list(&CliEngine::setTurnServers)},
        {"h46018servers",
         [](C& c, S cmd) { return callText(c.engine, &CliEngine::setH46018Servers, pairedList(cmd)); }},
        {"localip", text(&CliEngine::setLocalIPAddress)},
        {"loglevel", text(&CliEngine::setLogLevel)},
        {"sipport", number(&CliEngine::setSipPort, PORTS)},
        {"h323port", number(&CliEngine::setH323Port, PORTS)},
        {"rasport", number(&CliEngine::setRasPort, PORTS)},
        {"h245port", number(&CliEngine::setH245Port, PORTS)},
        {"h46019rtpport", number(&CliEngine::setH46019RtpPort, PORTS)},
        {"h323regttl", zrqbNumber(&CliEngine::setH323RegTtl)},
        {"nofrasservers", zrqbNumber(&CliEngine::setNofRasServers)},
        {"zrqbid", zrqbNumber(&CliEngine::setRasServerAppId)},
        {"multiTcpOnAudio", onOff(&CliEngine::setEnableMultiOnAudio)},
        {"multiTcpOnVideo", onOff(&CliEngine::setEnableMultiOnVideo)},
        {"enableIce", enabled(&CliEngine::setIceEnabled, "set failed, unknown ICE enabled state '")},
        {"enableStun", enabled(&CliEngine::setStunEnabled, "set failed, unknown stun enabled state'")},
        {"enableTurn", enabled(&CliEngine::setTurnEnabled, "set failed, unknown turn enabled state'")},
        {"iszrqb", &C::setIsZrqb},
        {"tunnelmode", &C::setTunnelMode},
        {"signalingmode", &C::setSignalingMode},
        {"servicemode", &C::setServiceMode},
        {"multiTcpConfigMode", &C::setMultiTcpConfigMode},
    };
    return handlers;
}

std::string CliCommands::setIsZrqb(const structCliCommand& cmd)
{
    // Accepts "true", "1", "false" and "0" as well, though the refusal lists only 'on' and 'off'.
    return callSwitch(engine, &CliEngine::setIsZrqb,
                      switchWord(cmd.values[0], {"on", "true", "1"}, {"off", "false", "0"}),
                      unknownWord("ZRQB mode", cmd.values[0], "'on' and 'off'"));
}

std::string CliCommands::setTunnelMode(const structCliCommand& cmd)
{
    return callSwitch(engine, &CliEngine::setAlwaysTunnelMedia, switchWord(cmd.values[0], {"always"}, {"auto"}),
                      "set failed, unknown tunnel mode, legal input is 'always' and 'auto'");
}

std::string CliCommands::setSignalingMode(const structCliCommand& cmd)
{
    const std::string& v = cmd.values[0];
    // Both "tunnel" and "tunneled" are let through and reach the engine as typed; no spelling is
    // mapped to the other here.
    const bool known = v == "tunnel" || v == "tunneled" || v == "udp" || v == "tcp" || v == "auto";
    return known ? callText(engine, &CliEngine::setSignalingMode, v)
                 : "set signalingmode failed, unknown mode. Valid modes are [udp | tcp | auto | tunneled]";
}

std::string CliCommands::setServiceMode(const structCliCommand& cmd)
{
    std::optional<int> locked = switchWord(cmd.values[0], {"lock", "locked"}, {"unlock", "unlocked"});
    if (!locked) {
        return "set failed, unknown service mode. Valid modes are [lock | unlock]";
    }
    std::string reply;
    (void)engine->setServiceMode(*locked == 1, reply);
    return reply;
}

std::string CliCommands::setMultiTcpConfigMode(const structCliCommand& cmd)
{
    // 1 and 0 only tell the two words apart. They are translated to the named constants below, so
    // nothing depends on the constants' numeric values.
    std::optional<int> mode = switchWord(cmd.values[0], {"client"}, {"server"});
    if (!mode) {
        return unknownWord("multi-tcp config mode", cmd.values[0], "'server' and 'client'");
    }
    std::string reply;
    (void)engine->setMultiConfigMode(*mode == 1 ? MULTI_CONFIG_CLIENT : MULTI_CONFIG_SERVER, reply);
    return reply;
}

std::string CliCommands::setUser(const structCliCommand& cmd)
{
    std::string reply;
    // The count is tested first: "-" clears the user only when it stands alone, while two values
    // are always taken as user and password. A single other value changes nothing.
    if (cmd.valueCount >= 2) {
        (void)engine->setUser(cmd.values[0], cmd.values[1], reply); // further values are ignored
    } else if (cmd.values[0] == "-") {
        (void)engine->setUser("", "", reply);
    } else {
        reply = "Incorrect no of parameters";
    }
    return reply;
}

std::string CliCommands::setTurnCredentials(const structCliCommand& cmd)
{
    std::string reply = SET_FAILED;
    // Tested before the count, so a leading "-" clears the credentials whatever follows it.
    if (cmd.values[0] == "-") {
        (void)engine->setTurnCredentials();
        // Clearing gives no reply text of its own, so the failure text set at the start has to be
        // removed.
        reply.clear();
    } else if (cmd.valueCount >= 3) {
        (void)engine->setTurnCredentials(cmd.values[0], cmd.values[1], cmd.values[2], reply);
    } else {
        reply += ", give a user, a realm and a password, or '-' to clear them";
    }
    return reply;
}

std::string CliCommands::setLogSize(const structCliCommand& cmd)
{
    // Parsed with the wide range on purpose of the two messages: "abc" is refused here as no
    // number, while "50" passes and is refused by the store below with the limits in KiB.
    std::optional<int> size = numberIn(cmd.values[0], COUNTS);
    if (!size) {
        return notANumber(cmd.values[0], COUNTS);
    }
    // An unchanged size ends here, which spares the file a write and the listeners a notice.
    if (*size == config->getMaxLogFileSize()) {
        return SET_IGNORED;
    }
    if (!config->setMaxLogFileSize(*size)) {
        return std::string(SET_FAILED) + ", " + n2s(*size) + " KiB is not a log size from " + n2s(LOG_SIZES.low) +
               " to " + n2s(LOG_SIZES.high) + " KiB";
    }
    // Reached only after the store took the value. The file is written first, so listeners are
    // told of a size that has already been handed to the settings file.
    config->writeConfigFile();
    config->notifyListeners(CP_MAX_LOG_FILE_SIZE);
    return SET_SUCCEEDED;
}

std::string CliCommands::setLogExclude(const structCliCommand& cmd)
{
    std::string groups = cmd.values[0];
    for (int i = 1; i < cmd.valueCount; ++i) {
        groups += "," + cmd.values[i];
    }
    // Compares the joined text, so the order of the groups matters: "a,b" after "b,a" counts as a
    // change.
    if (groups == config->getLogGroupsExclude()) {
        return SET_IGNORED;
    }
    // A refusal returns before the file is written or a listener is told.
    if (!config->setLogGroupsExclude(groups)) {
        return std::string(SET_FAILED) + ", the groups cannot be kept in the settings file";
    }
    config->writeConfigFile();
    config->notifyListeners(CP_LOG_GROUPS_EXCLUDE);
    return SET_SUCCEEDED;
}

// ---- start, stop, newlog -----------------------------------------------------------------------

void CliCommands::start(structCliCommand*, std::string& reply)
{
    // The process that answers this request is itself the running client, so there is nothing to
    // launch; the reply only names its process id.
    reply = n2s(::getpid()) + " is already running";
}

void CliCommands::stop(structCliCommand*, std::string& reply)
{
    // The manager asks the engine to stop once this reply is on its way.
    reply = "stopped pid " + n2s(::getpid());
}

std::string CliCommands::newlog()
{
    // The handler may be null. The test below must check that first, since the file name is read
    // through this pointer.
    LogHandler* log = Subsystems::getLogHandler();
    // A handler without a file (log lines to the application's callback) has nothing to rotate.
    if (log == nullptr || log->logFilename()[0] == '\0') {
        return "No logging is enabled - cannot rotate";
    }
    // Any failure to rotate is answered with this one explanation, together with the name of the
    // file still in use.
    if (!log->newLog()) {
        return std::string("Synchronous logging is enabled - cannot rotate, logging continues in ") +
               log->logFilename();
    }
    return "Flushed the old and started a new log file";
}
