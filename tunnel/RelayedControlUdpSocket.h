#pragma once

#include "net/UdpListener.h"
#include "tunnel/TunneledControlUdpSocket.h"

class RelayedUdpSocket;

// The RTCP companion of a relayed socket: a real UDP socket beside the parent's, whose input the
// parent unpacks and whose sends the parent routes to the relay's RTCP port.
class RelayedControlUdpSocket : public TunneledControlUdpSocket, private UdpListener {
public:
    RelayedControlUdpSocket(RelayedUdpSocket* parent, int localPort);
    ~RelayedControlUdpSocket() override;

    void setListener(UdpListener* listener) override;
    UdpListener* getUdpListener() override;

private:
    void onInput(char* data, int length, const InetAddr& from) override;
    void onError(std::string reason, QoxIcmpError kind) override;
    void onClosed(std::string id) override;

    UdpListener* rtcpListener_ = nullptr;
    RelayedUdpSocket* parent_;
};
