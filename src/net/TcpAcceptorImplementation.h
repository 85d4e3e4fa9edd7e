#pragma once

#include "net/InetAddr.h"
#include "net/QOXDescriptorHandler.h"
#include "net/QOXSocket.h"
#include "util/DeferredRelease.h"
#include "util/StateMachine.h"
#include "util/TimeoutListener.h"
#include "util/Timer.h"

#include <string>

class TcpAcceptListener;

// The listening socket behind TcpAcceptor: one accept per readiness report, each accepted
// handle wrapped in an open TcpConnection that stays silent until its receiver starts it.
// Out of descriptors it stops watching the socket for a while: the waiting connection stays
// ready, and a level-triggered wait would otherwise report it again at once, for as long as
// the shortage lasts. The connections wait in the backlog meanwhile.
class TcpAcceptorImplementation : public QOXDescriptorHandler, private TimeoutListener {
public:
    enum State { IDLE = 0, OPEN = 1, CLOSED = 2 };
    static const char* stateName(State s);
    static constexpr long ACCEPT_PAUSE_MS = 100;

    TcpAcceptorImplementation(Reactor* reactor, TcpAcceptListener* listener, std::string id, int backlog);
    ~TcpAcceptorImplementation() override = default;

    bool open(const InetAddr& address, int sendBufferSize, bool tos);
    void close();
    // The owner lets go: frees now, or after the dispatch pass that may still walk the socket.
    void destroy();
    bool isOpen() const { return state_.is(OPEN); }
    const InetAddr& localAddr() const { return local_; }

    int handle_input(QOXDescriptor* d) override;
    int handle_close(QOXDescriptor* d, unsigned int mask) override;
    int handle_error(QOXDescriptor* d, unsigned int mask) override;

private:
    bool failOpen(const char* what, int err, bool closeSocket);
    void pauseAccepting(int err);
    // The pause has ended: watch the socket again.
    void onTimeout(const void* arg) override;

    std::string id_;
    QOXSocket acceptor_;
    TcpAcceptListener* listener_;
    StateMachine<State> state_;
    bool tos_ = false;
    int sendBufferSize_ = -1;
    InetAddr local_;
    int backlog_;
    Timer resumeTimer_;
    // Said once per shortage: a pause after a pause is not logged again.
    bool shortageLogged_ = false;
    DeferredRelease release_;
};
