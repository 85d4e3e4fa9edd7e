#pragma once

#include "net/InetAddr.h"

#include <string>

// The error kinds passed to UdpListener::onError. The plain socket passes only NO_ICMP_ERROR;
// sockets carried through a tunnel or relay add their own kinds.
enum QoxIcmpError { NO_ICMP_ERROR = 0 };

// Receives a UdpSocket's datagrams, errors and end, on the reactor thread.
class UdpListener {
public:
    virtual ~UdpListener() = default;
    // The bytes lie in the socket's receive buffer and are valid only during the call.
    virtual void onInput(char* data, int length, const InetAddr& from) = 0;
    virtual void onError(std::string reason, QoxIcmpError kind) = 0;
    virtual void onClosed(std::string id) = 0;
};
