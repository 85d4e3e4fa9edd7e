/*
 * Gives callers a stable handle on a connection whose work is all done by the implementation
 * object behind impl_. The calls pass straight through without testing the pointer, so impl_ must
 * be set for as long as they are used. The two objects can end from either side: deleting this one
 * destroys the implementation, while destroy() lets go of it first.
 */
#include "net/SslConnection.h"

#include "net/SslConnectionImplementation.h"

// Both prefixes end in a colon and a space, ready for a reason to be appended.
const char* const SslConnection::CERTIFICATE_REJECTED = "SSL Certificate verification failed: ";
const char* const SslConnection::HANDSHAKE_REFUSED = "SSL Handshake refused: ";

SslConnection::SslConnection(SslConnectionImplementation* impl) : impl_(impl) {}

SslConnection::~SslConnection()
{
    // The pointer is null only when destroy() brought us here.
    if (impl_)
        impl_->destroy();
}

bool SslConnection::open(int sndBufSize, bool tos)
{
    return impl_->open(sndBufSize, tos);
}

void SslConnection::setConnectionId(std::string id)
{
    impl_->setConnectionId(std::move(id));
}

void SslConnection::setListener(SslConnectionListener* listener)
{
    impl_->setListener(listener);
}

void SslConnection::start()
{
    impl_->start();
}

void SslConnection::stop()
{
    impl_->stop();
}

void SslConnection::close()
{
    impl_->close();
}

void SslConnection::setClientMode(bool client)
{
    impl_->setClientMode(client);
}

void SslConnection::setEncryptionMode(EncryptionMode mode)
{
    impl_->setEncryptionMode(mode);
}

void SslConnection::setServerName(const std::string& name)
{
    impl_->setServerName(name);
}

bool SslConnection::startHandshake()
{
    return impl_->startHandshake();
}

int SslConnection::sendPlain(const char* data, int length)
{
    return impl_->sendPlain(data, length);
}

bool SslConnection::send(const char* data, int length)
{
    return impl_->send(data, length);
}

const InetAddr& SslConnection::getRemoteAddr() const
{
    return impl_->getRemoteAddr();
}

bool SslConnection::setTcpNoDelay(bool on)
{
    return impl_->setTcpNoDelay(on);
}

bool SslConnection::isPlainConnection() const
{
    return impl_->isPlainConnection();
}

bool SslConnection::isHandshaking() const
{
    return impl_->isHandshaking();
}

bool SslConnection::isHandshaked() const
{
    return impl_->isHandshaked();
}

void SslConnection::destroy()
{
    // Cleared first so that the destructor does not call destroy() on the implementation. The
    // object must have come from new, and nothing may touch it after the delete.
    impl_ = nullptr;
    delete this;
}
