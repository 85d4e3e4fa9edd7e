#pragma once

#include "net/InetAddr.h"
#include "net/UdpListener.h"

class DirectRtpSession;
class UdpSocket;

// Forwards each datagram that arrives on one socket, unchanged, out of another (its connected
// send), and only from the one peer expected there: any host that reaches the port could
// otherwise put media into the call. Others are dropped and counted. A socket error or close is
// the session's SOCKET_FAILURE; without a session (detached) it is ignored. Owned by its
// session, which detaches it before deleting it.
class DirectUdpReceiver : public UdpListener {
public:
    static const char* const CLASSNAME;

    // Makes itself the listener of `source`.
    DirectUdpReceiver(DirectRtpSession* session, UdpSocket* source, UdpSocket* destination);
    DirectUdpReceiver(const DirectUdpReceiver&) = delete;
    DirectUdpReceiver& operator=(const DirectUdpReceiver&) = delete;

    // Datagrams are taken from that address only. With `latchFirst`, while the address is
    // unknown (0.0.0.0), the first sender becomes the expected one; without it nothing is taken
    // until an address is given.
    void expectFrom(const InetAddr& peer, bool latchFirst);
    // Leaves the source socket without listener and forgets the session.
    void detach();

    void onInput(char* data, int length, const InetAddr& from) override;
    void onError(std::string reason, QoxIcmpError kind) override;
    void onClosed(std::string id) override;

    unsigned long forwarded() const { return forwarded_; }
    unsigned long dropped() const { return dropped_; }

private:
    bool accepts(const InetAddr& from);
    void reportFailure();

    DirectRtpSession* session_;
    UdpSocket* source_;
    UdpSocket* destination_;
    InetAddr expected_;
    bool latchFirst_ = false;
    unsigned long forwarded_ = 0;
    unsigned long dropped_ = 0;
};
