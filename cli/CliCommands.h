#pragma once

#include "cli/structCliCommand.h"

#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

class CliEngine;
class Config;

// The command table of the command-line interface, its parser and its handlers. A request is one
// line of tokens separated by single spaces: a mode (set, display, start, stop, help, newlog),
// for set and display a command name, then values. The parser leaves what it took in the
// matched table entry, where the handlers read it. The handlers change settings through the
// engine's command handler or the configuration and answer one reply text.
//
// The parser is split from the handlers by concern: CliCommandsSet.cpp holds the set, start,
// stop and newlog handlers, CliCommandsDisplay.cpp the display handlers.
//
// Engine thread only. The configuration and the engine are not owned and outlive this object.
class CliCommands {
public:
    static const char* const CLASSNAME;
    static const int MAX_COMMANDS = 100;
    static const char* const VERSION;
    static const char* const NOT_IN_ZRQB;

    // console: parse failures go to standard output with a usage text instead of the log.
    CliCommands(Config* config, CliEngine* engine, bool console);
    virtual ~CliCommands() = default;
    CliCommands(const CliCommands&) = delete;
    CliCommands& operator=(const CliCommands&) = delete;

    // True with the matched entry in *out; false with the failure message in reply.
    [[nodiscard]] bool parseCommand(std::string progName, std::string line, structCliCommand** out, std::string& reply);
    std::string usage() const;
    std::string usageCmd(int index) const;

    void set(structCliCommand* cmd, std::string& reply);
    void start(structCliCommand* cmd, std::string& reply);
    void stop(structCliCommand* cmd, std::string& reply);
    std::string newlog();

    void display(structCliCommand* cmd, std::string& reply);
    std::string display_vds();
    std::string display_status_detail();
    // Appends one column to a two-row table: the name over the value, padded to the wider one.
    static void AppendTable(std::string& names, std::string& values, std::string name, std::string value);

    int getCommandCount() const { return commandCount; }
    // An empty proxy address and ":0" both mean none.
    static bool isNoProxy(const std::string& address) { return address.empty() || address == ":0"; }

private:
    using Handler = std::function<std::string(CliCommands&, const structCliCommand&)>;
    struct Failure;

    void init();
    void add(const char* name, int paramCount, const std::string& setArguments, bool displayAllowed);
    void addHttpProxy();

    // Parser steps.
    int findCommand(const std::string& name) const;
    bool fail(const Failure& failure, std::string& reply) const;
    bool parseDisplay(structCliCommand& cmd, const std::vector<std::string>& tokens, std::string& reply);
    bool parseSet(structCliCommand& cmd, const std::vector<std::string>& tokens, std::string& reply);
    bool parseSetOptions(structCliCommand& cmd, const std::vector<std::string>& tokens, std::string& reply);
    bool parseStart(structCliCommand& cmd, const std::vector<std::string>& tokens, std::string& reply);
    bool parseMode(int index, const std::string& mode, const std::vector<std::string>& tokens, std::string& reply);
    bool wrongCount(int index, std::string& reply) const;

    // Set handlers by command name.
    static const std::map<std::string, Handler>& setHandlers();
    std::string setUser(const structCliCommand& cmd);
    std::string setTurnCredentials(const structCliCommand& cmd);
    std::string setLogSize(const structCliCommand& cmd);
    std::string setLogExclude(const structCliCommand& cmd);
    std::string setHttpProxy(const structCliCommand& cmd);
    std::string setIsZrqb(const structCliCommand& cmd);
    std::string setTunnelMode(const structCliCommand& cmd);
    std::string setSignalingMode(const structCliCommand& cmd);
    std::string setServiceMode(const structCliCommand& cmd);
    std::string setMultiTcpConfigMode(const structCliCommand& cmd);

    // Display handlers by command name.
    static const std::map<std::string, Handler>& displayHandlers();
    std::string displayHttpProxy(const structCliCommand& cmd) const;
    std::string displayLogFiles() const;
    std::string displayRegistrations();
    std::string displayCalls();

    std::array<structCliCommand, MAX_COMMANDS> commands;
    int commandCount = 0;
    bool console;
    std::string progName;
    Config* config;
    CliEngine* engine;
    // The line being parsed with its secrets hidden, for log lines and replies.
    std::string maskedLine;
};
