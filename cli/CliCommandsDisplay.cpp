// The display handlers of CliCommands.

#include "cli/CliCommands.h"

#include "cli/CliEngine.h"
#include "sdk/core/Config.h"
#include "sdk/core/ConnectError.h"
#include "sdk/core/Subsystems.h"
#include "util/Base64.h"
#include "util/LogHandler.h"
#include "util/NumberFormat.h"
#include "util/StringUtil.h"
#include "util/Utils.h"

#include <algorithm>

namespace {

// Answers display requests: the dispatcher looks up the command name in a fixed table and runs the
// handler it finds, which reads settings from the configuration and live state from the engine.
// The engine's answers are mostly optionals; an empty one becomes a zero, a short text or nothing
// at all, so a display also works while the client is not running. Tables grow column by column in
// two strings, one for names and one for values, and are joined by a line break at the end.
const int WORKING_DIRECTORY_SIZE = 200;

// A comma list shown with blanks; "not set" when empty.
std::string blankList(std::string list)
{
    if (list.empty()) {
        return "not set";
    }
    // The list is a copy, so the stored setting keeps its commas: "a,b,c" is shown as "a b c".
    std::replace(list.begin(), list.end(), ',', ' ');
    return list;
}

const char* trueFalse(bool on)
{
    return on ? "true" : "false";
}

// The user id of stored proxy credentials (Base64 of user:password); "-" for anything else.
std::string credentialUser(const std::string& stored)
{
    std::vector<std::string> pieces;
    StringUtil::split(Base64::decode(stored), ":", &pieces);
    // Only the first piece is handed out; the decoded password stays inside this function.
    return !stored.empty() && pieces.size() == 2 ? pieces[0] : "-";
}

// Absolute means a leading '/' or a colon in second place, as in "C:/logs". An empty text is not
// relative either, so no working directory is put before it.
bool isRelative(const std::string& dir)
{
    return !dir.empty() && dir[0] != '/' && (dir.size() < 2 || dir[1] != ':');
}

// The folder of the engine's log file; empty when it writes none.
std::string engineLogFolder()
{
    LogHandler* log = Subsystems::getLogHandler();
    const std::string path = log != nullptr ? log->logFilename() : "";
    // Cuts before the last slash: "/var/log/x.log" gives "/var/log". Without a log handler the
    // path is empty, no slash is found and the result is empty too.
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

} // namespace

void CliCommands::AppendTable(std::string& names, std::string& values, std::string name, std::string value)
{
    const std::string& wider = name.size() >= value.size() ? name : value;
    const std::size_t width = wider.size() + (!wider.empty() && wider.back() == ' ' ? 0 : 1);
    // The width is at least the size of both texts, so resize only pads and never cuts. It must be
    // worked out before this line, as the wider text is a reference to one of the two strings
    // changed here.
    name.resize(width, ' ');
    value.resize(width, ' ');
    names += name;
    values += value;
}

void CliCommands::display(structCliCommand* cmd, std::string& reply)
{
    // A command name without a display handler leaves the reply empty.
    reply.clear();
    const auto& handlers = displayHandlers();
    if (auto handler = handlers.find(cmd->name); handler != handlers.end()) {
        reply = handler->second(*this, *cmd);
    }
}

// The table is built on the first call and shared by all instances. That is why handlers capture
// no object and get the instance and the matched entry as arguments.
const std::map<std::string, CliCommands::Handler>& CliCommands::displayHandlers()
{
    using C = CliCommands;
    using S = const structCliCommand&;
    // Makes a handler from a configuration getter. The mode is tested each time the handler runs,
    // not when the table is built, so a switch of ZRQB mode shows in the next display.
    auto zrqbNumber = [](unsigned (Config::*getter)() const) {
        return [getter](C& c, S) { return c.config->getIsH323Zrqb() ? n2s((c.config->*getter)()) : NOT_IN_ZRQB; };
    };
    static const std::map<std::string, Handler> handlers{
        {"user", [](C& c, S) { return c.config->getUserId(); }},
        {"servers", [](C& c, S) { return blankList(c.config->getProxyServerAddresses()); }},
        {"localip",
         [](C& c, S) {
             const std::string address = c.config->getLocalAddress();
             return address.empty() ? std::string("0.0.0.0") : address;
         }},
        {"sipport",
         [](C& c, S) {
             unsigned port = c.config->getLocalSipPort();
             // A configured port of 0 leaves the choice open, so the engine is asked for the port
             // it listens on. The answer stays 0 when it has none.
             if (port == 0) {
                 port = static_cast<unsigned>(c.engine->sipListenPort().value_or(0));
             }
             return n2s(port);
         }},
        {"httpproxy", [](C& c, S cmd) { return c.displayHttpProxy(cmd); }},
        {"tunnelmode", [](C& c, S) { return std::string(c.config->getAlwaysTunnelMedia() ? "always" : "auto"); }},
        {"logsize", [](C& c, S) { return n2s(c.config->getMaxLogFileSize()); }},
        {"log", [](C& c, S) { return c.displayLogFiles(); }},
        {"loglevel", [](C& c, S) { return c.config->getLogLevel(); }},
        {"logexclude", [](C& c, S) { return blankList(c.config->getLogGroupsExclude()); }},
        {"registrations", [](C& c, S) { return c.displayRegistrations(); }},
        {"calls", [](C& c, S) { return c.displayCalls(); }},
        {"dump", [](C& c, S) { return c.engine->sipDump().value_or("Not running."); }},
        {"status",
         [](C& c, S) {
             Event::EventState state{};
             std::string reply;
             (void)c.engine->getStatus(&state, nullptr, reply); // empty when the engine cannot tell
             // The count is only added to a status text that exists; otherwise the reply would
             // hold a lone line about shed messages.
             if (const std::optional<std::uint64_t> shed = c.engine->sipMessagesShed(); shed && !reply.empty()) {
                 reply += "\nSIP messages shed: " + n2s(*shed);
             }
             return reply;
         }},
        {"tunnelport", [](C& c, S) { return n2s(c.engine->localTunnelPort().value_or(0)); }},
        {"fwtype", [](C& c, S) { return c.engine->natTypeName().value_or("NotRunning"); }},
        {"version", [](C&, S) { return std::string(VERSION); }},
        {"signalingmode", [](C& c, S) { return c.config->getSignalingMode(); }},
        {"servicemode", [](C& c, S) { return std::string(c.config->getClientLocked() ? "locked" : "unlocked"); }},
        {"statusdetail", [](C& c, S) { return c.display_status_detail(); }},
        {"enableIce",
         [](C& c, S) {
             return std::string(c.config->getIceEnabled() ? "true (ICE is enabled)" : "false (ICE is disabled)");
         }},
        {"enableStun",
         [](C& c, S) {
             return std::string(c.config->enableStunMedia() ? "true (STUN is enabled)" : "false (STUN is disabled)");
         }},
        {"enableTurn",
         [](C& c, S) {
             return std::string(c.config->enableTurnMedia() ? "true (TURN is enabled)" : "false (TURN is disabled)");
         }},
        {"stunServers", [](C& c, S) { return blankList(c.config->getStunServers()); }},
        {"turnServers", [](C& c, S) { return blankList(c.config->getTurnServers()); }},
        {"multiTcpConfigMode",
         [](C& c, S) {
             return std::string(c.config->getMultiConfigMode() == MULTI_CONFIG_CLIENT
                                    ? "client (multi-tcp configured by client)"
                                    : "server (multi-tcp configured by server)");
         }},
        {"multiTcpOnAudio", [](C& c, S) { return std::string(c.config->getEnableMultiOnAudio() ? "on" : "off"); }},
        {"multiTcpOnVideo", [](C& c, S) { return std::string(c.config->getEnableMultiOnVideo() ? "on" : "off"); }},
        {"h323port", [](C& c, S) { return n2s(c.config->getLocalH323Port()); }},
        {"rasport", [](C& c, S) { return n2s(c.config->getLocalRasPort()); }},
        {"h245port", [](C& c, S) { return n2s(c.config->getLocalH245Port()); }},
        {"h46019rtpport",
         [](C& c, S) {
             const unsigned port = c.config->getLocalH46019RtpPort();
             // The RTCP port is not a setting of its own but the RTP port plus one: 5000 is shown
             // as "rtp=5000 rtcp=5001".
             return "rtp=" + n2s(port) + " rtcp=" + n2s(port + 1);
         }},
        {"iszrqb",
         [](C& c, S) { return std::string(c.config->getIsH323Zrqb() ? "Running in ZRQB mode" : "Not in ZRQB mode"); }},
        {"h323regttl",
         [](C& c, S) { return c.config->getIsH323Zrqb() ? n2s(c.config->getH323RegTtl()) + " seconds" : NOT_IN_ZRQB; }},
        {"h46018servers",
         [](C& c, S) {
             return (c.config->getIsH323Zrqb() ? "Address of H323 Gatekeeper = " : "Address of H460.18/19 TS = ") +
                    c.config->getH46018Servers();
         }},
        {"nofrasservers", zrqbNumber(&Config::getNofRasServers)},
        {"zrqbid", zrqbNumber(&Config::getRasServerAppId)},
        {"h323enabled", [](C& c, S) { return std::string(c.config->getH323Enabled() ? "enabled" : "disabled"); }},
        {"turnCred",
         [](C& c, S) { return c.config->getTurnUser() + ":" + c.config->getTurnRealm() + ":*****"; }}, // never the key
        {"vds", [](C& c, S) { return c.display_vds(); }},
    };
    return handlers;
}

std::string CliCommands::displayHttpProxy(const structCliCommand& cmd) const
{
    const std::string address = config->getHttpProxyAddress();
    const std::string pac = config->getProxyAutoConfigUrl();
    const std::string user = credentialUser(config->getHttpProxyCredentials());
    // Auto-detection does not count here: "direct" is true as soon as neither a proxy address nor
    // a script URL is set, even with the switch on.
    const bool direct = isNoProxy(address) && pac.empty();
    const bool autoDetect = config->getAutoDetect();
    // A single option is answered with its bare value, without a heading. Any other count gives
    // the full table below.
    if (cmd.valueCount == 1) {
        const std::string& option = cmd.optionNames[0];
        if (option == "direct") {
            return trueFalse(direct);
        }
        if (option == "addr") {
            return isNoProxy(address) ? "-" : address;
        }
        if (option == "script") {
            return pac.empty() ? "-" : pac;
        }
        // The last two options share this line: whatever is not "cred" is answered with the
        // auto-detect switch.
        return option == "cred" ? user : trueFalse(autoDetect);
    }
    std::string names;
    std::string values;
    // The trailing blanks are part of the layout: both words fill seven characters, so the columns
    // that follow do not move when the flag changes.
    AppendTable(names, values, "direct", direct ? "true   " : "false  ");
    AppendTable(names, values, "addr", isNoProxy(address) ? "-    " : address);
    AppendTable(names, values, "script", pac.empty() ? "-      " : pac);
    AppendTable(names, values, "cred", user);
    AppendTable(names, values, "auto", autoDetect ? "true " : "false ");
    return names + "\n" + values;
}

std::string CliCommands::displayLogFiles() const
{
    // Without a folder of its own the engine logs beside its configuration, not in the working
    // directory: show where its file is.
    std::string dir = config->getLogDirectory();
    if (dir.empty()) {
        dir = engineLogFolder();
    }
    if (dir.empty()) {
        dir = "logs";
    }
    char workingDirectory[WORKING_DIRECTORY_SIZE];
    // Turns "logs" into "/home/app/logs" when the process runs in "/home/app". If the working
    // directory cannot be read, for instance because it does not fit the buffer, the relative path
    // is used as it is.
    if (isRelative(dir) && Utils::getcwd(workingDirectory, WORKING_DIRECTORY_SIZE) != nullptr) {
        dir = std::string(workingDirectory) + "/" + dir;
    }
    const std::vector<std::string> names = Utils::logFileEntries(dir, "vdclient");
    if (names.empty()) {
        return "no log files found";
    }
    std::string text;
    for (const std::string& name : names) {
        // The separator goes before each name but the first, so the list has no trailing comma.
        // Every entry carries the folder, giving full paths.
        text += (text.empty() ? "" : ", ") + dir + "/" + name;
    }
    return text;
}

std::string CliCommands::displayRegistrations()
{
    // Nothing is put between heading and listing, so a line break there has to come from the
    // engine's text. Without a listing only the heading is answered.
    return "UserID Address Protocol Mode TTL(s) ClientType" + engine->registrationListing().value_or("");
}

std::string CliCommands::displayCalls()
{
    return "Caller Callee Call-ID MediaMethod Streams State" + engine->callListing().value_or("");
}

std::string CliCommands::display_vds()
{
    std::string names;
    std::string values;
    AppendTable(names, values, "tunnelmode", config->getAlwaysTunnelMedia() ? "always" : "auto");
    AppendTable(names, values, "signalingmode", config->getSignalingMode());
    AppendTable(names, values, "stun", trueFalse(config->enableStunMedia()));
    AppendTable(names, values, "turn", trueFalse(config->enableTurnMedia()));
    AppendTable(names, values, "ice", trueFalse(config->getIceEnabled()));
    // The column is left out, not filled with a placeholder, when the engine has no NAT type to
    // give.
    if (std::optional<std::string> natType = engine->natTypeName()) {
        AppendTable(names, values, "fwtype", *natType);
    }
    std::optional<std::string> registrations = engine->registrationListing();
    // The registration listing decides for both lists: if it is missing, the calls are not asked
    // for and one sentence replaces them.
    const std::string lists = registrations ? *registrations + "\n" + engine->callListing().value_or("")
                                            : "Not running. No registrations/calls.";
    std::string text = names + "\n" + values + "\n\n" + lists;
    const std::string detail = display_status_detail();
    // Relies on the leading code that display_status_detail writes: "0 No problem" and "0
    // NotRunning" both start with '0' and add no error section. A change to those texts must keep
    // the zero in front.
    if (detail.empty() || detail[0] != '0') {
        text += "\n\nError status: \n" + detail;
    }
    return text;
}

std::string CliCommands::display_status_detail()
{
    // Three outcomes are packed in here: no value means the client is not running, a null pointer
    // means it runs without an error, and any other pointer is the error to describe.
    std::optional<const ConnectError*> error = engine->tunnelConnectError();
    if (!error) {
        return "0 NotRunning The client is not running (no reply on " + config->getCliAddress() + ":" +
               n2s(config->getCliPort()) + ")";
    }
    if (*error == nullptr) {
        return "0 No problem";
    }
    return n2s((*error)->code) + " " + (*error)->description;
}
