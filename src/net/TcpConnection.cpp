/*
 * Forwards nearly all its calls to the TcpConnectionImplementation behind it, adding no checks or
 * state of its own. The destructor calls destroy() and does not delete the implementation, which
 * leaves the moment of freeing to that object.
 */
#include "net/TcpConnection.h"

#include "net/QOXSocket.h"
#include "net/TcpConnectionImplementation.h"

TcpConnection::~TcpConnection()
{
    impl_->destroy();
}

void TcpConnection::setListener(TcpConnectionListener* listener)
{
    impl_->setConnectionListener(listener);
}
void TcpConnection::start()
{
    impl_->start();
}
void TcpConnection::stop()
{
    impl_->stop();
}
bool TcpConnection::send(const char* data, int length)
{
    return impl_->send(data, length);
}
void TcpConnection::close()
{
    impl_->close();
}
void TcpConnection::abort()
{
    impl_->abort();
}
bool TcpConnection::shutdownOutput()
{
    return impl_->shutdownOutput();
}
void TcpConnection::writeOnAfterInputEnds()
{
    impl_->writeOnAfterInputEnds();
}
void TcpConnection::setConnectionId(std::string id)
{
    impl_->setConnectionId(std::move(id));
}
InetAddr TcpConnection::getRemoteAddr() const
{
    return impl_->getRemoteAddr();
}
bool TcpConnection::setTcpNoDelay(bool on)
{
    return impl_->setTcpNoDelay(on);
}
// Goes to QOXSocket and not to impl_, so nothing is changed here on this connection's own socket;
// getSndBufSize reads from the same place.
void TcpConnection::setSndBufSize(int size)
{
    QOXSocket::setSndBufSize(size);
}
int TcpConnection::getSndBufSize()
{
    return QOXSocket::getSndBufSize();
}
