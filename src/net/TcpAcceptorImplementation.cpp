#include "net/TcpAcceptorImplementation.h"

#include "net/FD.h"
#include "net/TcpAcceptListener.h"
#include "net/TcpConnection.h"
#include "net/TcpConnectionImplementation.h"
#include "util/NumberFormat.h"
#include "util/QoxAssert.h"
#include "util/TraceFunctor.h"

#include <cerrno>

namespace {
const char* const CLASSNAME = "TcpAcceptor";
const char* const ACCEPT_METHOD = "Connect (handle_input)";
using Trace = TraceFunctor<TraceWrapper>;
} // namespace

TcpAcceptorImplementation::TcpAcceptorImplementation(Reactor* reactor, TcpAcceptListener* listener, std::string id,
                                                     int backlog)
    : QOXDescriptorHandler(reactor),
      id_(std::move(id)),
      acceptor_(QOXSocket::TCP, this),
      listener_(listener),
      backlog_(backlog)
{
    log(TLevel::INFO, "ctor", "Created");
}

void TcpAcceptorImplementation::log(int level, const char* method, const std::string& text) const
{
    if (Trace::isOn(TGroup::TCP, level))
        Trace::log(TGroup::TCP, level, CLASSNAME, method, id_, text);
}

bool TcpAcceptorImplementation::failOpen(const char* what, int err, bool closeSocket)
{
    log(TLevel::WARNING, "open", std::string(what) + " (" + n2s(err) + ")");
    if (closeSocket)
        acceptor_.close();
    return false;
}

bool TcpAcceptorImplementation::open(const InetAddr& address, int sendBufferSize, bool tos)
{
    log(TLevel::INFO, "open", "");
    if (state_ != IDLE) {
        log(TLevel::INFO, "open", "ERROR: Wrong state");
        return false;
    }
    sendBufferSize_ = sendBufferSize;
    tos_ = tos;
    if (acceptor_.bind(address) != 0)
        return failOpen("Bind failed", errno, false);
    InetAddr bound;
    if (acceptor_.get_local_addr(bound) != 0)
        return failOpen("No local address", errno, false);
    local_ = address;
    local_.hport(bound.hport());
    if (acceptor_.listen(backlog_) != 0)
        return failOpen("Listen failed", errno, true);
    if (acceptor_.registerAcceptKey() < 0)
        return failOpen("Can not register", errno, true);
    state_ = OPEN;
    return true;
}

int TcpAcceptorImplementation::handle_input(QOXDescriptor* d)
{
    QOX_ASSERT(d == &acceptor_);
    log(TLevel::INFO, ACCEPT_METHOD, "");
    InetAddr peer;
    int handle = acceptor_.accept(&peer);
    if (handle < 0) {
        int err = errno;
        if (err != EAGAIN && err != EWOULDBLOCK)
            log(TLevel::INFO, ACCEPT_METHOD, "Could not accept connection (" + n2s(err) + ")");
        return 0;
    }
    if (handle >= FD::SIZE) {
        // select could never watch it: refuse the connection rather than keep it deaf.
        log(TLevel::SEVERE, ACCEPT_METHOD,
            "ERROR: Descriptor " + n2s(handle) + " above select's limit, connection refused");
        QOXSocket refused(QOXSocket::TCP, nullptr, handle);
        return 0;
    }
    auto* impl = new TcpConnectionImplementation(reactor(), handle);
    TcpConnection* connection = new TcpConnection(impl);
    impl->owner(connection);
    if (!impl->openConnection(sendBufferSize_, tos_) || listener_ == nullptr) {
        log(TLevel::INFO, ACCEPT_METHOD, "Could not open connection");
        delete connection;
        return 0;
    }
    listener_->onAccept(connection); // the listener owns it now; it may delete this acceptor
    return 0;
}

void TcpAcceptorImplementation::close()
{
    log(TLevel::INFO, "close", "");
    if (state_ != OPEN) {
        log(TLevel::INFO, "close", "Is not open");
        return;
    }
    acceptor_.unregisterAll();
    acceptor_.close();
    state_ = CLOSED;
}

void TcpAcceptorImplementation::destroy()
{
    if (state_ == DESTROYED)
        return;
    listener_ = nullptr;
    if (state_ == OPEN)
        close();
    if (acceptor_.canDelete())
        delete this;
    else
        state_ = DESTROYED; // freed by handle_close after the dispatch pass
}

int TcpAcceptorImplementation::handle_close(QOXDescriptor* d, unsigned int)
{
    QOX_ASSERT(d == &acceptor_);
    if (state_ == DESTROYED)
        delete this;
    return 0;
}

int TcpAcceptorImplementation::handle_error(QOXDescriptor* d, unsigned int)
{
    QOX_ASSERT(d == &acceptor_);
    close();
    return 0;
}
