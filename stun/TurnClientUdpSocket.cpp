/*
 * Joins a local UDP socket to the TURN client logic. Outgoing data passes from send() or sendTo()
 * to relayTo(), and sendData() puts bytes on the wire to the server. Incoming datagrams enter at
 * onInput(), go through recvData(), and passData() hands payload to the data listener.
 */
#include "stun/TurnClientUdpSocket.h"

#include "util/TraceFunctor.h"

namespace {
const char* const CLASSNAME = "TurnClientUdpSocket";
} // namespace

TurnClientUdpSocket::TurnClientUdpSocket(TurnClientSocketListener* listener, const InetAddr& turnServer,
                                         UdpListener* dataListener, int localPort, int requestedPort,
                                         unsigned int timeDivisor)
    : UdpSocket(nullptr, localPort, ""),
      TurnClientSocket(listener, turnServer, requestedPort, timeDivisor),
      dataListener_(dataListener)
{
    UdpSocket::setListener(this); // every datagram of the local socket is ours first
}

TurnClientUdpSocket::~TurnClientUdpSocket() = default;

void TurnClientUdpSocket::close()
{
    VDC_TRACE(TGroup::STUN, TLevel::WARNING, "close", logId(), "not yet");
}

// Replaces only the receiver of relayed data; the base socket must keep this object as its
// listener, or datagrams would bypass recvData().
void TurnClientUdpSocket::setListener(UdpListener* listener)
{
    dataListener_ = listener;
}

bool TurnClientUdpSocket::send(const char* data, int length)
{
    const InetAddr remote = getRemoteAddr();
    // A remote port of 0 counts as no destination, and the send fails.
    return remote.hport() != 0 && sendTo(data, length, remote);
}

bool TurnClientUdpSocket::sendTo(const char* data, int length, const InetAddr& to)
{
    return relayTo(data, length, to);
}

bool TurnClientUdpSocket::sendTo(const char* data, int length, const char* host, int port)
{
    return sendTo(data, length, InetAddr(static_cast<unsigned short>(port), host));
}

InetAddr TurnClientUdpSocket::getLocalAddr()
{
    return getRelayAddress();
}

void TurnClientUdpSocket::onInput(char* data, int length, const InetAddr& from)
{
    DeferredRelease::Hold hold(deferredRelease()); // the listeners may kill this
    recvData(data, static_cast<unsigned int>(length), from);
}

void TurnClientUdpSocket::onError(std::string reason, QoxIcmpError kind)
{
    if (dataListener_ != nullptr)
        dataListener_->onError(std::move(reason), kind);
}

void TurnClientUdpSocket::onClosed(std::string id)
{
    if (dataListener_ != nullptr)
        dataListener_->onClosed(std::move(id));
}

bool TurnClientUdpSocket::sendData(const char* data, unsigned int length)
{
    // The qualified call reaches the local socket; this class's own sendTo() would feed the bytes
    // to the relay path again.
    return UdpSocket::sendTo(data, static_cast<int>(length), getServerAddress());
}

bool TurnClientUdpSocket::passData(char* data, unsigned int length, const InetAddr& from)
{
    if (dataListener_ == nullptr)
        return false;
    dataListener_->onInput(data, static_cast<int>(length), from);
    return true;
}

void TurnClientUdpSocket::kill()
{
    // Cleared before the base class shuts down, so nothing that happens during the shutdown can
    // reach the data listener.
    dataListener_ = nullptr;
    TurnClientSocket::kill();
}
