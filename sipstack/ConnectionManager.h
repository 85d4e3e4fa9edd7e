#pragma once

#include "net/InetAddr.h"
#include "sipstack/Connection.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sipstack {

// The TCP transport's connections, connecting or open, by peer address and port. Owns them;
// a connection leaves it when it closes. Keeps for each when it opened, when it last carried a
// message, and whether it carried a registration or a dialog: the times are the transport's.
class ConnectionManager {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    ConnectionManager() = default;
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Null when there is none to the peer.
    Connection* findConnection(const InetAddr& peer) const;
    // The host must be a dotted address: no name is looked up here.
    Connection* findConnection(const std::string& host, int port) const;
    std::size_t size() const { return connections_.size(); }
    std::size_t acceptedCount() const;
    // Those with the peer's host, accepted or opened, whatever their port.
    std::size_t countWithHost(const InetAddr& peer) const;
    // Those with no activity since the time, held ones aside. Activity is a message or a
    // keep-alive on one that carries a binding or carried a registration or a dialog; any other
    // has none after its opening, whatever it carries, so that a stranger cannot hold it for ever.
    std::vector<Connection*> idleSince(TimePoint time) const;
    // Those whose incoming message has been incomplete since before the time, held ones too.
    std::vector<Connection*> stalledSince(std::chrono::steady_clock::time_point time) const;
    // Those that carry no binding, carried no registration or dialog and are not held, accepted
    // or opened, with the peer's host only when one is given, in the order they make room: accepted
    // ones that never brought a whole request, then those no transaction uses, then the rest;
    // idle longest first within each.
    std::vector<Connection*> spareInClosingOrder(const InetAddr* host,
                                                 const std::function<bool(const InetAddr&)>& inUse) const;
    // Those whose peer ended its input, with when.
    std::vector<std::pair<Connection*, TimePoint>> inputEnded() const;
    void noteInputEnded(const InetAddr& peer, TimePoint time);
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

    // A whole message went in or out on the connection to the peer at the time.
    void noteMessage(const InetAddr& peer, TimePoint time);
    // A keep-alive: it counts only on a connection that carried a registration or a dialog.
    void noteKeepAlive(const InetAddr& peer, TimePoint time);
    // The connection to the peer carried a registration or a dialog: keep-alives keep it from now on.
    void noteRegistrationOrDialog(const InetAddr& peer);
    // The connection to the peer carries the address-of-record's current binding until the time,
    // which counts as a registration there; a binding of it through another connection before
    // then ends that one's. Ignored when there is no connection to the peer.
    void noteBinding(const std::string& addressOfRecord, const InetAddr& peer, TimePoint until);
    void noteUnbinding(const std::string& addressOfRecord);
    // Forgets the bindings whose time is over.
    void dropBindingsEndedBy(TimePoint time);

    // Takes the connection over, opened at the time; one left to the same peer is let go.
    Connection* add(Connection::Pointer connection, TimePoint opened);
    void remove(const Connection& connection);

private:
    struct Entry {
        Connection::Pointer connection;
        TimePoint opened;
        TimePoint lastActive;
        bool registrationOrDialog = false;
        std::optional<TimePoint> inputEnded;
    };

    struct Binding {
        InetAddr peer;
        TimePoint until;
    };

    [[nodiscard]] bool carriesBinding(const InetAddr& peer) const;
    // A registration, a dialog or a binding: kept by its traffic and never spare.
    [[nodiscard]] bool isMarked(const InetAddr& peer, const Entry& entry) const;
    void dropBindingsOf(const InetAddr& peer);

    std::map<InetAddr, Entry> connections_;
    std::map<InetAddr, int> holds_;
    // By address-of-record: one connection each, so that one account registered from many
    // connections marks only the last.
    std::map<std::string, Binding> bindings_;
};

} // namespace sipstack
