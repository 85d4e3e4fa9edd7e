#pragma once

#include "net/InetAddr.h"

#include <sys/socket.h>

#include <string>

class Reactor;
class TcpAcceptListener;
class TcpAcceptorImplementation;

// Listens on an address and hands every accepted connection to its listener. Used once: after
// close it cannot be opened again (a failed bind may be retried).
class TcpAcceptor {
public:
    // The system's largest listen backlog: a burst of connects waits in the queue rather than
    // for a SYN retransmission a second later.
    static constexpr int MAX_BACKLOG = SOMAXCONN;

    // Null reactor: the process default.
    TcpAcceptor(TcpAcceptListener* listener, std::string id, Reactor* reactor = nullptr, int backlog = MAX_BACKLOG);
    virtual ~TcpAcceptor();
    TcpAcceptor(const TcpAcceptor&) = delete;
    TcpAcceptor& operator=(const TcpAcceptor&) = delete;

    // The send buffer size and tos flag apply to every accepted connection.
    bool open(const InetAddr& address, int sendBufferSize, bool tos);
    bool isOpen() const;
    void close();
    // The bound address; port 0 asked for becomes the chosen port.
    InetAddr get_localaddr() const;

private:
    // Owned; outlives the facade only until the reactor's dispatch pass ends.
    TcpAcceptorImplementation* impl_;
};
