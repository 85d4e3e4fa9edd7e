// The engine daemon as a user runs it, its SIP port on 127.0.0.1 beside every other local
// process: connections held open by strangers, however many and however kept alive, do not lock
// a softphone out of SIP over TCP.

#include "net/peer/PeerUtil.h"
#include "sip/peer/TwoEngineRoad.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tcplockout {

// A TCP connection to the engine's SIP port from an address of the loopback net; -1 when none.
int connectFrom(std::uint32_t host, int enginePort)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(host);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(enginePort));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

int localPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

int occurrences(const std::string& text, const std::string& part)
{
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Connections a stranger holds and keeps alive with the double CRLF.
class HeldConnections {
public:
    HeldConnections() = default;
    ~HeldConnections()
    {
        for (const int fd : fds_)
            ::close(fd);
    }
    HeldConnections(const HeldConnections&) = delete;
    HeldConnections& operator=(const HeldConnections&) = delete;

    // False when a connect failed.
    bool open(std::uint32_t host, int count, int enginePort)
    {
        for (int i = 0; i < count; ++i) {
            const int fd = connectFrom(host, enginePort);
            if (fd < 0)
                return false;
            fds_.push_back(fd);
        }
        return true;
    }
    void keepAlive() const
    {
        for (const int fd : fds_)
            (void)::send(fd, "\r\n\r\n", 4, MSG_NOSIGNAL | MSG_DONTWAIT);
    }

private:
    std::vector<int> fds_;
};

// The final status of a REGISTER sent once on the connection; 0 when none came in time or the
// connection closed first.
int registerOverTcp(int fd, const std::string& user, int timeoutMs)
{
    const std::string aor = "sip:" + user + "@127.0.0.1";
    const std::string sentBy = "127.0.0.1:" + std::to_string(localPort(fd));
    const std::string request = "REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP " + sentBy + ";branch=z9hG4bK-" +
                                user + ";rport\r\nMax-Forwards: 70\r\nFrom: <" + aor + ">;tag=" + user + "\r\nTo: <" +
                                aor + ">\r\nCall-ID: reg-" + user + "\r\nCSeq: 1 REGISTER\r\nContact: <sip:" + user +
                                "@" + sentBy + ";transport=tcp>\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return 0;
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        pollfd wait{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        if (::poll(&wait, 1, static_cast<int>(left) + 1) <= 0)
            return 0;
        char buffer[4096];
        const ssize_t size = ::recv(fd, buffer, sizeof buffer, 0);
        if (size <= 0)
            return 0;
        received.append(buffer, static_cast<std::size_t>(size));
        // Answers before the final one are provisional.
        for (std::size_t at = received.find("SIP/2.0 "); at != std::string::npos;
             at = received.find("SIP/2.0 ", at + 1)) {
            if (at + 11 <= received.size() && received[at + 8] != '1')
                return std::stoi(received.substr(at + 8, 3));
        }
    }
    return 0;
}

// 4 x 64 connections from 127.0.0.2 to .5 fill the engine's 256, 64 more from 127.0.0.1 fill the
// share of the softphones' own host, all kept alive: a softphone on 127.0.0.1 still registers over
// TCP at once, in the place of a connection that carried no registration.
TEST(TcpLockoutPeer, HeldConnectionsDoNotLockASoftphoneOutOfTcp)
{
    netpeer::ignoreSigpipe();
    tunnelpeer::TunnelServerProcess service(tunnelpeer::TunnelServerProcess::controlOptions(twoengine::REALM));
    ASSERT_TRUE(service.error().empty() && service.command("sip service") &&
                service.setConfigField(1, twoengine::SERVICE_SIP_ADDRESS) &&
                service.command(std::string("sip router ") + twoengine::SERVICE_SIP_ADDRESS))
        << service.log();
    twoengine::EngineDaemon engine(service.tcpPort(), twoengine::MediaChoice{});
    ASSERT_TRUE(engine.started());
    // The control tunnel is up once a user registers through it.
    twoengine::Registrar registrar;
    ASSERT_EQ(registrar.registerUser("warmup", "127.0.0.1", 5999, engine.sipPort()), 200)
        << service.log() << engine.logTail();

    HeldConnections strangers;
    for (std::uint32_t host = 0x7f000002u; host <= 0x7f000005u; ++host)
        ASSERT_TRUE(strangers.open(host, 64, engine.sipPort())) << engine.logTail();
    strangers.keepAlive();
    ASSERT_TRUE(
        netpeer::waitUntil([&] { return occurrences(engine.logTail(1 << 24), "Accepted 127.0.0.") >= 256; }, 20000))
        << engine.logTail();
    ASSERT_TRUE(strangers.open(INADDR_LOOPBACK, 64, engine.sipPort())) << engine.logTail();
    strangers.keepAlive();
    ASSERT_TRUE(netpeer::waitUntil(
        [&] {
            const std::string log = engine.logTail(1 << 24);
            return occurrences(log, "Accepted 127.0.0.1:") + occurrences(log, "Refusing 127.0.0.1:") >= 64;
        },
        20000))
        << engine.logTail();
    strangers.keepAlive();

    const int phone = connectFrom(INADDR_LOOPBACK, engine.sipPort());
    ASSERT_GE(phone, 0);
    EXPECT_EQ(registerOverTcp(phone, "alice", 5000), 200) << engine.logTail(20000);
    ::close(phone);
}

} // namespace tcplockout
