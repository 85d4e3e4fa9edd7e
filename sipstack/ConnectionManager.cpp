#include "sipstack/ConnectionManager.h"

#include <arpa/inet.h>

#include <algorithm>
#include <utility>

namespace sipstack {

Connection* ConnectionManager::findConnection(const InetAddr& peer) const
{
    const auto found = connections_.find(peer);
    return found != connections_.end() ? found->second.connection.get() : nullptr;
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
    for (const auto& [peer, entry] : connections_) {
        count += entry.connection->wasAccepted() ? 1 : 0;
    }
    return count;
}

std::size_t ConnectionManager::countWithHost(const InetAddr& peer) const
{
    return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(), [&peer](const auto& entry) {
        return entry.first.naddr() == peer.naddr();
    }));
}

std::vector<Connection*> ConnectionManager::stalledSince(std::chrono::steady_clock::time_point time) const
{
    std::vector<Connection*> stalled;
    for (const auto& [peer, entry] : connections_) {
        const auto partialSince = entry.connection->partialSince();
        if (partialSince && *partialSince < time) {
            stalled.push_back(entry.connection.get());
        }
    }
    return stalled;
}

std::vector<Connection*> ConnectionManager::idleSince(TimePoint time) const
{
    std::vector<Connection*> idle;
    for (const auto& [peer, entry] : connections_) {
        const TimePoint active = entry.registrationOrDialog ? entry.lastActive : entry.opened;
        if (active < time && !isHeld(peer)) {
            idle.push_back(entry.connection.get());
        }
    }
    return idle;
}

std::vector<Connection*> ConnectionManager::spareIdleLongestFirst(const InetAddr* host) const
{
    std::vector<const Entry*> spare;
    for (const auto& [peer, entry] : connections_) {
        if (!entry.registrationOrDialog && !isHeld(peer) &&
            (host == nullptr || peer.naddr() == host->naddr())) {
            spare.push_back(&entry);
        }
    }
    std::stable_sort(spare.begin(), spare.end(),
                     [](const Entry* a, const Entry* b) { return a->lastActive < b->lastActive; });
    std::vector<Connection*> ordered;
    for (const Entry* entry : spare) {
        ordered.push_back(entry->connection.get());
    }
    return ordered;
}

Connection* ConnectionManager::findCarrying(const std::string& host, const std::string& sentBy) const
{
    for (const auto& [peer, entry] : connections_) {
        if (entry.connection->isOpen() && peer.get_host_addr() == host && entry.connection->carried(sentBy)) {
            return entry.connection.get();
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

void ConnectionManager::noteMessage(const InetAddr& peer, TimePoint time)
{
    const auto found = connections_.find(peer);
    if (found != connections_.end()) {
        found->second.lastActive = time;
    }
}

void ConnectionManager::noteKeepAlive(const InetAddr& peer, TimePoint time)
{
    const auto found = connections_.find(peer);
    if (found != connections_.end() && found->second.registrationOrDialog) {
        found->second.lastActive = time;
    }
}

void ConnectionManager::noteRegistrationOrDialog(const InetAddr& peer)
{
    const auto found = connections_.find(peer);
    if (found != connections_.end()) {
        found->second.registrationOrDialog = true;
    }
}

std::vector<std::string> ConnectionManager::describe() const
{
    std::vector<std::string> lines;
    for (const auto& [peer, entry] : connections_) {
        lines.push_back(entry.connection->id() + " " + (entry.connection->isOpen() ? "open" : "connecting"));
    }
    return lines;
}

Connection* ConnectionManager::add(Connection::Pointer connection, TimePoint opened)
{
    Connection* added = connection.get();
    connections_.insert_or_assign(added->peer(), Entry{std::move(connection), opened, opened});
    return added;
}

void ConnectionManager::remove(const Connection& connection)
{
    const auto found = connections_.find(connection.peer());
    if (found != connections_.end() && found->second.connection.get() == &connection) {
        connections_.erase(found);
    }
}

} // namespace sipstack
