/*
 * Passes each datagram read on the RTCP port to the parent, flagged as not RTP. The socket's own
 * listener is this object, so the listener set from outside is only stored and handed out on
 * request.
 */
#include "tunnel/RelayedControlUdpSocket.h"

#include "tunnel/RelayedUdpSocket.h"

RelayedControlUdpSocket::RelayedControlUdpSocket(RelayedUdpSocket* parent, int localPort)
    : TunneledControlUdpSocket(this, localPort, parent),
      parent_(parent)
{
}

RelayedControlUdpSocket::~RelayedControlUdpSocket()
{
    close();
}

void RelayedControlUdpSocket::setListener(UdpListener* listener)
{
    rtcpListener_ = listener;
}

UdpListener* RelayedControlUdpSocket::getUdpListener()
{
    return rtcpListener_;
}

void RelayedControlUdpSocket::onInput(char* data, int length, const InetAddr& from)
{
    parent_->receiveFromME(data, length, false, from);
}

void RelayedControlUdpSocket::onError(std::string, QoxIcmpError) {}

void RelayedControlUdpSocket::onClosed(std::string) {}
