#include "sipstack/TcpTransport.h"

#include "net/TcpAcceptor.h"
#include "net/TcpConnection.h"
#include "sipstack/KeepAliveMessage.h"
#include "sipstack/Log.h"
#include "sipstack/SipMessage.h"
#include "sipstack/TransportReceiver.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

namespace sipstack {

TcpTransport::TcpTransport(Reactor& reactor, TransportReceiver& receiver, const InetAddr& local, TcpLimits limits,
                           Clock clock)
    : Transport(TransportType::TCP, reactor, receiver),
      limits_(limits),
      clock_(clock ? std::move(clock) : Clock(&std::chrono::steady_clock::now)),
      acceptor_(std::make_unique<TcpAcceptor>(static_cast<TcpAcceptListener*>(this), "sip", &reactor)),
      idleSweep_(&reactor, this)
{
    if (!acceptor_->open(local, 0, false)) {
        throw Exception(systemError("Could not listen for SIP over TCP on", local, errno));
    }
    setLocalAddress(acceptor_->get_localaddr());
    SIPSTACK_LOG(LogLevel::Info, "TRANSPORT", "Listening on " + localAddress().get_host_addr_port());
    // A connection goes between one and one and a quarter of its limit after its last message.
    idleSweep_.start(TimeValue::fromMsec(static_cast<long>(limits_.sweepPeriod().count())), Timer::PERIODIC, nullptr);
}

TcpTransport::~TcpTransport()
{
    idleSweep_.cancel();
    acceptor_->close();
}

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
    try {
        connection->noteSentBy(request.topViaSentBy());
    } catch (const BaseException&) {
        // A sent-by port that is no number: the answer has no connection to find either.
    }
}

void TcpTransport::noteResponse(const SipMessage& response, const InetAddr& source)
{
    noteIfRegistrationOrDialog(response.method(), response.statusCode(), source);
}

// Only a registrar or the far end grants these: a stranger cannot mark a connection by itself.
void TcpTransport::noteIfRegistrationOrDialog(MethodTypes method, int statusCode, const InetAddr& peer)
{
    if (statusCode >= 200 && statusCode < 300 && (method == REGISTER || method == INVITE || method == SUBSCRIBE)) {
        connections_.noteRegistrationOrDialog(peer);
    }
}

TcpTransport::Bound TcpTransport::makeRoomFor(const InetAddr& peer)
{
    const bool hostFull = connections_.countWithHost(peer) >= limits_.maxConnectionsPerHost();
    if (!hostFull && connections_.size() < limits_.maxConnections) {
        return Bound::NONE;
    }
    const Bound bound = hostFull ? Bound::HOST : Bound::ALL;
    Connection* spare = idlestSpare(hostFull ? &peer : nullptr);
    if (spare == nullptr) {
        return bound;
    }
    SIPSTACK_LOG(LogLevel::Info, "TRANSPORT",
                 spare->id() + ": Closing connection idle longest without a registration or dialog to make room for " +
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
    if (dropped++ % dropsPerLine == 0) {
        const std::string method = getMethodName(outgoing.method);
        const std::string what = outgoing.statusCode > 0
                                     ? std::to_string(outgoing.statusCode) + " answer to " + method
                                     : method + " request";
        SIPSTACK_LOG(LogLevel::Warning, "TRANSPORT",
                     "Dropping " + what + ": " + reason + " (" + std::to_string(dropped) +
                         " dropped at this bound so far)");
    }
    queueFailure(outgoing, destination, reason);
}

Connection* TcpTransport::idlestSpare(const InetAddr* host) const
{
    for (Connection* candidate : connections_.spareIdleLongestFirst(host)) {
        if (!receiver().connectionInUse(candidate->peer())) {
            return candidate;
        }
    }
    return nullptr;
}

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
    connections_.noteMessage(connection.peer(), clock_());
    return deliver(text, connection.peer());
}

void TcpTransport::onKeepAlive(Connection& connection)
{
    connections_.noteKeepAlive(connection.peer(), clock_());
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
void TcpTransport::onTimeout(const void*)
{
    closeStalled(std::chrono::steady_clock::now());
    closeIdle(clock_());
}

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
        if (receiver().connectionInUse(idle->peer())) {
            continue;
        }
        SIPSTACK_LOG(LogLevel::Info, "TRANSPORT", idle->id() + ": Closing idle connection");
        connections_.remove(*idle);
    }
}

} // namespace sipstack
