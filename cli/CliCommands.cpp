/*
 * Turns one command line into a filled table entry that the caller can execute, or into an error
 * reply. The constructor builds the table once; parseCommand then splits the line, picks the entry
 * by mode and name, and lets a parser for that mode write the values, option names and normalized
 * text into the entry itself. An entry therefore holds the state of its latest parse, and the
 * caller gets a pointer into the table rather than a copy. The usage strings double as
 * permissions: an empty set or display usage means that mode is refused. Failures go through one
 * function, which prints to the console or writes to the log.
 */
#include "cli/CliCommands.h"

#include "cli/CliMask.h"
#include "util/NumberFormat.h"
#include "util/StringUtil.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/TraceFunctor.h"

#include <cstdio>

const char* const CliCommands::CLASSNAME = "CliCommands";
const char* const CliCommands::VERSION = "3.0.0-0078";
const char* const CliCommands::NOT_IN_ZRQB = "Parameter has no effect while NOT in ZRQB mode";

// A parse failure: the reply, what follows it in the log line, and the usage a console user sees.
struct CliCommands::Failure {
    std::string message;
    // Appended to the log line as it stands, while the message is escaped first; callers build it
    // from maskedLine, not from the raw line.
    std::string logSuffix;
    std::string consoleUsage;
};

namespace {

// Has no line end of its own; each user appends a tail such as "|help]\n".
const char* const USAGE_HEAD = " [[set|display] <cli-cmd> params...]|start <path>|stop";
const char* const INDENT = "       ";

bool isMode(const std::string& word)
{
    // All of these but set and display are also names in the table, which is how parseCommand
    // finds their entries by the first token.
    return word == "set" || word == "display" || word == "start" || word == "stop" || word == "help" ||
           word == "newlog";
}

bool standsAlone(const std::string& word)
{
    // "start" is left out because it needs a path, so "start" alone is answered with too few
    // parameters.
    return word == "stop" || word == "help" || word == "newlog";
}

// Puts single spaces between the first `count` values; count must not exceed MAX_VALUES, and 0
// gives an empty string.
std::string joined(const std::array<std::string, structCliCommand::MAX_VALUES>& values, int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += (i == 0 ? "" : " ") + values[i];
    }
    return text;
}

int optionIndex(const structCliCommand& cmd, const std::string& word)
{
    // Only the first optionCount slots are in use. The match is exact and case-sensitive, and -1
    // means the word is not an option of this entry.
    for (int i = 0; i < cmd.optionCount; ++i) {
        if (cmd.options[i] == word) {
            return i;
        }
    }
    return -1;
}

} // namespace

CliCommands::CliCommands(Config* config, CliEngine* engine, bool console)
    : console(console),
      config(config),
      engine(engine)
{
    init();
}

// ---- The table ---------------------------------------------------------------------------------

void CliCommands::add(const char* name, int paramCount, const std::string& setArguments, bool displayAllowed)
{
    // The commands array needs room for every entry init() adds. The new entry is always the last
    // one, which callers rely on when they adjust commands[commandCount - 1] afterwards.
    structCliCommand& cmd = commands[commandCount++];
    cmd = structCliCommand{};
    cmd.name = name;
    cmd.paramCount = paramCount;
    // No arguments text means no set usage, and so no set mode: add("log", 1, "", true) permits
    // "display log" but makes parseCommand refuse "set log x".
    cmd.setUsage = setArguments.empty() ? "" : "set " + cmd.name + " " + setArguments;
    cmd.displayUsage = displayAllowed ? "display " + cmd.name : "";
}

void CliCommands::addHttpProxy()
{
    // The 0 is not consulted when setting: an entry with options goes to parseSetOptions, which
    // counts arguments per option instead.
    add("httpproxy", 0, "", true);
    structCliCommand& cmd = commands[commandCount - 1];
    const std::array<std::pair<const char*, int>, 5> options{
        {{"direct", 0}, {"addr", 1}, {"script", 1}, {"cred", 2}, {"auto", 0}}};
    for (const auto& [word, argumentCount] : options) {
        cmd.options[cmd.optionCount] = word;
        // The increment belongs to this second assignment, so that the word and its argument count
        // land in the same slot.
        cmd.optionArgCounts[cmd.optionCount++] = argumentCount;
    }
    cmd.setUsage = "set httpproxy <option1> [<option2> [...]]\n"
                   "where option: auto | direct | addr <url> | script <url> | cred <userid> <passwd>";
    cmd.displayUsage = "display httpproxy [auto] | [direct] | [addr] | [script] | [cred]\n";
}

void CliCommands::init()
{
    const int ONE_OR_MORE = structCliCommand::ONE_OR_MORE;
    commandCount = 0;
    // ONE_OR_MORE makes the parser check only for at least one value and at most MAX_VALUES; the
    // exact number named in the usage text is not enforced here.
    add("user", ONE_OR_MORE, "<userid> <passwd>", true);
    add("servers", ONE_OR_MORE, "<address>", true);
    add("localip", 1, "<address>", true);
    add("sipport", 1, "<address>", true);
    addHttpProxy();
    add("tunnelmode", 1, "<auto|always>", true);
    add("logsize", 1, "<size>", true);
    for (const char* name : {"log", "registrations", "calls", "dump"}) {
        add(name, 1, "", true);
    }
    // With neither set nor display usage, "set start" and "display start" are refused and usage()
    // skips the entry. Its parameter count is not consulted either, since parseStart does its own
    // counting; the same holds for stop, checked in parseMode.
    add("start", ONE_OR_MORE, "", false);
    commands[commandCount - 1].otherUsage = "start <path to executable>";
    add("stop", 1, "", false);
    commands[commandCount - 1].otherUsage = "stop";
    add("loglevel", 1, "<level>", true);
    add("logexclude", ONE_OR_MORE, "<log groups>", true);
    for (const char* name : {"status", "tunnelport", "fwtype", "version"}) {
        add(name, 1, "", true);
    }
    add("signalingmode", 1, "<udp|tcp|auto|tunneled>", true);
    add("statusdetail", 1, "", true);
    add("servicemode", 1, "<lock|unlock>", true);
    for (const char* name : {"enableIce", "enableStun", "enableTurn"}) {
        add(name, 1, "<true|false>", true);
    }
    add("stunServers", ONE_OR_MORE, "<address1 address2:port ...>", true);
    add("turnServers", ONE_OR_MORE, "<address1 address2:port ...>", true);
    add("multiTcpConfigMode", 1, "<server|client>", true);
    add("multiTcpOnAudio", 1, "<on|off>", true);
    add("multiTcpOnVideo", 1, "<on|off>", true);
    for (const char* name : {"help", "newlog"}) {
        add(name, 0, "", false);
        // Gives the entry a usage line, so that usage() lists it without a "display" in front.
        commands[commandCount - 1].displayUsage = name; // the bare word
    }
    add("h323port", 1, "<port>", true);
    add("rasport", 1, "<port>", true);
    add("iszrqb", 1, "<true|false>", true);
    add("h323regttl", 1, "<seconds>", true);
    add("h46018servers", ONE_OR_MORE, "<address|address:port>", true);
    add("nofrasservers", 1, "<number>", true);
    add("zrqbid", 1, "<number>", true);
    add("h245port", 1, "<port>", true);
    add("h46019rtpport", 1, "<port>", true);
    add("h323enabled", 1, "", true);
    add("turnCred", ONE_OR_MORE, "<user> <realm> <password>", true);
    add("vds", 1, "", true);
}

// ---- Usage -------------------------------------------------------------------------------------

std::string CliCommands::usage() const
{
    std::string text = "usage: " + progName + USAGE_HEAD + "]\n";
    for (int i = 0; i < commandCount; ++i) {
        const structCliCommand& cmd = commands[i];
        // Leaves out start and stop, which the head line already names.
        if (cmd.setUsage.empty() && cmd.displayUsage.empty()) {
            continue;
        }
        text += "\n";
        if (!cmd.setUsage.empty()) {
            text += INDENT + progName + " " + cmd.setUsage + "\n";
        }
        if (!cmd.displayUsage.empty()) {
            text += INDENT + progName + " " + cmd.displayUsage + "\n";
        }
    }
    return text;
}

std::string CliCommands::usageCmd(int index) const
{
    // Every case but the last picks a single form for `shown`; an entry with both set and display
    // usage, and no other text, returns two lines directly.
    const structCliCommand& cmd = commands[index];
    std::string shown;
    if (cmd.setUsage.empty() && cmd.displayUsage.empty()) {
        shown = cmd.otherUsage; // start and stop are modes of their own
    } else if (cmd.setUsage.empty()) {
        shown = cmd.displayUsage;
    } else if (cmd.displayUsage.empty()) {
        shown = cmd.setUsage;
    } else if (!cmd.otherUsage.empty()) {
        shown = cmd.otherUsage;
    } else {
        return "usage: " + progName + " " + cmd.setUsage + "\n" + INDENT + progName + " " + cmd.displayUsage + "\n";
    }
    return "usage: " + progName + " " + shown + "\n";
}

// ---- The parser --------------------------------------------------------------------------------

int CliCommands::findCommand(const std::string& name) const
{
    for (int i = 0; i < commandCount; ++i) {
        if (commands[i].name == name) {
            return i;
        }
    }
    return -1;
}

bool CliCommands::fail(const Failure& failure, std::string& reply) const
{
    // A console user gets the message and usage on stdout, flushed at once; otherwise the message
    // is logged, with control characters escaped because it can contain words from the input. The
    // reply carries the bare message in both cases, and the constant false lets callers write
    // "return fail(...)".
    if (console) {
        std::string text = failure.message + "\n" + failure.consoleUsage;
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    } else {
        VDC_TRACE(TGroup::CLI, TLevel::SEVERE, "parseCommand", CliMask::escapeControl(failure.message) + failure.logSuffix);
    }
    reply = failure.message;
    return false;
}

bool CliCommands::wrongCount(int index, std::string& reply) const
{
    return fail({"Incorrect no of parameters", " in  " + maskedLine, usageCmd(index)}, reply);
}

// Writes *out only on success. The pointer leads into the table, so a later parse of the same
// command overwrites what it shows; use the result before parsing again.
bool CliCommands::parseCommand(std::string name, std::string line, structCliCommand** out, std::string& reply)
{
    // progName and maskedLine are set before any check, because the failure texts and usageCmd
    // read them.
    progName = std::move(name);
    maskedLine = CliMask::forLog(line);
    std::vector<std::string> tokens;
    StringUtil::split(line, " ", &tokens);

    const std::string head = "usage: " + progName + USAGE_HEAD;
    // Guarantees a second token for set, display and start, which the lookup below and parseStart
    // depend on. "stop" passes with one token, "set" does not.
    if (tokens.size() < 2 && !(tokens.size() == 1 && standsAlone(tokens[0]))) {
        return fail({"Too few parameters", ", cmd: " + maskedLine + ", tokens.size: " + n2s(tokens.size()),
                     head + "|newlog|help]\n"},
                    reply);
    }
    const std::string& mode = tokens[0];
    if (!isMode(mode)) {
        return fail({"Unknown CLI mode, only set/display/start/stop/newlog/help allowed", ", cmd: " + maskedLine,
                     head + "|help]\n"},
                    reply);
    }
    const bool named = mode == "set" || mode == "display";
    const int index = findCommand(named ? tokens[1] : tokens[0]);
    if (index < 0) {
        return fail({"Unknown cmd name", ", cmd: " + maskedLine, head + "]\n"}, reply);
    }
    structCliCommand& cmd = commands[index];
    if (mode == "set" && cmd.setUsage.empty()) {
        return fail({"Set mode not allowed for " + cmd.name, "", usageCmd(index)}, reply);
    }
    if (mode == "display" && cmd.displayUsage.empty()) {
        return fail({"Display mode not allowed for " + cmd.name, "", usageCmd(index)}, reply);
    }
    cmd.mode = mode;
    if (!parseMode(index, mode, tokens, reply)) {
        return false;
    }
    // cmdText holds the values in clear, so it is masked again for the log.
    VDC_TRACE(TGroup::CLI, TLevel::INFO, "parseCommand", "Cmd: " + CliMask::forLog(cmd.cmdText));
    *out = &cmd;
    return true;
}

bool CliCommands::parseMode(int index, const std::string& mode, const std::vector<std::string>& tokens,
                            std::string& reply)
{
    structCliCommand& cmd = commands[index];
    if (mode == "display") {
        return parseDisplay(cmd, tokens, reply);
    }
    if (mode == "set") {
        return cmd.optionCount > 0 ? parseSetOptions(cmd, tokens, reply) : parseSet(cmd, tokens, reply);
    }
    if (mode == "start") {
        return parseStart(cmd, tokens, reply);
    }
    if (mode == "stop") {
        // Unlike help and newlog, stop refuses trailing words: "stop now" is a wrong count.
        if (tokens.size() != 1) {
            return wrongCount(index, reply);
        }
        cmd.cmdText = "stop";
    }
    return true; // help and newlog ignore further tokens
}

bool CliCommands::parseDisplay(structCliCommand& cmd, const std::vector<std::string>& tokens, std::string& reply)
{
    const int index = findCommand(cmd.name);
    cmd.cmdText = "display " + cmd.name;
    if (cmd.optionCount == 0) {
        // An entry without options takes nothing after its name; wrongCount returns false, so the
        // expression is also the result.
        return tokens.size() == 2 || wrongCount(index, reply);
    }
    // A count of 0 tells the caller that no single option was asked for. "display httpproxy addr"
    // instead leaves a count of 1 with "addr" in optionNames[0]; the values are not touched.
    cmd.valueCount = 0;
    if (tokens.size() == 2) {
        return true;
    }
    if (tokens.size() != 3) {
        return wrongCount(index, reply);
    }
    if (optionIndex(cmd, tokens[2]) < 0) {
        return fail({"Unknown option: " + tokens[2], " in  " + maskedLine, usageCmd(index)}, reply);
    }
    cmd.optionNames[0] = tokens[2];
    cmd.valueCount = 1;
    cmd.cmdText += " " + tokens[2];
    return true;
}

bool CliCommands::parseSet(structCliCommand& cmd, const std::vector<std::string>& tokens, std::string& reply)
{
    const std::size_t count = tokens.size();
    // The 2 stands for "set" and the name: a one-parameter command needs exactly 3 tokens, a
    // ONE_OR_MORE command 3 or more.
    const bool fits = cmd.paramCount == structCliCommand::ONE_OR_MORE
                          ? count >= 3
                          : count == static_cast<std::size_t>(cmd.paramCount) + 2;
    // A value beyond the entry's slots is refused rather than dropped.
    if (!fits || count - 2 > static_cast<std::size_t>(structCliCommand::MAX_VALUES)) {
        return wrongCount(findCommand(cmd.name), reply);
    }
    cmd.valueCount = 0;
    for (std::size_t i = 2; i < count; ++i) {
        cmd.values[cmd.valueCount++] = tokens[i];
    }
    cmd.cmdText = "set " + cmd.name + " " + joined(cmd.values, cmd.valueCount);
    return true;
}

bool CliCommands::parseSetOptions(structCliCommand& cmd, const std::vector<std::string>& tokens, std::string& reply)
{
    const int index = findCommand(cmd.name);
    // Indexed in step with tokens, so an unknown word can be reported in its masked form; this
    // relies on one masked token for each original.
    const std::vector<std::string> masked = CliMask::maskTokens(tokens);
    const std::size_t count = tokens.size();
    cmd.valueCount = 0;
    std::string text;
    for (std::size_t i = 2; i < count;) {
        const int option = optionIndex(cmd, tokens[i]);
        if (option < 0) {
            return fail({"Unknown option: " + masked[i], " in  " + maskedLine, usageCmd(index)}, reply);
        }
        const std::size_t arguments = static_cast<std::size_t>(cmd.optionArgCounts[option]);
        // Compares the tokens left after the option with those it needs. "set httpproxy cred u"
        // has 4 tokens and i is 2, so 1 is left where 2 are needed.
        if (count - 1 - i < arguments) {
            return fail({"Incorrect no of arguments to optional parameter", " in  " + maskedLine, usageCmd(index)},
                        reply);
        }
        // An option without arguments still occupies one slot for its name, hence the minimum of
        // 1. The check comes before any write to the slots.
        if (cmd.valueCount + static_cast<int>(std::max<std::size_t>(arguments, 1)) > structCliCommand::MAX_VALUES) {
            return wrongCount(index, reply);
        }
        text += (text.empty() ? "" : " ") + tokens[i];
        // Only the name is written for such an option; the value in the same slot is not set and
        // must not be read as its argument.
        if (arguments == 0) {
            cmd.optionNames[cmd.valueCount++] = tokens[i];
        }
        for (std::size_t k = 1; k <= arguments; ++k) {
            // The name is repeated for each argument, so every slot tells which option its value
            // belongs to.
            cmd.optionNames[cmd.valueCount] = tokens[i];
            cmd.values[cmd.valueCount++] = tokens[i + k];
            text += " " + tokens[i + k];
        }
        i += 1 + arguments;
    }
    cmd.cmdText = "set " + cmd.name + " " + text;
    return true;
}

bool CliCommands::parseStart(structCliCommand& cmd, const std::vector<std::string>& tokens, std::string& reply)
{
    // The 1 is the word "start" itself; the path and its arguments share the MAX_VALUES slots.
    if (tokens.size() - 1 > static_cast<std::size_t>(structCliCommand::MAX_VALUES)) {
        return wrongCount(findCommand(cmd.name), reply);
    }
    cmd.valueCount = 0;
    // "start /opt/app -v" puts the path in values[0] and "-v" in values[1].
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        cmd.values[cmd.valueCount++] = tokens[i];
    }
    cmd.cmdText = "start " + joined(cmd.values, cmd.valueCount);
    return true;
}
