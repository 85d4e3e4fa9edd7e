#include "sipstack/ConnectionManager.h"

#include <arpa/inet.h>

#include <utility>

namespace sipstack {

Connection* ConnectionManager::findConnection(const InetAddr& peer) const
{
    const auto found = connections_.find(peer);
    return found != connections_.end() ? found->second.get() : nullptr;
}

Connection* ConnectionManager::findConnection(const std::string& host, int port) const
{
    in_addr address{};
    if (port <= 0 || port > 0xffff || inet_pton(AF_INET, host.c_str(), &address) != 1) {
        return nullptr;
    }
    InetAddr peer;
    peer.naddr(address.s_addr);
    peer.hport(static_cast<unsigned short>(port));
    return findConnection(peer);
}

std::size_t ConnectionManager::acceptedCount() const
{
    std::size_t count = 0;
    for (const auto& [peer, connection] : connections_) {
        count += connection->wasAccepted() ? 1 : 0;
    }
    return count;
}

std::size_t ConnectionManager::acceptedFrom(const InetAddr& peer) const
{
    std::size_t count = 0;
    for (const auto& [address, connection] : connections_) {
        count += connection->wasAccepted() && address.naddr() == peer.naddr() ? 1 : 0;
    }
    return count;
}

std::vector<Connection*> ConnectionManager::stalledSince(std::chrono::steady_clock::time_point time) const
{
    std::vector<Connection*> stalled;
    for (const auto& [peer, connection] : connections_) {
        const auto partialSince = connection->partialSince();
        if (partialSince && *partialSince < time) {
            stalled.push_back(connection.get());
        }
    }
    return stalled;
}

std::vector<Connection*> ConnectionManager::idleSince(std::chrono::steady_clock::time_point time) const
{
    std::vector<Connection*> idle;
    for (const auto& [peer, connection] : connections_) {
        if (connection->lastActivity() < time && !isHeld(peer)) {
            idle.push_back(connection.get());
        }
    }
    return idle;
}

Connection* ConnectionManager::findCarrying(const std::string& host, const std::string& sentBy) const
{
    for (const auto& [peer, connection] : connections_) {
        if (connection->isOpen() && peer.get_host_addr() == host && connection->carried(sentBy)) {
            return connection.get();
        }
    }
    return nullptr;
}

void ConnectionManager::hold(const InetAddr& peer)
{
    ++holds_[peer];
}

void ConnectionManager::release(const InetAddr& peer)
{
    const auto held = holds_.find(peer);
    if (held != holds_.end() && --held->second == 0) {
        holds_.erase(held);
    }
}

std::vector<std::string> ConnectionManager::describe() const
{
    std::vector<std::string> lines;
    for (const auto& [peer, connection] : connections_) {
        lines.push_back(connection->id() + " " + (connection->isOpen() ? "open" : "connecting"));
    }
    return lines;
}

Connection* ConnectionManager::add(Connection::Pointer connection)
{
    Connection* added = connection.get();
    connections_.insert_or_assign(added->peer(), std::move(connection));
    return added;
}

void ConnectionManager::remove(const Connection& connection)
{
    const auto found = connections_.find(connection.peer());
    if (found != connections_.end() && found->second.get() == &connection) {
        connections_.erase(found);
    }
}

} // namespace sipstack
