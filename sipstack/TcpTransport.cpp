#include "sipstack/TcpTransport.h"

#include "net/TcpAcceptor.h"
#include "net/TcpConnection.h"
#include "sipstack/KeepAliveMessage.h"
#include "util/TraceFunctor.h"

#include <cerrno>
#include <utility>

namespace sipstack {

namespace {
const char* const CLASSNAME = "TcpTransport";
} // namespace

TcpTransport::TcpTransport(Reactor& reactor, TransportReceiver& receiver, const InetAddr& local)
    : Transport(TransportType::TCP, reactor, receiver),
      acceptor_(std::make_unique<TcpAcceptor>(static_cast<TcpAcceptListener*>(this), "sip", &reactor))
{
    if (!acceptor_->open(local, 0, false)) {
        throw Exception(systemError("Could not listen for SIP over TCP on", local, errno));
    }
    setLocalAddress(acceptor_->get_localaddr());
    VDC_TRACE(TGroup::SIP, TLevel::INFO, "ctor", "Listening on " + localAddress().get_host_addr_port());
}

TcpTransport::~TcpTransport()
{
    acceptor_->close();
}

bool TcpTransport::sendKeepAlive(const InetAddr& destination)
{
    Connection* connection = connections_.findConnection(destination);
    if (connection == nullptr) {
        return false;
    }
    connection->send(TransportOutgoing{KeepAliveMessage().encode(), {}, UNKNOWN});
    return true;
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

void TcpTransport::onAccept(TcpConnection* connection)
{
    VDC_TRACE(TGroup::SIP, TLevel::INFO, "onAccept", "Accepted " + connection->getRemoteAddr().get_host_addr_port());
    connections_.add(Connection::accepted(*this, reactor(), connection, MAX_MESSAGE_SIZE));
}

bool TcpTransport::onMessage(Connection& connection, std::string_view text)
{
    return deliver(text, connection.peer());
}

void TcpTransport::onSendFailed(Connection& connection, const TransportOutgoing& outgoing, const std::string& reason)
{
    reportFailure(outgoing, connection.peer(), reason);
}

void TcpTransport::onClosed(Connection& connection)
{
    connections_.remove(connection);
}

} // namespace sipstack
