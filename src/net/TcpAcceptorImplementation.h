#pragma once

#include "net/InetAddr.h"
#include "net/QOXDescriptorHandler.h"
#include "net/QOXSocket.h"

#include <string>

class TcpAcceptListener;

// The listening socket behind TcpAcceptor: one accept per readiness report, each accepted
// handle wrapped in an open TcpConnection that stays silent until its receiver starts it.
class TcpAcceptorImplementation : public QOXDescriptorHandler {
public:
    enum State { IDLE = 0, OPEN = 1, CLOSED = 2, DESTROYED = 3 };

    TcpAcceptorImplementation(Reactor* reactor, TcpAcceptListener* listener, std::string id, int backlog);
    ~TcpAcceptorImplementation() override = default;

    bool open(const InetAddr& address, int sendBufferSize, bool tos);
    void close();
    void destroy();
    bool isOpen() const { return state_ == OPEN; }
    const InetAddr& localAddr() const { return local_; }

    int handle_input(QOXDescriptor* d) override;
    int handle_close(QOXDescriptor* d, unsigned int mask) override;
    int handle_error(QOXDescriptor* d, unsigned int mask) override;

private:
    void log(int level, const char* method, const std::string& text) const;
    bool failOpen(const char* what, int err, bool closeSocket);

    std::string id_;
    QOXSocket acceptor_;
    TcpAcceptListener* listener_;
    State state_ = IDLE;
    bool tos_ = false;
    int sendBufferSize_ = -1;
    InetAddr local_;
    int backlog_;
};
