#pragma once

// What a listening socket of this process was given as its backlog, read back from the kernel.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>

namespace looptest {

// The handle of this process's socket listening on the loopback port, or -1.
inline int listeningHandle(int port)
{
    for (int fd = 0; fd < 4096; ++fd) {
        int accepting = 0;
        socklen_t length = sizeof accepting;
        sockaddr_in address{};
        socklen_t size = sizeof address;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) == 0 && accepting != 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 && address.sin_family == AF_INET &&
            ntohs(address.sin_port) == port) {
            return fd;
        }
    }
    return -1;
}

// The accept queue's bound: for a listening socket the kernel reports it in tcpi_sacked (and the
// connections waiting in tcpi_unacked). -1 when it cannot be read.
inline long listenBacklog(int listener)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return -1;
    return static_cast<long>(info.tcpi_sacked);
}

// The largest backlog a listen call gets here: SOMAXCONN, cut to the system's setting.
inline long largestListenBacklog()
{
    long system = SOMAXCONN;
    std::ifstream("/proc/sys/net/core/somaxconn") >> system;
    return std::min<long>(system, SOMAXCONN);
}

} // namespace looptest
