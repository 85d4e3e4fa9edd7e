/*
 * Sends RTCP through the parent socket, bracketing each send so that the parent treats just that
 * datagram as control.
 */
#include "tunnel/TunneledControlUdpSocket.h"

#include "tunnel/TunneledUdpSocket.h"

TunneledControlUdpSocket::TunneledControlUdpSocket(UdpListener* listener, int localPort, TunneledUdpSocket* parent)
    : UdpSocket(listener, localPort, ""),
      parent_(parent)
{
}

bool TunneledControlUdpSocket::send(const char* data, int length)
{
    // The result is kept so that endSendControl() runs after a failed send too; otherwise later
    // media would go out as control.
    parent_->willSendControl();
    const bool sent = parent_->send(data, length);
    parent_->endSendControl();
    return sent;
}

bool TunneledControlUdpSocket::sendTo(const char* data, int length, const InetAddr& to)
{
    parent_->willSendControl();
    const bool sent = parent_->sendTo(data, length, to);
    parent_->endSendControl();
    return sent;
}
