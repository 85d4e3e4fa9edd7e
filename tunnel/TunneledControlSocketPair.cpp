/*
 * Stands in for an RTCP socket without opening one: sending goes through the parent, and the
 * stored listener is the one the parent looks up for incoming control frames.
 */
#include "tunnel/TunneledControlSocketPair.h"

#include "tunnel/TunneledUdpSocket.h"

TunneledControlSocketPair::TunneledControlSocketPair(TunneledUdpSocket* parent)
    : TunneledControlUdpSocket(this, PSEUDO_PORT, parent)
{
}

bool TunneledControlSocketPair::open(bool)
{
    return true;
}

void TunneledControlSocketPair::close() {}

// Follows the parent, having no connection state of its own.
bool TunneledControlSocketPair::isOpen()
{
    return parent()->isOpen();
}

void TunneledControlSocketPair::setListener(UdpListener* listener)
{
    rtcpListener_ = listener;
}

UdpListener* TunneledControlSocketPair::getUdpListener()
{
    return rtcpListener_;
}

void TunneledControlSocketPair::onInput(char*, int, const InetAddr&) {}

void TunneledControlSocketPair::onError(std::string, QoxIcmpError) {}

void TunneledControlSocketPair::onClosed(std::string) {}
