#pragma once

#include "net/UdpListener.h"
#include "sipstack/Transport.h"

#include <memory>
#include <vector>

class UdpSocket;

namespace sipstack {

// SIP over UDP: one message per datagram. A datagram that is no SIP message we take (too long,
// a Content-Length beyond its end, not SIP) is dropped.
class UdpTransport : public Transport, private UdpListener {
public:
    // Binds the address (0.0.0.0: any; port 0: one the system picks). Throws
    // Transport::Exception when it cannot.
    UdpTransport(Reactor& reactor, TransportReceiver& receiver, const InetAddr& local);
    ~UdpTransport() override;

    // What the system gave the socket for datagrams waiting to be read, in bytes.
    int receiveBufferBytes() const;

    bool sendKeepAlive(const InetAddr& destination) override;

    // Room for a burst of requests while the stack thread is busy: the default (about 200 KB)
    // overflows from some 8,000 requests a second, and sender retransmissions hide the loss. The
    // system may grant less (net.core.rmem_max).
    static constexpr int RECEIVE_BUFFER_BYTES = 4 * 1024 * 1024;

private:
    void sendBytes(TransportOutgoing outgoing, const InetAddr& destination) override;
    bool sendDatagram(const TransportOutgoing& outgoing, const InetAddr& destination);
    int handle() const;
    void enlargeReceiveBuffer();

    void onInput(char* data, int length, const InetAddr& from) override;
    void onError(std::string reason, QoxIcmpError kind) override;
    void onClosed(std::string id) override;

    // One byte more than a message may have, so that a longer datagram shows.
    std::vector<char> buffer_;
    std::unique_ptr<UdpSocket> socket_;
};

} // namespace sipstack
