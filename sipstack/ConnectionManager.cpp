/*
 * Keeps the TCP connections in a map by peer address and port, with separate maps for holds and
 * for bindings that refer to a peer rather than to a connection. The note methods record what the
 * transport saw, and the list methods use those records to tell which connections are idle,
 * stalled or can make room. They only choose: a connection goes when remove erases its entry or
 * add replaces it. The pointers handed out are not owning and end with the entry.
 */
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
    // AF_INET takes dotted IPv4 addresses alone, so a host name ends here as null.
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
        // A connection with no message under way has no such time and is passed over, however long
        // it has been quiet.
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
        // For an unmarked connection lastActive is ignored: opened at 0 with a message at 50, it
        // is already idle for a time of 40. Once marked, it would count from 50.
        const TimePoint active = isMarked(peer, entry) ? entry.lastActive : entry.opened;
        if (active < time && !isHeld(peer)) {
            idle.push_back(entry.connection.get());
        }
    }
    return idle;
}

// A stranger's open transaction does not shield its connection: only their order goes by it.
std::vector<Connection*> ConnectionManager::spareInClosingOrder(const InetAddr* host,
                                                                const std::function<bool(const InetAddr&)>& inUse) const
{
    struct Spare {
        int rank;
        TimePoint lastActive;
        Connection* connection;
    };
    std::vector<Spare> spare;
    for (const auto& [peer, entry] : connections_) {
        if (!isMarked(peer, entry) && !isHeld(peer) && (host == nullptr || peer.naddr() == host->naddr())) {
            // One the engine opened was opened for something it sends, never for nothing.
            const bool broughtNothing = entry.connection->wasAccepted() && !entry.connection->broughtRequest();
            // inUse is asked only about connections that brought a request or that the engine
            // opened, since the others already rank lowest.
            const int rank = broughtNothing ? 0 : !inUse(peer) ? 1 : 2;
            spare.push_back(Spare{rank, entry.lastActive, entry.connection.get()});
        }
    }
    // Rank decides before time: a rank 0 connection active a second ago goes before a rank 1 one
    // quiet for an hour. Equal ones keep their order by peer.
    std::stable_sort(spare.begin(), spare.end(), [](const Spare& a, const Spare& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.lastActive < b.lastActive;
    });
    std::vector<Connection*> ordered;
    for (const Spare& each : spare) {
        ordered.push_back(each.connection);
    }
    return ordered;
}

std::vector<std::pair<Connection*, ConnectionManager::TimePoint>> ConnectionManager::inputEnded() const
{
    std::vector<std::pair<Connection*, TimePoint>> ended;
    for (const auto& [peer, entry] : connections_) {
        if (entry.inputEnded) {
            ended.emplace_back(entry.connection.get(), *entry.inputEnded);
        }
    }
    return ended;
}

void ConnectionManager::noteInputEnded(const InetAddr& peer, TimePoint time)
{
    const auto found = connections_.find(peer);
    if (found != connections_.end()) {
        found->second.inputEnded = time;
    }
}

Connection* ConnectionManager::findCarrying(const std::string& host, const std::string& sentBy) const
{
    for (const auto& [peer, entry] : connections_) {
        // The host is compared as text, so it must be spelled just as get_host_addr() gives it.
        if (entry.connection->isOpen() && peer.get_host_addr() == host && entry.connection->carried(sentBy)) {
            return entry.connection.get();
        }
    }
    return nullptr;
}

void ConnectionManager::hold(const InetAddr& peer)
{
    // A first hold creates the count at zero and raises it to 1. Holds belong to the peer, so they
    // outlast the connection's removal or replacement.
    ++holds_[peer];
}

void ConnectionManager::release(const InetAddr& peer)
{
    const auto held = holds_.find(peer);
    // The entry must go at zero, because isHeld() looks only for its presence. After two holds,
    // one release leaves 1 and the peer stays held.
    if (held != holds_.end() && --held->second == 0) {
        holds_.erase(held);
    }
}

void ConnectionManager::noteMessage(const InetAddr& peer, TimePoint time)
{
    const auto found = connections_.find(peer);
    if (found != connections_.end()) {
        // Set on unmarked connections too: idleSince passes it over there, but spareInClosingOrder
        // sorts by it.
        found->second.lastActive = time;
    }
}

void ConnectionManager::noteKeepAlive(const InetAddr& peer, TimePoint time)
{
    const auto found = connections_.find(peer);
    if (found != connections_.end() && isMarked(peer, found->second)) {
        found->second.lastActive = time;
    }
}

void ConnectionManager::noteRegistrationOrDialog(const InetAddr& peer)
{
    const auto found = connections_.find(peer);
    if (found != connections_.end()) {
        // Nothing sets this back, so the mark lasts as long as the entry, even after the bindings
        // are gone.
        found->second.registrationOrDialog = true;
    }
}

void ConnectionManager::noteBinding(const std::string& addressOfRecord, const InetAddr& peer, TimePoint until)
{
    if (connections_.contains(peer)) {
        // Overwriting moves the account to this peer. The earlier peer loses the mark this binding
        // gave it, unless another binding or registrationOrDialog still marks it.
        bindings_.insert_or_assign(addressOfRecord, Binding{peer, until});
    }
}

void ConnectionManager::noteUnbinding(const std::string& addressOfRecord)
{
    bindings_.erase(addressOfRecord);
}

void ConnectionManager::dropBindingsEndedBy(TimePoint time)
{
    // A binding that ends exactly at the time is dropped as well.
    std::erase_if(bindings_, [time](const auto& binding) { return binding.second.until <= time; });
}

bool ConnectionManager::carriesBinding(const InetAddr& peer) const
{
    // The end time is not looked at here, so a binding counts until dropBindingsEndedBy or another
    // call removes it.
    return std::any_of(bindings_.begin(), bindings_.end(),
                       [&peer](const auto& binding) { return binding.second.peer == peer; });
}

bool ConnectionManager::isMarked(const InetAddr& peer, const Entry& entry) const
{
    return entry.registrationOrDialog || carriesBinding(peer);
}

void ConnectionManager::dropBindingsOf(const InetAddr& peer)
{
    std::erase_if(bindings_, [&peer](const auto& binding) { return binding.second.peer == peer; });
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
    // Bindings name only the peer's address, so those of an earlier connection from the same
    // address and port would otherwise mark this new one.
    dropBindingsOf(added->peer());
    // Assigning over an entry destroys its old Pointer, which lets that connection go through
    // release(). Activity starts at the opening time.
    connections_.insert_or_assign(added->peer(), Entry{std::move(connection), opened, opened, false, std::nullopt});
    return added;
}

void ConnectionManager::remove(const Connection& connection)
{
    const auto found = connections_.find(connection.peer());
    // The peer may by now have a newer connection under the same key. Comparing the pointers keeps
    // a late removal of the old one from ending its successor.
    if (found != connections_.end() && found->second.connection.get() == &connection) {
        // This must come before the erase, since the peer passed is the key stored in the entry
        // itself.
        dropBindingsOf(found->first);
        connections_.erase(found);
    }
}

} // namespace sipstack
