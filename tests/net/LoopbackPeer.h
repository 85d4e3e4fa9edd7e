#pragma once

// Plain-socket peers on 127.0.0.1 for tests of the reactor's sockets.

#include "net/InetAddr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace looptest {

inline InetAddr loopback(unsigned short port = 0)
{
    return InetAddr(port, 0x7f000001u);
}

inline InetAddr localAddressOf(int fd)
{
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    InetAddr result;
    result.set(&a);
    return result;
}

inline void setNonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
}

// Waits up to ms for the handle to become readable.
inline bool readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// A plain UDP socket bound to 127.0.0.1 on a free port.
class RawUdp {
public:
    RawUdp() : fd_(socket(AF_INET, SOCK_DGRAM, 0))
    {
        InetAddr any = loopback();
        bind(fd_, any.saddr(), InetAddr::s_addr_size());
        address_ = localAddressOf(fd_);
    }
    ~RawUdp() { close(fd_); }
    RawUdp(const RawUdp&) = delete;
    RawUdp& operator=(const RawUdp&) = delete;

    bool sendTo(const InetAddr& to, const std::string& data)
    {
        return sendto(fd_, data.data(), data.size(), 0, to.saddr(), InetAddr::s_addr_size()) ==
               static_cast<ssize_t>(data.size());
    }
    // One datagram, or false when none arrives in time.
    bool receive(std::string& data, int ms = 2000, InetAddr* from = nullptr)
    {
        if (!readable(fd_, ms))
            return false;
        char buffer[70000];
        sockaddr_in source{};
        socklen_t n = sizeof(source);
        ssize_t got = recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&source), &n);
        if (got < 0)
            return false;
        data.assign(buffer, static_cast<size_t>(got));
        if (from != nullptr)
            from->set(&source);
        return true;
    }
    int fd() const { return fd_; }
    const InetAddr& address() const { return address_; }

private:
    int fd_;
    InetAddr address_;
};

// A plain TCP listener on a free port of 127.0.0.1, or of the loopback address given.
class RawTcpListener {
public:
    // A receive buffer size above 0 is set before listening, so accepted connections start with it.
    explicit RawTcpListener(int backlog = 8, int receiveBuffer = 0, const InetAddr& at = loopback())
        : fd_(socket(AF_INET, SOCK_STREAM, 0))
    {
        if (receiveBuffer > 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        bind(fd_, at.saddr(), InetAddr::s_addr_size());
        listen(fd_, backlog);
        address_ = localAddressOf(fd_);
    }
    ~RawTcpListener() { close(fd_); }
    RawTcpListener(const RawTcpListener&) = delete;
    RawTcpListener& operator=(const RawTcpListener&) = delete;

    // A new connection's handle (non-blocking), or -1 when none came in time.
    int accept(int ms = 2000)
    {
        if (!readable(fd_, ms))
            return -1;
        int h = ::accept(fd_, nullptr, nullptr);
        if (h >= 0)
            setNonBlocking(h);
        return h;
    }
    int fd() const { return fd_; }
    const InetAddr& address() const { return address_; }

private:
    int fd_;
    InetAddr address_;
};

// A blocking connect to the address; the handle is then made non-blocking. -1 on failure.
inline int rawConnect(const InetAddr& to)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, to.saddr(), InetAddr::s_addr_size()) != 0) {
        close(fd);
        return -1;
    }
    setNonBlocking(fd);
    return fd;
}

// Appends whatever is waiting on a non-blocking handle; answers false once the peer has closed.
inline bool drain(int fd, std::string& into)
{
    char buffer[65536];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n > 0) {
            into.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
            return false;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// Closes with a reset instead of an orderly shutdown.
inline void resetAndClose(int fd)
{
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(fd);
}

// A recognisable byte pattern of any length, so that order and completeness can be checked.
inline std::string pattern(size_t length, size_t start = 0)
{
    std::string s(length, '\0');
    for (size_t i = 0; i < length; ++i)
        s[i] = static_cast<char>('a' + (start + i) % 23);
    return s;
}

} // namespace looptest
