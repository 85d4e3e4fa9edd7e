/*
 * Serves text commands to TCP clients and keeps one reply per command in order, even when a client
 * reads slowly. Input goes from onInput() through the client's framer into its waiting queue;
 * serve() takes commands from there, gets each reply from answer() and sends it. A send that does
 * not finish halts that client until onResumed() calls serve() again. start() must run first, as
 * it creates the acceptor and the idle timer. The connections list owns the clients, and the
 * stopping flag ends service for all of them.
 */
#include "cli/CliManager.h"

#include "cli/CliCommands.h"
#include "cli/CliMask.h"
#include "net/InetAddr.h"
#include "net/NetUtil.h"
#include "net/TcpAcceptor.h"
#include "net/TcpConnection.h"
#include "sdk/core/Config.h"
#include "sdk/core/Subsystems.h"
#include "util/NumberFormat.h"
#include "util/TGroup.h"
#include "util/TLevel.h"
#include "util/Timer.h"
#include "util/TraceFunctor.h"
#include "util/VdcReactor.h"

#include <algorithm>

const char* const CliManager::CLASSNAME = "CliManager";
const char* const CliManager::EMPTY_RESPONSE = "_CLI_EMPTY_RESPONSE_";
// The number in this text repeats CliLineFramer::MAX_COMMAND, so the two must change together.
const char* const CliManager::TOO_LONG = "Command refused: more than 4096 bytes without a line end";
const char* const CliManager::TOO_MANY = "Connection refused: too many command-line clients, close one first";

CliManager::CliManager(Config* config, CliEngine* engine, std::string name, CliLimits limits)
    : config(config),
      commands(std::make_unique<CliCommands>(config, engine, false)),
      name(std::move(name)),
      limits(limits)
{
}

// Defined here because the header only forward-declares CliCommands, TcpAcceptor and Timer, and
// unique_ptr needs the full types to delete them.
CliManager::~CliManager() = default;

// ---- The listening socket ----------------------------------------------------------------------

void CliManager::start()
{
    VDC_TRACE(TGroup::CLI, TLevel::SEVERE, "start", "Starting cli server");
    const unsigned port = config->getCliPort();
    const std::string host = config->getCliAddress();
    const InetAddr address(static_cast<unsigned short>(port), host.c_str());
    Reactor* reactor = VdcReactor::instance.load();
    acceptor = std::make_unique<TcpAcceptor>(this, "cli-acceptor", reactor, TcpAcceptor::MAX_BACKLOG);
    idleSweep = std::make_unique<Timer>(reactor, static_cast<TimeoutListener*>(this));
    const std::string shown = address.get_host_addr() + ":" + n2s(port);
    VDC_TRACE(TGroup::CLI, TLevel::INFO, "start", "Setting up CLI server socket on " + shown);
    // An unusable address never reaches open(). In either failure the acceptor object stays but is
    // not open, and since start() returns nothing, the caller learns the result from
    // isListening().
    if (!addressUsable(address, host) || !acceptor->open(address, -1, false)) {
        VDC_TRACE(TGroup::CLI, TLevel::SEVERE, "start", "ERROR: Could not open TCP server socket on " + shown);
    }
}

bool CliManager::isListening() const
{
    return acceptor && acceptor->isOpen();
}

bool CliManager::addressUsable(const InetAddr& address, const std::string& host) const
{
    // A name that does not resolve reads as 0.0.0.0, which would listen on every interface.
    if (address.get_ip_address() == 0 && host != "0.0.0.0") {
        VDC_TRACE(TGroup::CLI, TLevel::SEVERE, "start", "ERROR: Could not resolve the CLI address " + host);
        return false;
    }
    // An address outside loopback only earns a warning; it is still used.
    if (!NetUtil::isLoopbackAddress(address.get_host_addr())) {
        VDC_TRACE(TGroup::CLI, TLevel::WARNING, "start",
                  "WARNING: the CLI address " + host +
                      " is not a loopback address: the CLI has no login, anyone who reaches it controls the engine");
    }
    return true;
}

void CliManager::stop()
{
    VDC_TRACE(TGroup::CLI, TLevel::SEVERE, "stop", "Stopping cli server");
    // stop() may run without start(): both pointers are then null and the list is empty. The
    // acceptor closes first, so no client joins while the list is being emptied.
    if (acceptor && acceptor->isOpen()) {
        acceptor->close();
    }
    VDC_TRACE(TGroup::CLI, TLevel::SEVERE, "stop", "Stopping cli server done");
    if (idleSweep) {
        idleSweep->cancel();
    }
    while (!connections.empty()) {
        connections.pop_front();
    }
}

// ---- Connections -------------------------------------------------------------------------------

void CliManager::onAccept(TcpConnection* accepted)
{
    // On refusal roomFor() has already deleted the connection, so it must not be touched here.
    // Otherwise the new Client takes ownership of it.
    if (!roomFor(accepted)) {
        return;
    }
    auto client = std::make_unique<Client>();
    client->connection.reset(accepted);
    client->id = "cli-" + accepted->getRemoteAddr().get_host_addr_port();
    client->lastActive = std::chrono::steady_clock::now();
    accepted->setConnectionId(client->id);
    VDC_TRACE(TGroup::CLI, TLevel::INFO, "onAccept", client->id, "A client has connected");
    // The listener is set before start(), so that whatever the connection reports has a receiver.
    accepted->setListener(this);
    accepted->start();
    connections.push_back(std::move(client));
    // With the default limit of 600000 ms the sweep runs every 150000 ms; a limit below 4 ms
    // divides to 0 and is raised to 1. A sweep already running is left as it is.
    if (idleSweep && !idleSweep->isActive()) {
        // A client goes between one and one and a quarter of the limit after its last command.
        const long period = std::max<long>(static_cast<long>(limits.idleTimeout.count() / 4), 1);
        idleSweep->start(TimeValue::fromMsec(period), Timer::PERIODIC, nullptr);
    }
}

// Refuses (and deletes) a client beyond the bound, telling it why in a line.
bool CliManager::roomFor(TcpConnection* accepted)
{
    // With a limit of 32 the 33rd client is refused. Accepting a client clears the flag, so a run
    // of refusals logs one warning, not one per attempt.
    if (connections.size() < limits.maxConnections) {
        refusalLogged = false;
        return true;
    }
    if (!refusalLogged) {
        refusalLogged = true;
        VDC_TRACE(TGroup::CLI, TLevel::WARNING, "onAccept", "cli-" + accepted->getRemoteAddr().get_host_addr_port(),
                  "Refusing command-line clients: " + n2s(limits.maxConnections) + " are connected");
    }
    // The line feed is added without asking framed(), because nothing has been read yet and the
    // framing is still undecided.
    const std::string refusal = std::string(TOO_MANY) + "\n";
    (void)accepted->send(refusal.data(), static_cast<int>(refusal.size()));
    delete accepted; // writes a refusal still kept for the socket first
    return false;
}

void CliManager::onTimeout(const void*)
{
    const auto oldest = std::chrono::steady_clock::now() - limits.idleTimeout;
    for (auto it = connections.begin(); it != connections.end();) {
        Client& client = **it;
        // A client idle for exactly the limit is closed. A halted client ages too, since only
        // input and onResumed() renew lastActive, so one that never reads its reply does not hold
        // its place forever.
        if (client.lastActive > oldest) {
            ++it;
            continue;
        }
        VDC_TRACE(TGroup::CLI, TLevel::INFO, "onTimeout", client.id,
                  "Closing the client: idle for " + n2s(limits.idleTimeout.count()) + " ms");
        it = connections.erase(it);
    }
    // The sweep ends itself once no client is left; the next onAccept() starts it again.
    if (connections.empty()) {
        idleSweep->cancel();
    }
}

CliManager::Client* CliManager::find(TcpConnection* connection)
{
    for (const std::unique_ptr<Client>& client : connections) {
        if (client->connection.get() == connection) {
            return client.get();
        }
    }
    return nullptr;
}

// Both the Client and its connection are gone afterwards, so callers must not use either again. A
// connection that is not in the list changes nothing.
void CliManager::drop(TcpConnection* connection)
{
    // Deleting the connection writes a reply still kept for the socket first.
    connections.remove_if([connection](const std::unique_ptr<Client>& c) { return c->connection.get() == connection; });
}

void CliManager::onResumed(TcpConnection* connection)
{
    Client* client = find(connection);
    if (client == nullptr) {
        return;
    }
    VDC_TRACE(TGroup::CLI, TLevel::INFO, "onResumed", client->id, "Reply sent, reading again");
    client->halted = false;
    client->lastActive = std::chrono::steady_clock::now();
    // Reading restarts before serve(), because serve() may halt the client again and stop the
    // connection; a later start() would undo that.
    connection->start();
    serve(*client);
}

void CliManager::onConnectionLost(TcpConnection* connection)
{
    Client* client = find(connection);
    if (client != nullptr) {
        VDC_TRACE(TGroup::CLI, TLevel::INFO, "onConnectionLost", client->id, "The client has gone");
    }
    drop(connection);
}

// ---- Commands ----------------------------------------------------------------------------------

void CliManager::onInput(TcpConnection* connection, char* data, int length)
{
    Client* client = find(connection);
    if (client == nullptr || stopping) {
        return;
    }
    client->lastActive = std::chrono::steady_clock::now();
    std::vector<std::string> lines;
    const bool taken = client->framer.take(std::string_view(data, static_cast<std::size_t>(length)), lines);
    // New commands join behind those still waiting, which keeps replies in the order of the
    // commands.
    client->waiting.insert(client->waiting.end(), lines.begin(), lines.end());
    if (!taken) {
        VDC_TRACE(TGroup::CLI, TLevel::WARNING, "onInput", client->id, std::string(TOO_LONG) + ", closing");
        // Commands completed earlier in the same read are discarded unanswered along with the
        // overlong one.
        client->waiting.clear();
        // A halted client already has a reply waiting for the socket, so it is closed without the
        // refusal text.
        if (!client->halted) {
            const std::string refusal = framed(*client, TOO_LONG);
            (void)connection->send(refusal.data(), static_cast<int>(refusal.size()));
        }
        drop(connection);
        return;
    }
    serve(*client);
}

void CliManager::serve(Client& client)
{
    bool stopAsked = false;
    // If the second of three commands halts the client, the third stays in waiting until
    // onResumed() calls serve() again. A stop command ends the loop with later commands
    // unanswered.
    while (!client.halted && !client.waiting.empty() && !stopping && !stopAsked) {
        const std::string line = std::move(client.waiting.front());
        client.waiting.pop_front();
        const std::string reply = framed(client, answer(client.id, line, stopAsked));
        if (!client.connection->send(reply.data(), static_cast<int>(reply.size()))) {
            // Kept for the socket (onResumed follows) or lost (onConnectionLost follows).
            client.halted = true;
            client.connection->stop();
        }
    }
    // The shutdown comes after the loop, so the reply to the stop command has been handed to the
    // connection first.
    if (stopAsked) {
        stopping = true; // nothing more is answered
        Subsystems::shutdown(0);
    }
}

std::string CliManager::framed(const Client& client, std::string reply)
{
    // A client that speaks lines reads lines: without the end, two replies run together.
    if (client.framer.inLineMode()) {
        reply += '\n';
    }
    return reply;
}

std::string CliManager::answer(const std::string& clientId, const std::string& line, bool& stopAsked)
{
    VDC_TRACE(TGroup::CLI, TLevel::INFO, "onInput", clientId, "Received CLI command: " + CliMask::forLog(line));
    structCliCommand* cmd = nullptr;
    std::string reply;
    stopAsked = false;
    // When parsing fails, cmd is not used and the reply is whatever parseCommand() wrote.
    if (commands->parseCommand(name, line, &cmd, reply)) {
        reply = handleRequest(cmd);
        stopAsked = cmd->mode == "stop";
    }
    // An empty reply would send a client in chunk mode nothing at all, leaving it waiting, so a
    // fixed text takes its place.
    if (reply.empty()) {
        reply = EMPTY_RESPONSE;
    }
    VDC_TRACE(TGroup::CLI, TLevel::INFO, "onInput", clientId, "Returning CLI response: " + reply);
    return reply;
}

// A mode that matches no branch gives an empty reply, which answer() replaces with EMPTY_RESPONSE.
std::string CliManager::handleRequest(structCliCommand* cmd)
{
    std::string reply;
    if (cmd->mode == "display") {
        commands->display(cmd, reply);
    } else if (cmd->mode == "set") {
        commands->set(cmd, reply);
    } else if (cmd->mode == "start") {
        commands->start(cmd, reply);
    } else if (cmd->mode == "stop") {
        commands->stop(cmd, reply);
    } else if (cmd->mode == "newlog") {
        reply = commands->newlog();
    } else if (cmd->mode == "help") {
        reply = commands->usage();
    }
    return reply;
}
