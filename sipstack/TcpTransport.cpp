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

TcpTransport::TcpTransport(Reactor& reactor, TransportReceiver& receiver, const InetAddr& local, TcpLimits limits)
    : Transport(TransportType::TCP, reactor, receiver),
      limits_(limits),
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
    if (Connection* connection = connections_.findConnection(destination)) {
        connection->send(std::move(outgoing));
        return;
    }
    Connection* connection = connections_.add(Connection::outgoing(*this, reactor(), destination, MAX_MESSAGE_SIZE));
    connection->send(std::move(outgoing));
    connection->connect(); // may close it at once: not touched after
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

bool TcpTransport::acceptable(const InetAddr& peer) const
{
    if (connections_.acceptedCount() >= limits_.maxAccepted) {
        SIPSTACK_LOG(LogLevel::Warning, "TRANSPORT",
                     "Refusing " + peer.get_host_addr_port() + ": " + std::to_string(limits_.maxAccepted) +
                         " connections open");
        return false;
    }
    if (connections_.acceptedFrom(peer) >= limits_.maxAcceptedPerHost()) {
        SIPSTACK_LOG(LogLevel::Warning, "TRANSPORT",
                     "Refusing " + peer.get_host_addr_port() + ": " + std::to_string(limits_.maxAcceptedPerHost()) +
                         " connections open from " + peer.get_host_addr());
        return false;
    }
    return true;
}

void TcpTransport::onAccept(TcpConnection* connection)
{
    if (!acceptable(connection->getRemoteAddr())) {
        delete connection;
        return;
    }
    SIPSTACK_LOG(LogLevel::Info, "TRANSPORT", "Accepted " + connection->getRemoteAddr().get_host_addr_port());
    connections_.add(Connection::accepted(*this, reactor(), connection, MAX_MESSAGE_SIZE));
}

bool TcpTransport::onMessage(Connection& connection, std::string_view text)
{
    return deliver(text, connection.peer());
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

void TcpTransport::onTimeout(const void*)
{
    const auto now = std::chrono::steady_clock::now();
    closeStalled(now);
    closeIdle(now);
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
