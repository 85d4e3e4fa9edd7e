/*
 * Starts an outgoing connect through a TcpConnectionImplementation that it owns until the connect
 * completes. After release() impl_ is null, and only the destructor may still run.
 */
#include "net/TcpConnector.h"

#include "net/TcpConnectionImplementation.h"
#include "util/Reactor.h"

TcpConnector::TcpConnector(TcpConnectListener* listener, std::string id, Reactor* reactor)
    : impl_(new TcpConnectionImplementation(reactor != nullptr ? reactor : Reactor::instance(), this, listener, id))
{
}

TcpConnector::~TcpConnector()
{
    // Null once the finished connection has taken the implementation over; otherwise destroy()
    // also ends a connect still under way.
    if (impl_ != nullptr)
        impl_->destroy();
}

void TcpConnector::setListener(TcpConnectListener* listener)
{
    impl_->setConnectListener(listener);
}

bool TcpConnector::open(const InetAddr& address, int sendBufferSize, bool tos, int timeoutSeconds)
{
    return impl_->connect(address, sendBufferSize, tos, timeoutSeconds);
}

bool TcpConnector::close()
{
    // Returns false whatever happened, so the result tells nothing.
    impl_->close();
    return false;
}

int TcpConnector::getLocalPort()
{
    return impl_->getLocalPort();
}

InetAddr TcpConnector::getRemoteAddr()
{
    return impl_->getRemoteAddr();
}
