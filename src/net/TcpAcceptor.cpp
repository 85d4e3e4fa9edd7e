/*
 * Passes its calls to the TcpAcceptorImplementation it allocates, with the process default in
 * place of a null reactor. The destructor uses destroy() and not delete, because the
 * implementation may still be in use by a running dispatch pass.
 */
#include "net/TcpAcceptor.h"

#include "net/TcpAcceptorImplementation.h"
#include "util/Reactor.h"

TcpAcceptor::TcpAcceptor(TcpAcceptListener* listener, std::string id, Reactor* reactor, int backlog)
    : impl_(new TcpAcceptorImplementation(reactor != nullptr ? reactor : Reactor::instance(), listener, std::move(id),
                                          backlog))
{
}

TcpAcceptor::~TcpAcceptor()
{
    impl_->destroy();
}

bool TcpAcceptor::open(const InetAddr& address, int sendBufferSize, bool tos)
{
    return impl_->open(address, sendBufferSize, tos);
}

bool TcpAcceptor::isOpen() const
{
    return impl_->isOpen();
}

void TcpAcceptor::close()
{
    impl_->close();
}

InetAddr TcpAcceptor::get_localaddr() const
{
    return impl_->localAddr();
}
