// The UDP-blocked road: inside, UDP to 127.0.0.2 is lost while TCP to it and UDP to 127.0.0.1
// pass; outside, nothing changed, before or after.

#include "support/UdpBlockedNetwork.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

using testsupport::UdpBlockedNetwork;

namespace {

// Long enough for a datagram on loopback that is going to come.
const int QUIET_MS = 300;

sockaddr_in addressOf(const char* host, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host, &address.sin_addr);
    return address;
}

class Socket {
public:
    // Bound to a free port of the host; a listener when asked.
    Socket(int type, const char* host, bool listening = false) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address = addressOf(host, 0);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
        if (listening)
            ::listen(fd_, 1);
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }
    int port() const { return port_; }

    bool readable(int timeoutMs) const
    {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, timeoutMs) == 1;
    }

private:
    int fd_;
    int port_ = -1;
};

// A datagram from 127.0.0.1 to a socket on `host` arrives.
bool udpArrives(const char* host)
{
    Socket receiver(SOCK_DGRAM, host);
    Socket sender(SOCK_DGRAM, "127.0.0.1");
    const sockaddr_in to = addressOf(host, receiver.port());
    if (::sendto(sender.fd(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 1)
        return false;
    char byte = 0;
    return receiver.readable(QUIET_MS) && ::recv(receiver.fd(), &byte, 1, 0) == 1 && byte == 'x';
}

// A TCP connection from 127.0.0.1 to a listener on `host` carries a byte.
bool tcpCarries(const char* host)
{
    Socket listener(SOCK_STREAM, host, true);
    Socket client(SOCK_STREAM, "127.0.0.1");
    const sockaddr_in to = addressOf(host, listener.port());
    if (::connect(client.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        !listener.readable(QUIET_MS * 10))
        return false;
    const int accepted = ::accept(listener.fd(), nullptr, nullptr);
    char byte = 0;
    const bool carried = ::send(client.fd(), "y", 1, 0) == 1 && ::recv(accepted, &byte, 1, 0) == 1 && byte == 'y';
    ::close(accepted);
    return carried;
}

TEST(UdpBlockedNetworkTest, UdpToTheServiceHostIsDroppedWhileTcpAndTheLocalHostPass)
{
    ASSERT_TRUE(udpArrives(UdpBlockedNetwork::BLOCKED_HOST)) << "127.0.0.2 is not reachable here at all";
    {
        UdpBlockedNetwork network;
        if (network.refused())
            GTEST_SKIP() << network.error();
        ASSERT_TRUE(network.entered()) << network.error();

        EXPECT_FALSE(udpArrives(UdpBlockedNetwork::BLOCKED_HOST));
        EXPECT_TRUE(tcpCarries(UdpBlockedNetwork::BLOCKED_HOST));
        EXPECT_TRUE(udpArrives("127.0.0.1"));
        EXPECT_TRUE(tcpCarries("127.0.0.1"));
    }
    // Back on the machine's own network, which the block never touched.
    EXPECT_TRUE(udpArrives(UdpBlockedNetwork::BLOCKED_HOST));
}

TEST(UdpBlockedNetworkTest, EachNetworkIsFreshAndSharesNoPortWithTheMachine)
{
    Socket outside(SOCK_DGRAM, "127.0.0.1");
    for (int round = 0; round < 2; ++round) {
        UdpBlockedNetwork network;
        if (network.refused())
            GTEST_SKIP() << network.error();
        ASSERT_TRUE(network.entered()) << network.error() << " (round " << round << ")";
        EXPECT_FALSE(udpArrives(UdpBlockedNetwork::BLOCKED_HOST)) << "round " << round;
        // The port held outside is free here.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in same = addressOf("127.0.0.1", outside.port());
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&same), sizeof same), 0) << "round " << round;
        ::close(fd);
    }
}

} // namespace
