#pragma once

#include "net/UdpListener.h"
#include "tunnel/TunneledControlUdpSocket.h"

class TunneledUdpSocket;

// The RTCP companion of a tunnelled socket: never opened; what it sends travels in the parent's
// media tunnel as control frames, and the parent hands it the control frames that arrive.
class TunneledControlSocketPair : public TunneledControlUdpSocket, private UdpListener {
public:
    static constexpr int PSEUDO_PORT = 8889;

    explicit TunneledControlSocketPair(TunneledUdpSocket* parent);

    bool open(bool tos) override;
    void close() override;
    bool isOpen() override;
    void setListener(UdpListener* listener) override;
    UdpListener* getUdpListener() override;

private:
    void onInput(char* data, int length, const InetAddr& from) override;
    void onError(std::string reason, QoxIcmpError kind) override;
    void onClosed(std::string id) override;

    UdpListener* rtcpListener_ = nullptr;
};
