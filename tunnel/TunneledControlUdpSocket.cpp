#include "tunnel/TunneledControlUdpSocket.h"

#include "tunnel/TunneledUdpSocket.h"

TunneledControlUdpSocket::TunneledControlUdpSocket(UdpListener* listener, int localPort, TunneledUdpSocket* parent)
    : UdpSocket(listener, localPort, ""),
      parent_(parent)
{
}

bool TunneledControlUdpSocket::send(const char* data, int length)
{
    return parent_->sendAsControl([&] { return parent_->send(data, length); });
}

bool TunneledControlUdpSocket::sendTo(const char* data, int length, const InetAddr& to)
{
    return parent_->sendAsControl([&] { return parent_->sendTo(data, length, to); });
}
