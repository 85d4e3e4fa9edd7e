#pragma once

#include "net/TcpAcceptListener.h"
#include "sipstack/ConnectionListener.h"
#include "sipstack/ConnectionManager.h"
#include "sipstack/Transport.h"
#include "util/TimeoutListener.h"
#include "util/Timer.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

class TcpAcceptor;

namespace sipstack {

// Bounds on the TCP transport's connections: every one holds a descriptor, and a peer that went
// away without closing would hold its connection for ever. Those the transport opens count in the
// caps as those it accepts do: a stranger can make it open one by naming an address in a Via.
// Only whole messages count as a connection's life, so that peers trickling bytes cannot hold
// the connections for ever, and one host holds no more than a share of them.
struct TcpLimits {
    static constexpr std::size_t MAX_CONNECTIONS = 256;
    static constexpr std::chrono::milliseconds IDLE_CONNECTION_TIMEOUT{std::chrono::minutes(2)};
    static constexpr std::chrono::milliseconds INCOMPLETE_MESSAGE_TIMEOUT{std::chrono::seconds(30)};
    static constexpr std::chrono::milliseconds HALF_CLOSED_TIMEOUT{std::chrono::seconds(5)};
    // The share of maxConnections one host may hold.
    static constexpr std::size_t SHARE_DIVISOR = 4;

    // A connection beyond this many, accepted or opened (or beyond its host's share), takes the
    // place of a spare one; with none spare it is not made.
    std::size_t maxConnections = MAX_CONNECTIONS;
    // A connection that carried no whole message for this long is closed; one that never carried
    // a registration or a dialog, this long after it opened.
    std::chrono::milliseconds idleTimeout = IDLE_CONNECTION_TIMEOUT;
    // A connection whose message is still incomplete this long after its first bytes is closed.
    std::chrono::milliseconds messageTimeout = INCOMPLETE_MESSAGE_TIMEOUT;
    // A connection whose peer ended its input is closed once its answers are written and no
    // transaction uses it, or this long after the end.
    std::chrono::milliseconds halfClosedTimeout = HALF_CLOSED_TIMEOUT;

    std::size_t maxConnectionsPerHost() const { return std::max<std::size_t>(maxConnections / SHARE_DIVISOR, 1); }
    // How often connections are looked at: each time limit holds within a quarter of itself.
    std::chrono::milliseconds sweepPeriod() const
    {
        return std::max(std::min(idleTimeout, messageTimeout) / 4, std::chrono::milliseconds(1));
    }
    // How often half-closed connections are looked at.
    std::chrono::milliseconds halfClosedPeriod() const
    {
        return std::clamp(halfClosedTimeout / 20, std::chrono::milliseconds(1), std::chrono::milliseconds(100));
    }
};

// SIP over TCP: accepts connections on the bound port and opens one for a send to a peer that
// has none, reusing it for later sends either way. Messages are framed by Content-Length; a
// connection that brings an oversized message, a bad or missing Content-Length or bytes that
// are not SIP is closed. A connection idle for the limit is closed unless it is held or the
// receiver says a transaction still uses it; one whose message stays incomplete is closed
// either way. Softphones share their host with every local process, so a host's share does not
// shield them: only a connection that carries a user's current binding (the last 2xx to the user's
// REGISTER went out on it), a held one, or one that carried a dialog (a 2xx to an INVITE or
// SUBSCRIBE, or to a REGISTER on one the engine opened) is kept by its messages and keep-alives,
// any other goes at the idle limit after it opened; and at a cap a spare one, accepted or opened,
// is closed to admit or open a new one, accepted ones that never brought a request first. A
// message that needs a new connection and finds no room is dropped and reported failed. A client
// that ends its input still gets the answers it is owed.
class TcpTransport : public Transport, private TcpAcceptListener, private ConnectionListener, private TimeoutListener {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Listens on the address (0.0.0.0: any; port 0: one the system picks). Throws
    // Transport::Exception when it cannot. The clock times idleness (none: the steady clock).
    TcpTransport(Reactor& reactor, TransportReceiver& receiver, const InetAddr& local, TcpLimits limits = {},
                 Clock clock = {});
    ~TcpTransport() override;

    const ConnectionManager& connectionManager() const { return connections_; }

    bool sendKeepAlive(const InetAddr& destination) override;
    // The open connection a request with this response's top Via came in on, found by the Via's
    // sent-by and received (else sent-by) host; null when it has closed.
    const Connection* requestConnection(const SipMessage& response) const;
    // Counted: a connection to the peer, now or later, stays while any hold is left.
    void hold(const InetAddr& peer);
    void release(const InetAddr& peer);

private:
    void sendBytes(TransportOutgoing outgoing, const InetAddr& destination) override;
    void noteRequest(const SipMessage& request, const InetAddr& source) override;
    void noteResponse(const SipMessage& response, const InetAddr& source) override;
    // A 2xx to a REGISTER marks the connection it goes out on with the user's binding, or ends it.
    void noteResponseSent(const SipMessage& response, const InetAddr& destination) override;

    void onAccept(TcpConnection* connection) override;
    bool onMessage(Connection& connection, std::string_view text) override;
    void onKeepAlive(Connection& connection) override;
    void onInputEnded(Connection& connection) override;
    void onSendFailed(Connection& connection, const TransportOutgoing& outgoing, const std::string& reason) override;
    void onClosed(Connection& connection) override;
    // The idle sweep, or the look at half-closed connections (arg: that timer).
    void onTimeout(const void* arg) override;
    // Closes those owed nothing more; stops looking once none is left.
    void closeHalfClosed(std::chrono::steady_clock::time_point now);
    // Whether answers are still to be written on the connection, or a transaction still uses it.
    [[nodiscard]] bool isOwed(const Connection& connection) const;
    void closeStalled(std::chrono::steady_clock::time_point now);
    void closeIdle(std::chrono::steady_clock::time_point now);
    // A cap a new connection meets.
    enum class Bound { NONE, ALL, HOST };
    // Room for one more connection with the peer, made by closing the first spare connection when
    // a cap is met: NONE when it fits, else the cap met with none spare.
    [[nodiscard]] Bound makeRoomFor(const InetAddr& peer);
    std::string boundText(Bound bound, const InetAddr& peer) const;
    // A message that would need a connection there is no room for: reported failed, and logged
    // once per thousand at each cap with the count.
    void dropForNoRoom(const TransportOutgoing& outgoing, const InetAddr& destination, Bound bound);
    // The spare connection to close first, with the peer's host only when given: accepted or
    // opened, no dialog carried and not held (a registered softphone's flow is); an accepted one
    // that never brought a request, else one no transaction uses, idle longest. Null when none is.
    Connection* firstSpare(const InetAddr* host) const;
    void noteIfRegistrationOrDialog(MethodTypes method, int statusCode, const InetAddr& peer);
    // The seconds the 2xx to a REGISTER grants its longest-lived Contact; 0 when it binds none.
    static unsigned long grantedSeconds(const SipMessage& response);

    TcpLimits limits_;
    Clock clock_;
    // Messages dropped for want of room, at the cap on all connections and at a host's share.
    unsigned long droppedAtCap_ = 0;
    unsigned long droppedAtHostShare_ = 0;
    // Declared before the acceptor: connections go after it stops accepting.
    ConnectionManager connections_;
    std::unique_ptr<TcpAcceptor> acceptor_;
    Timer idleSweep_;
    Timer halfClosedCheck_;
};

} // namespace sipstack
