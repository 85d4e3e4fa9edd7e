/*
 * Carries SIP over TCP on a reactor: it listens on one address, opens a connection when a send
 * finds none to the peer, and closes connections that are idle, stalled or half-closed. Both
 * sendBytes() and onAccept() first ask makeRoomFor(), which may close a spare connection to stay
 * within the caps. The shared state is connections_: the note methods record there what passed
 * over a connection, and that later decides which ones may go. Two timers drive the closing, a
 * sweep that runs for the transport's lifetime and a check started when a half-closed connection
 * has to wait.
 */
#include "sipstack/TcpTransport.h"

#include "net/TcpAcceptor.h"
#include "net/TcpConnection.h"
#include "sipstack/KeepAliveMessage.h"
#include "sipstack/Log.h"
#include "sipstack/NameAddr.h"
#include "sipstack/SipMessage.h"
#include "sipstack/TransportReceiver.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

namespace sipstack {

namespace {
// A registration's expiry without an Expires of its own.
constexpr unsigned long DEFAULT_EXPIRES = 3600;
// Longer grants count as this much.
constexpr unsigned long MAX_BINDING_SECONDS = 24 * 3600;
} // namespace

// Throws when the address cannot be listened on, before the sweep timer is started. With the
// default limits the sweep runs every 7.5 s, a quarter of the 30 s message limit, which is the
// smaller of the two it watches.
TcpTransport::TcpTransport(Reactor& reactor, TransportReceiver& receiver, const InetAddr& local, TcpLimits limits,
                           Clock clock)
    : Transport(TransportType::TCP, reactor, receiver),
      limits_(limits),
      clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)),
      acceptor_(std::make_unique<TcpAcceptor>(static_cast<TcpAcceptListener*>(this), "sip", &reactor)),
      idleSweep_(&reactor, this),
      halfClosedCheck_(&reactor, this)
{
    if (!acceptor_->open(local, 0, false)) {
        throw Exception(systemError("Could not listen for SIP over TCP on", local, errno));
    }
    // Read back from the acceptor, because with port 0 the system has picked the real port.
    setLocalAddress(acceptor_->get_localaddr());
    SIPSTACK_LOG(LogLevel::Info, "TRANSPORT", "Listening on " + localAddress().get_host_addr_port());
    // A connection goes between one and one and a quarter of its limit after its last message.
    idleSweep_.start(TimeValue::fromMsec(static_cast<long>(limits_.sweepPeriod().count())), Timer::PERIODIC, nullptr);
}

// The timers and the acceptor call back into this object, so they are stopped before any member
// goes.
TcpTransport::~TcpTransport()
{
    idleSweep_.cancel();
    halfClosedCheck_.cancel();
    acceptor_->close();
}

// Uses an existing open connection and never makes one; false means that nothing was sent.
bool TcpTransport::sendKeepAlive(const InetAddr& destination)
{
    Connection* connection = connections_.findConnection(destination);
    if (connection == nullptr || !connection->isOpen()) {
        return false;
    }
    connections_.noteKeepAlive(destination, clock_());
    connection->send(TransportOutgoing{KeepAliveMessage().encode(), {}, UNKNOWN});
    return true;
}

const Connection* TcpTransport::requestConnection(const SipMessage& response) const
{
    // The received parameter wins over the sent-by host, which may be an address the peer only
    // knows itself by. The sent-by matched here is the one noteRequest() stored, and a Via that
    // cannot be read finds no connection.
    try {
        const Via top = response.topVia();
        const std::string received = top.param("received");
        return connections_.findCarrying(received.empty() ? top.sentHost() : received, response.topViaSentBy());
    } catch (const BaseException&) {
        return nullptr;
    }
}

void TcpTransport::hold(const InetAddr& peer)
{
    connections_.hold(peer);
}

void TcpTransport::release(const InetAddr& peer)
{
    connections_.release(peer);
}

// A new connection is put into connections_ before anything is noted or sent, so the notes find it
// by its peer. The message is handed over before connect(), since the connection may be gone once
// that returns.
void TcpTransport::sendBytes(TransportOutgoing outgoing, const InetAddr& destination)
{
    const auto now = clock_();
    Connection* connection = connections_.findConnection(destination);
    const bool opening = connection == nullptr;
    if (opening) {
        const Bound full = makeRoomFor(destination);
        if (full != Bound::NONE) {
            dropForNoRoom(outgoing, destination, full);
            return;
        }
        connection = connections_.add(Connection::outgoing(*this, reactor(), destination, MAX_MESSAGE_SIZE), now);
    }
    connections_.noteMessage(destination, now);
    noteIfRegistrationOrDialog(outgoing.method, outgoing.statusCode, destination);
    connection->send(std::move(outgoing));
    if (opening) {
        connection->connect(); // may close it at once: not touched after
    }
}

void TcpTransport::noteRequest(const SipMessage& request, const InetAddr& source)
{
    Connection* connection = connections_.findConnection(source);
    if (connection == nullptr) {
        return;
    }
    // Recorded before the Via is read, so a request with an unreadable sent-by still counts as one
    // when spare connections are ranked.
    connection->noteRequest();
    try {
        connection->noteSentBy(request.topViaSentBy());
    } catch (const BaseException&) {
        // A sent-by port that is no number: the answer has no connection to find either.
    }
}

// A stranger can write any answer into a connection it opened: only one the engine opened (to a
// registrar or the far end) takes the grant of a registration or dialog from an answer it brings.
void TcpTransport::noteResponse(const SipMessage& response, const InetAddr& source)
{
    const Connection* connection = connections_.findConnection(source);
    const int status = response.statusCode();
    const MethodTypes method = response.method();
    if (connection != nullptr && !connection->wasAccepted() && status >= 200 && status < 300 &&
        (method == REGISTER || method == INVITE || method == SUBSCRIBE)) {
        connections_.noteRegistrationOrDialog(source);
    }
}

// The binding lasts as long as the proxy keeps the registration: twice what was granted.
void TcpTransport::noteResponseSent(const SipMessage& response, const InetAddr& destination)
{
    const int status = response.statusCode();
    if (response.method() != REGISTER || status < 200 || status >= 300) {
        return;
    }
    try {
        const std::string addressOfRecord = response.to().uri().getAorNoPort();
        // Capped before doubling: a grant of 3600 s keeps the binding for 7200 s, while one of
        // 100000 s counts as 86400 and keeps it for 172800 s.
        const unsigned long granted = std::min(grantedSeconds(response), MAX_BINDING_SECONDS);
        // Zero comes from an expiry of 0 on the Contacts or from an answer that lists none, and
        // both end the user's binding.
        if (granted == 0) {
            connections_.noteUnbinding(addressOfRecord);
        } else {
            connections_.noteBinding(addressOfRecord, destination, clock_() + 2 * std::chrono::seconds(granted));
        }
    } catch (const BaseException&) {
        // No readable To or Contact: the registration binds nothing here.
    }
}

// A Contact's own expires goes before the header, and the largest value wins: with Expires 600,
// one Contact with expires=60 and one without, the result is 600. A wildcard Contact is skipped.
unsigned long TcpTransport::grantedSeconds(const SipMessage& response)
{
    const unsigned long fallback = response.hasExpires() ? response.expires() : DEFAULT_EXPIRES;
    unsigned long granted = 0;
    for (const NameAddr& contact : response.contacts()) {
        if (!contact.isAllContacts()) {
            granted = std::max(granted, contact.hasParam("expires") ? contact.expires() : fallback);
        }
    }
    return granted;
}

// A dialog the engine grants or relays marks the connection. A registration marks only the
// connection of the user's current binding (noteResponseSent), so that one account registered
// from many connections keeps one of them.
void TcpTransport::noteIfRegistrationOrDialog(MethodTypes method, int statusCode, const InetAddr& peer)
{
    // Requests pass through here too, but their status code is not a 2xx, so only answers sent can
    // mark the connection.
    if (statusCode >= 200 && statusCode < 300 && (method == INVITE || method == SUBSCRIBE)) {
        connections_.noteRegistrationOrDialog(peer);
    }
}

// The caller must add its connection right after NONE, since nothing is reserved. With the default
// 256 connections a host's share is 64, so its 65th needs a spare one closed.
TcpTransport::Bound TcpTransport::makeRoomFor(const InetAddr& peer)
{
    // Done first, so that a connection whose binding has run out can count as spare below.
    connections_.dropBindingsEndedBy(clock_());
    const bool hostFull = connections_.countWithHost(peer) >= limits_.maxConnectionsPerHost();
    if (!hostFull && connections_.size() < limits_.maxConnections) {
        return Bound::NONE;
    }
    const Bound bound = hostFull ? Bound::HOST : Bound::ALL;
    // A host at its share may displace only its own connections, not those of others. If the
    // overall cap is met as well, closing one of them makes room under both.
    Connection* spare = firstSpare(hostFull ? &peer : nullptr);
    if (spare == nullptr) {
        return bound;
    }
    // Logged before the removal, because spare must not be used after it.
    SIPSTACK_LOG(LogLevel::Info, "TRANSPORT",
                 spare->id() + ": Closing a connection without a registration or dialog to admit " +
                     peer.get_host_addr_port() + ": " + boundText(bound, peer));
    connections_.remove(*spare);
    return Bound::NONE;
}

std::string TcpTransport::boundText(Bound bound, const InetAddr& peer) const
{
    return bound == Bound::HOST
               ? std::to_string(limits_.maxConnectionsPerHost()) + " connections open with " + peer.get_host_addr()
               : std::to_string(limits_.maxConnections) + " connections open";
}

void TcpTransport::dropForNoRoom(const TransportOutgoing& outgoing, const InetAddr& destination, Bound bound)
{
    constexpr unsigned long dropsPerLine = 1000;
    const std::string reason = "No room for a connection to " + destination.get_host_addr_port() + ": " +
                               boundText(bound, destination) + ", none of them spare";
    unsigned long& dropped = bound == Bound::HOST ? droppedAtHostShare_ : droppedAtCap_;
    // The count is tested before it is raised, so the first drop is logged as 1 and the next line
    // comes with drop 1001. Each cap has its own count.
    if (dropped++ % dropsPerLine == 0) {
        const std::string method = getMethodName(outgoing.method);
        const std::string what = outgoing.statusCode > 0
                                     ? std::to_string(outgoing.statusCode) + " answer to " + method
                                     : method + " request";
        SIPSTACK_LOG(LogLevel::Warning, "TRANSPORT",
                     "Dropping " + what + ": " + reason + " (" + std::to_string(dropped) +
                         " dropped at this bound so far)");
    }
    // Every drop is reported to the sender's side, whether or not it was logged.
    queueFailure(outgoing, destination, reason);
}

Connection* TcpTransport::firstSpare(const InetAddr* host) const
{
    const std::vector<Connection*> spare = connections_.spareInClosingOrder(
        host, [this](const InetAddr& peer) { return receiver().connectionInUse(peer); });
    return spare.empty() ? nullptr : spare.front();
}

// Takes over the accepted connection: it is deleted when refused, otherwise handed to the
// Connection made for it.
void TcpTransport::onAccept(TcpConnection* connection)
{
    const InetAddr peer = connection->getRemoteAddr();
    const Bound full = makeRoomFor(peer);
    if (full != Bound::NONE) {
        SIPSTACK_LOG(LogLevel::Warning, "TRANSPORT",
                     "Refusing " + peer.get_host_addr_port() + ": " + boundText(full, peer) + ", none of them spare");
        delete connection;
        return;
    }
    SIPSTACK_LOG(LogLevel::Info, "TRANSPORT", "Accepted " + connection->getRemoteAddr().get_host_addr_port());
    connections_.add(Connection::accepted(*this, reactor(), connection, MAX_MESSAGE_SIZE), clock_());
}

bool TcpTransport::onMessage(Connection& connection, std::string_view text)
{
    // Noted whatever deliver() returns, so the message counts as activity in any case.
    connections_.noteMessage(connection.peer(), clock_());
    return deliver(text, connection.peer());
}

void TcpTransport::onKeepAlive(Connection& connection)
{
    connections_.noteKeepAlive(connection.peer(), clock_());
}

// With nothing owed the connection goes at once. Otherwise the time of the end is kept and
// closeHalfClosed() decides later.
void TcpTransport::onInputEnded(Connection& connection)
{
    if (!isOwed(connection)) {
        connections_.remove(connection);
        return;
    }
    connections_.noteInputEnded(connection.peer(), clock_());
    // One timer serves all half-closed connections, so it is started only when not yet running. At
    // the default 5 s limit a twentieth would be 250 ms, which is clamped to 100 ms.
    if (!halfClosedCheck_.isActive()) {
        halfClosedCheck_.start(TimeValue::fromMsec(static_cast<long>(limits_.halfClosedPeriod().count())),
                               Timer::PERIODIC, &halfClosedCheck_);
    }
}

void TcpTransport::onSendFailed(Connection& connection, const TransportOutgoing& outgoing, const std::string& reason)
{
    // The connection logged why it closed, once for all its messages.
    queueFailure(outgoing, connection.peer(), reason);
}

void TcpTransport::onClosed(Connection& connection)
{
    connections_.remove(connection);
}

// Incomplete messages are timed by the connections themselves, on the steady clock.
void TcpTransport::onTimeout(const void* arg)
{
    // The half-closed timer passes its own address as the argument and the sweep passes null,
    // which tells them apart.
    if (arg == &halfClosedCheck_) {
        closeHalfClosed(clock_());
        return;
    }
    closeStalled(std::chrono::steady_clock::now());
    connections_.dropBindingsEndedBy(clock_());
    closeIdle(clock_());
}

bool TcpTransport::isOwed(const Connection& connection) const
{
    return !connection.allWritten() || receiver().connectionInUse(connection.peer());
}

void TcpTransport::closeHalfClosed(std::chrono::steady_clock::time_point now)
{
    const auto halfClosed = connections_.inputEnded();
    for (const auto& [connection, since] : halfClosed) {
        const bool owed = isOwed(*connection);
        // A connection still owed answers stays at 4900 ms after its input ended and is closed at
        // 5000 ms with the default limit; one owed nothing is closed at the first look.
        if (owed && now - since < limits_.halfClosedTimeout) {
            continue;
        }
        SIPSTACK_LOG(LogLevel::Info, "TRANSPORT",
                     connection->id() + (owed ? ": Closing half-closed connection still owed answers after " +
                                                    std::to_string(limits_.halfClosedTimeout.count()) + " ms"
                                              : ": Closing half-closed connection: all answered"));
        connections_.remove(*connection);
    }
    // Tests the list as it was before the removals, so the timer stops one look after the last
    // connection has gone.
    if (halfClosed.empty()) {
        halfClosedCheck_.cancel();
    }
}

// Does not ask the receiver, unlike closeIdle(): an incomplete message closes the connection even
// while a transaction uses it.
void TcpTransport::closeStalled(std::chrono::steady_clock::time_point now)
{
    for (Connection* stalled : connections_.stalledSince(now - limits_.messageTimeout)) {
        SIPSTACK_LOG(LogLevel::Warning, "TRANSPORT",
                     stalled->id() + ": Closing connection whose message is still incomplete after " +
                         std::to_string(limits_.messageTimeout.count()) + " ms");
        connections_.remove(*stalled);
    }
}

void TcpTransport::closeIdle(std::chrono::steady_clock::time_point now)
{
    for (Connection* idle : connections_.idleSince(now - limits_.idleTimeout)) {
        // Only skipped for now: the next sweep looks at it again, and closes it once no
        // transaction uses it.
        if (receiver().connectionInUse(idle->peer())) {
            continue;
        }
        SIPSTACK_LOG(LogLevel::Info, "TRANSPORT", idle->id() + ": Closing idle connection");
        connections_.remove(*idle);
    }
}

} // namespace sipstack
