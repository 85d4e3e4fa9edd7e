/*
 * Forwards its calls to an implementation allocated in the constructor, which keeps a pointer back
 * to this object so that it can call destroy() on it.
 */
#include "net/SslConnector.h"

#include "net/SslConnectionImplementation.h"

SslConnector::SslConnector(SslConnectListener* listener, std::string id, Reactor* reactor)
    : impl_(new SslConnectionImplementation(listener, std::move(id), reactor, this))
{
}

SslConnector::~SslConnector()
{
    // Null after destroy(), when the implementation lives on behind the connection; destroying it
    // here as well would take it away from its new holder.
    if (impl_)
        impl_->destroy();
}

void SslConnector::setListener(SslConnectListener* listener)
{
    impl_->setConnectListener(listener);
}

bool SslConnector::open(const InetAddr& address, EncryptionMode mode, int sndBufSize, bool tos, int timeoutSeconds)
{
    return impl_->connect(address, mode, sndBufSize, tos, timeoutSeconds);
}

void SslConnector::close()
{
    impl_->close();
}

int SslConnector::getLocalPort()
{
    return impl_->getLocalPort();
}

void SslConnector::destroy()
{
    impl_ = nullptr; // the connection facade holds it now
    delete this;
}
