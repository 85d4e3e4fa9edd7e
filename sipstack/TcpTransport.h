#pragma once

#include "net/TcpAcceptListener.h"
#include "sipstack/ConnectionListener.h"
#include "sipstack/ConnectionManager.h"
#include "sipstack/Transport.h"

#include <memory>

class TcpAcceptor;

namespace sipstack {

// SIP over TCP: accepts connections on the bound port and opens one for a send to a peer that
// has none, reusing it for later sends either way. Messages are framed by Content-Length; a
// connection that brings an oversized message, a bad or missing Content-Length or bytes that
// are not SIP is closed.
class TcpTransport : public Transport, private TcpAcceptListener, private ConnectionListener {
public:
    // Listens on the address (0.0.0.0: any; port 0: one the system picks). Throws
    // Transport::Exception when it cannot.
    TcpTransport(Reactor& reactor, TransportReceiver& receiver, const InetAddr& local);
    ~TcpTransport() override;

    const ConnectionManager& connectionManager() const { return connections_; }

    bool sendKeepAlive(const InetAddr& destination) override;

private:
    void sendBytes(TransportOutgoing outgoing, const InetAddr& destination) override;

    void onAccept(TcpConnection* connection) override;
    bool onMessage(Connection& connection, std::string_view text) override;
    void onSendFailed(Connection& connection, const TransportOutgoing& outgoing, const std::string& reason) override;
    void onClosed(Connection& connection) override;

    // Declared before the acceptor: connections go after it stops accepting.
    ConnectionManager connections_;
    std::unique_ptr<TcpAcceptor> acceptor_;
};

} // namespace sipstack
