#pragma once

// Plain sockets only: every source file in tests/support is built into every test program.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace testsupport {

// A socket of the type (SOCK_STREAM or SOCK_DGRAM) on 127.0.0.1 and a port the system picks,
// listening when it is a stream socket. A receive buffer size above 0 is set first, so that
// accepted connections start with it. Answers the handle and sets the port, or -1 (errno).
inline int bindLoopback(int type, int& port, int receiveBuffer = 0)
{
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        return -1;
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 1) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// Sends the text as one datagram from the socket to the port on 127.0.0.1; a loss is the
// caller's to notice, as on any UDP road.
inline void sendToLoopback(int fd, const std::string& text, int port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// A loopback TCP port that takes connections into its backlog and never answers; closed with the
// object.
class SilentListener {
public:
    SilentListener() : fd_(bindLoopback(SOCK_STREAM, port_)) {}
    ~SilentListener() { ::close(fd_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return port_; }

private:
    int port_ = 0;
    int fd_;
};

} // namespace testsupport
