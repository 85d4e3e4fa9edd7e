#pragma once

#include "net/InetAddr.h"
#include "sipstack/Connection.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace sipstack {

// The TCP transport's connections, connecting or open, by peer address and port. Owns them;
// a connection leaves it when it closes.
class ConnectionManager {
public:
    ConnectionManager() = default;
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Null when there is none to the peer.
    Connection* findConnection(const InetAddr& peer) const;
    // The host must be a dotted address: no name is looked up here.
    Connection* findConnection(const std::string& host, int port) const;
    std::size_t size() const { return connections_.size(); }
    std::size_t acceptedCount() const;
    // Those accepted from the peer's host, whatever their port.
    std::size_t acceptedFrom(const InetAddr& peer) const;
    // Those with no activity since the time, held ones aside.
    std::vector<Connection*> idleSince(std::chrono::steady_clock::time_point time) const;
    // Those whose incoming message has been incomplete since before the time, held ones too.
    std::vector<Connection*> stalledSince(std::chrono::steady_clock::time_point time) const;
    // The open connection from the host (a dotted address) whose requests named the sent-by
    // ("host:port" of their top Via) in the last messages it brought; null when none did.
    Connection* findCarrying(const std::string& host, const std::string& sentBy) const;
    // "address:port state" for each connection, by peer.
    std::vector<std::string> describe() const;

    // Counted holds on the connection to a peer, whether it is open yet or not: a held one is
    // never closed for idleness. A release without a hold is ignored.
    void hold(const InetAddr& peer);
    void release(const InetAddr& peer);
    [[nodiscard]] bool isHeld(const InetAddr& peer) const { return holds_.contains(peer); }

    // Takes the connection over; one left to the same peer is let go.
    Connection* add(Connection::Pointer connection);
    void remove(const Connection& connection);

private:
    std::map<InetAddr, Connection::Pointer> connections_;
    std::map<InetAddr, int> holds_;
};

} // namespace sipstack
