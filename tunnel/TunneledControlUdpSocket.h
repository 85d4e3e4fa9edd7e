#pragma once

#include "net/UdpSocket.h"

class TunneledUdpSocket;

// The RTCP companion of a tunnelled or relayed socket: it sends through its parent, which marks
// or routes the datagrams as control traffic.
class TunneledControlUdpSocket : public UdpSocket {
public:
    TunneledControlUdpSocket(UdpListener* listener, int localPort, TunneledUdpSocket* parent);

    bool send(const char* data, int length) override;
    bool sendTo(const char* data, int length, const InetAddr& to) override;
    // Receives the RTCP input the parent takes from the relay.
    virtual UdpListener* getUdpListener() = 0;

protected:
    TunneledUdpSocket* parent() const { return parent_; }

private:
    TunneledUdpSocket* parent_;
};
