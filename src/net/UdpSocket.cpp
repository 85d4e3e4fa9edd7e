/*
 * Passes the calls of the datagram socket interface on to a UdpSocketImplementation, which does
 * the work. Each constructor makes one and the destructor lets it go with destroy(), so impl_ is
 * valid for the facade's whole life. The constructors differ only in reactor, listener, port and
 * receive buffer.
 */
#include "net/UdpSocket.h"

#include "net/UdpSocketImplementation.h"
#include "util/QoxAssert.h"
#include "util/Reactor.h"

namespace {
Reactor* orDefault(Reactor* reactor)
{
    return reactor != nullptr ? reactor : Reactor::instance();
}
} // namespace

// With no buffer there is nowhere to receive into, so setReceiveBuffer() has to come before
// reception.
UdpSocket::UdpSocket() : impl_(new UdpSocketImplementation(Reactor::instance(), nullptr, 0, "", nullptr, 0, false)) {}

// The final true hands the new buffer over to the implementation; the other constructors pass
// false.
UdpSocket::UdpSocket(UdpListener* listener, int localPort, std::string debugId, Reactor* reactor, bool)
    : impl_(new UdpSocketImplementation(orDefault(reactor), listener, localPort, std::move(debugId),
                                        new char[UdpSocketImplementation::OWN_BUFFER_SIZE],
                                        UdpSocketImplementation::OWN_BUFFER_SIZE, true))
{
}

UdpSocket::UdpSocket(UdpListener* listener, char* buffer, unsigned long size, int localPort, std::string debugId,
                     Reactor* reactor, bool)
    : impl_(nullptr)
{
    // Checked before the implementation is created, which is why impl_ starts as null and is set
    // in the body.
    QOX_ASSERT(buffer);
    impl_ =
        new UdpSocketImplementation(orDefault(reactor), listener, localPort, std::move(debugId), buffer, size, false);
}

UdpSocket::~UdpSocket()
{
    // Not a plain delete: a listener may destroy its socket inside a callback, while the
    // implementation is still running.
    impl_->destroy();
}

bool UdpSocket::open(bool tos)
{
    return impl_->open(tos);
}
void UdpSocket::close()
{
    impl_->close();
}
bool UdpSocket::isOpen()
{
    return impl_->isOpen();
}
void UdpSocket::setReceiveBuffer(char* buffer, unsigned long size)
{
    // False marks the buffer as the caller's, so it must stay valid while the socket uses it.
    impl_->setReceiveBuffer(buffer, size, false);
}
void UdpSocket::setListener(UdpListener* listener)
{
    impl_->setListener(listener);
}
bool UdpSocket::send(const char* data, int length)
{
    return impl_->send(data, length);
}
bool UdpSocket::sendTo(const char* data, int length, const InetAddr& to)
{
    return impl_->sendTo(data, length, to);
}

bool UdpSocket::sendTo(const char* data, int length, const char* host, int port)
{
    return impl_->sendTo(data, length, host, port);
}

int UdpSocket::setLocalAddr(InetAddr address)
{
    impl_->setLocalAddr(address);
    // 0 is returned in every case and does not show whether the address is usable; the same holds
    // for the setters of the remote address.
    return 0;
}

int UdpSocket::setRemoteAddrPort(InetAddr address)
{
    impl_->setRemoteAddrPort(address);
    return 0;
}

int UdpSocket::setRemoteAddrPort(const char* host, int port)
{
    impl_->setRemoteAddrPort(host, port);
    return 0;
}

void UdpSocket::setDebugId(const std::string& id)
{
    impl_->setDebugId(id);
}
InetAddr UdpSocket::getLocalAddr()
{
    return impl_->getLocalAddr();
}
InetAddr UdpSocket::getRemoteAddr()
{
    return impl_->getRemoteAddr();
}
bool UdpSocket::set_reactor(Reactor* reactor)
{
    return impl_->set_reactor(reactor);
}
bool UdpSocket::stop()
{
    return impl_->stop();
}
bool UdpSocket::start()
{
    return impl_->start();
}
