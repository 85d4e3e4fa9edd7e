/*
 * Moves single IPv4 datagrams for a blocking caller: openPort yields a bound descriptor,
 * sendMessage and getMessage work on it, and waitForMessage puts a time limit on the wait before a
 * read. The descriptor is the only state that lasts between calls, and the caller owns it once
 * openPort succeeds. Failed system calls hand errno to a report helper for the diagnostic, while
 * the caller learns only false or INVALID_SOCKET.
 */
#include "stun/udp.h"

#include "util/QoxAssert.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

namespace ourstun {
namespace {

sockaddr_in socketAddress(unsigned int ip, unsigned short port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(ip);
    return address;
}

void reportBindError(int error, unsigned short port, bool verbose)
{
    switch (error) {
    case EADDRINUSE:
        std::cerr << "Port " << port << " for receiving UDP is in use" << std::endl;
        break;
    case EADDRNOTAVAIL:
        if (verbose) {
            std::cerr << "Cannot assign requested address" << std::endl;
        }
        break;
    case 0:
        std::cerr << "Could not bind socket" << std::endl;
        break;
    default:
        std::cerr << "Could not bind UDP receive port"
                  << "Error=" << error << " " << std::strerror(error) << std::endl;
        break;
    }
}

void reportSendError(int error)
{
    // Unreachable or refusing peers are an ordinary outcome of probing, so they print nothing;
    // sendMessage still returns false for them.
    switch (error) {
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ECONNREFUSED:
        break;
    case EAFNOSUPPORT:
        std::cerr << "err EAFNOSUPPORT in send" << std::endl;
        break;
    default:
        std::cerr << "err " << error << " " << std::strerror(error) << " in send" << std::endl;
        break;
    }
}

void reportReceiveError(int error)
{
    switch (error) {
    case ENOTSOCK:
        std::cerr << "Error fd not a socket" << std::endl;
        break;
    case ECONNRESET:
        std::cerr << "Error connection reset - host not reachable" << std::endl;
        break;
    default:
        std::cerr << "Socket Error=" << error << std::endl;
        break;
    }
}

} // namespace

int openPort(unsigned short port, unsigned int interfaceIp, bool verbose)
{
    // SOCK_CLOEXEC keeps the descriptor from being inherited by a program started through exec.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        std::cerr << "Could not create a UDP socket:" << errno << std::endl;
        return INVALID_SOCKET;
    }
    if (interfaceIp != 0 && verbose) {
        std::clog << "Binding to interface "
                  << "0x" << std::hex << interfaceIp << std::dec << std::endl;
    }
    const sockaddr_in address = socketAddress(interfaceIp, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Must come before close, which may overwrite errno.
        reportBindError(errno, port, verbose);
        ::close(fd);
        return INVALID_SOCKET;
    }
    if (verbose) {
        std::clog << "Opened port " << port << " with fd " << fd << std::endl;
    }
    return fd;
}

bool sendMessage(int fd, char* buf, int len, unsigned int dstIp, unsigned short dstPort, bool verbose)
{
    QOX_ASSERT(fd != INVALID_SOCKET);
    ssize_t sent = 0;
    // The port alone selects the mode; the assertions check that the address agrees with it, both
    // zero or both set.
    if (dstPort == 0) {
        QOX_ASSERT(dstIp == 0);
        sent = ::send(fd, buf, static_cast<std::size_t>(len), 0);
    } else {
        QOX_ASSERT(dstIp != 0);
        const sockaddr_in to = socketAddress(dstIp, dstPort);
        sent = ::sendto(fd, buf, static_cast<std::size_t>(len), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    if (sent < 0) {
        reportSendError(errno);
        return false;
    }
    // A call with len 0 ends here too and counts as a failure.
    if (sent == 0) {
        std::cerr << "no data sent in send" << std::endl;
        return false;
    }
    if (sent != len) {
        if (verbose) {
            std::cerr << "only " << sent << " out of " << len << " bytes sent" << std::endl;
        }
        return false;
    }
    return true;
}

bool getMessage(int fd, char* buf, int* len, unsigned int* srcIp, unsigned short* srcPort, bool verbose)
{
    QOX_ASSERT(fd != INVALID_SOCKET);
    // Kept apart because *len changes only on success; after a failure the length and sender
    // outputs are as the caller left them.
    const int originalSize = *len;
    QOX_ASSERT(originalSize > 0);
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t received =
        ::recvfrom(fd, buf, static_cast<std::size_t>(originalSize), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (received < 0) {
        reportReceiveError(errno);
        return false;
    }
    // UDP allows empty datagrams, so 0 can also be a real one; it is consumed and reported as a
    // failure.
    if (received == 0) {
        std::cerr << "socket closed? zero len" << std::endl;
        return false;
    }
    // Room for the terminating NUL; a datagram that filled the buffer may have been cut.
    if (received > originalSize - 2) {
        // With a 2048-byte buffer, 2046 bytes are accepted and 2047 are not. The rejected datagram
        // has already left the socket queue, so a retry reads the next one.
        if (verbose) {
            std::clog << "Received a message that was too large" << std::endl;
        }
        return false;
    }
    *len = static_cast<int>(received);
    buf[received] = '\0';
    *srcIp = ntohl(from.sin_addr.s_addr);
    *srcPort = ntohs(from.sin_port);
    return true;
}

bool waitForMessage(int fd, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    // A fixed deadline on a monotonic clock keeps repeated signals from stretching the wait: with
    // 100 ms asked and an interruption after 30, the next poll gets about 70.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd entry{fd, POLLIN, 0};
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Clamped at 0 because poll takes a negative timeout as an endless wait; a late retry thus
        // still checks once without blocking.
        const int ready = ::poll(&entry, 1, left > 0 ? static_cast<int>(left) : 0);
        // Only EINTR loops. A timeout or another poll error gives false, while a pending socket
        // error also counts as ready and surfaces in the following getMessage.
        if (ready >= 0 || errno != EINTR) {
            return ready > 0;
        }
    }
}

void initNetwork() {}

} // namespace ourstun
