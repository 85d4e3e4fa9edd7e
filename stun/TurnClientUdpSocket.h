#pragma once

#include "net/UdpListener.h"
#include "net/UdpSocket.h"
#include "stun/TurnClientSocket.h"

class TurnClientSocketListener;

// A UdpSocket whose datagrams travel through a TURN relay: the local socket talks to the TURN
// server, the data listener sees the peers' datagrams as if they came straight from them, and
// getLocalAddr() answers the relay address. Create it, open() it, call getRelay(); end it with
// kill(), never with delete.
class TurnClientUdpSocket : public UdpSocket, public UdpListener, public TurnClientSocket {
public:
    TurnClientUdpSocket(TurnClientSocketListener* listener, const InetAddr& turnServer, UdpListener* dataListener,
                        int localPort, int requestedPort, unsigned int timeDivisor = 1);
    ~TurnClientUdpSocket() override;

    // Closing comes with kill(); this does nothing.
    void close() override;
    void setListener(UdpListener* listener) override;
    bool send(const char* data, int length) override;
    bool sendTo(const char* data, int length, const InetAddr& to) override;
    bool sendTo(const char* data, int length, const char* host, int port) override;
    InetAddr getLocalAddr() override;

    void onInput(char* data, int length, const InetAddr& from) override;
    void onError(std::string reason, QoxIcmpError kind) override;
    using TurnClientSocket::onError;
    void onClosed(std::string id) override;

    bool sendData(const char* data, unsigned int length) override;
    bool passData(char* data, unsigned int length, const InetAddr& from) override;
    void kill() override;

private:
    UdpListener* dataListener_;
};
