#pragma once

// A plain UDP socket on 127.0.0.1 playing a softphone, a media engine or a stranger: it sends to
// loopback ports and reads what arrived without waiting.

#include "net/InetAddr.h"
#include "net/UdpSocket.h"
#include "net/UdpSocketImplementation.h"
#include "support/LoopbackSocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace mediatest {

class LoopbackPeer {
public:
    struct Datagram {
        std::string bytes;
        int fromPort;
    };

    LoopbackPeer() : fd_(testsupport::bindLoopback(SOCK_DGRAM, port_)) {}
    ~LoopbackPeer() { ::close(fd_); }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    int port() const { return port_; }
    InetAddr address() const { return InetAddr(static_cast<unsigned short>(port_), 0x7f000001u); }

    void sendTo(int port, const std::string& bytes) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    std::vector<Datagram> received() const
    {
        std::vector<Datagram> got;
        char buffer[2048];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        for (ssize_t n; (n = ::recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                        &length)) >= 0;
             length = sizeof from)
            got.push_back({std::string(buffer, static_cast<size_t>(n)), ntohs(from.sin_port)});
        return got;
    }

    // The bytes alone.
    std::vector<std::string> receivedBytes() const
    {
        std::vector<std::string> bytes;
        for (Datagram& d : received())
            bytes.push_back(std::move(d.bytes));
        return bytes;
    }

private:
    int port_ = 0;
    int fd_;
};

// What the reactor does when an engine socket fails: the socket closes itself and reports the
// error alone.
inline void failSocket(UdpSocket* socket)
{
    socket->implementation()->handle_error(&socket->implementation()->descriptor(), 0);
}

} // namespace mediatest
