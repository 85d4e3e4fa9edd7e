/*
 * Helpers with which test peers find a loopback port and wait for something to happen.
 * ephemeralLoopbackPort() closes its socket before it returns, so that the peer can bind the
 * number itself; freeLoopbackPort() falls back on it when reservedPort() gives 0.
 */
#include "net/peer/PeerUtil.h"

#include "support/PortBlock.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace netpeer {

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

} // namespace

int freeLoopbackPort(bool udp)
{
    const int reserved = testsupport::reservedPort();
    return reserved != 0 ? reserved : ephemeralLoopbackPort(udp);
}

int ephemeralLoopbackPort(bool udp)
{
    int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

void ignoreSigpipe()
{
    ::signal(SIGPIPE, SIG_IGN);
}

bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the clock, so it gets one try even with a time-out of 0. A
    // slow condition can overrun the deadline: one that blocks for 100 ms and starts just in time
    // ends up to 100 ms late.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace netpeer
