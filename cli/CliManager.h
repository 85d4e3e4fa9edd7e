#pragma once

#include "cli/CliLineFramer.h"
#include "net/TcpAcceptListener.h"
#include "net/TcpConnectionListener.h"
#include "util/TimeoutListener.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <string>

class CliCommands;
class CliEngine;
class Config;
class InetAddr;
class TcpAcceptor;
class Timer;
struct structCliCommand;

// Bounds on the command server's clients, each of which holds a descriptor.
struct CliLimits {
    static constexpr std::size_t MAX_CONNECTIONS = 32;
    static constexpr std::chrono::milliseconds IDLE_TIMEOUT{std::chrono::minutes(10)};

    // A client accepted beyond this many is refused.
    std::size_t maxConnections = MAX_CONNECTIONS;
    // A client that sent nothing and took no reply for this long is closed.
    std::chrono::milliseconds idleTimeout = IDLE_TIMEOUT;
};

// The command server: listens on Cli/cliAddress:Cli/cliPort, parses each command a client sends
// and writes back one plain-text reply per command, never an empty one; a client that speaks
// lines (CliLineFramer) gets each reply ended with a line feed. A "stop" command asks
// the engine to stop once its reply is on its way. There is no login: whoever reaches the
// address controls the engine, so it is meant for loopback, and says so in the log when it is not.
//
// A client that does not read its replies is not read from either: while a reply waits for the
// socket, the connection's input and its remaining commands wait as well.
//
// Each client holds a descriptor: a bounded number are served at once, a client beyond them is
// told so in a line and closed, and a client that sends nothing for a while is closed.
//
// Engine thread only. Owns its acceptor, its command table and the accepted connections. The
// owner calls stop() and deletes it before the engine reactor goes.
class CliManager : public TcpAcceptListener, public TcpConnectionListener, private TimeoutListener {
public:
    static const char* const CLASSNAME;
    static const char* const EMPTY_RESPONSE;
    static const char* const TOO_LONG;
    static const char* const TOO_MANY;

    CliManager(Config* config, CliEngine* engine, std::string name, CliLimits limits = {});
    ~CliManager() override;
    CliManager(const CliManager&) = delete;
    CliManager& operator=(const CliManager&) = delete;

    void start();
    void stop();
    // Whether start() opened the listening socket.
    bool isListening() const;
    std::string handleRequest(structCliCommand* cmd);
    // The reply a client receives for one command line (never empty); stopAsked tells whether it
    // was a stop command. The id names the client in the log lines.
    std::string answer(const std::string& clientId, const std::string& line, bool& stopAsked);

    void onAccept(TcpConnection* connection) override;
    void onInput(TcpConnection* connection, char* data, int length) override;
    void onResumed(TcpConnection* connection) override;
    void onConnectionLost(TcpConnection* connection) override;

private:
    // One accepted connection with its framing and the commands it sent that wait for a reply.
    struct Client {
        std::unique_ptr<TcpConnection> connection;
        std::string id;
        CliLineFramer framer;
        std::deque<std::string> waiting;
        bool halted = false; // a reply waits for the socket
        std::chrono::steady_clock::time_point lastActive;
    };

    [[nodiscard]] bool roomFor(TcpConnection* connection);
    // The idle sweep.
    void onTimeout(const void* arg) override;
    Client* find(TcpConnection* connection);
    void drop(TcpConnection* connection);
    void serve(Client& client);
    static std::string framed(const Client& client, std::string reply);
    [[nodiscard]] bool addressUsable(const InetAddr& address, const std::string& host) const;

    Config* config;
    std::unique_ptr<CliCommands> commands;
    std::string name;
    std::unique_ptr<TcpAcceptor> acceptor;
    std::list<std::unique_ptr<Client>> connections;
    CliLimits limits;
    // Runs while clients are connected.
    std::unique_ptr<Timer> idleSweep;
    bool refusalLogged = false;
    bool stopping = false;
};
