// The engine daemon as a user runs it, its SIP over TCP against a host that opens connections and
// trickles a byte into each every few seconds, never completing a message: that host holds no
// more than its share of the connections, each of them is closed once its message has stayed
// incomplete for the engine's bound, and softphones still register over TCP meanwhile.

#include "net/peer/PeerUtil.h"
#include "sip/peer/TwoEngineRoad.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace siptcplockout {

// The engine's cap on accepted connections and one host's share of it.
const int CONNECTION_CAP = 256;
const int HOST_SHARE = CONNECTION_CAP / 4;
// More than the share, from one host.
const int TRICKLERS = HOST_SHARE + 16;
const auto TRICKLE_PERIOD = std::chrono::seconds(2);
// The engine closes an incomplete message's connection 30 s after its first byte, looked at
// every 7.5 s; only a fault makes these waits last that long. The stall wait ends before the
// two idle minutes after which a connection without whole messages goes anyway.
const int WAIT_MS = 20000;
const int STALL_WAIT_MS = 90000;

// A TCP connection to 127.0.0.1:port from the loopback address given (any of 127/8); -1 when
// it could not be made.
int connectFrom(const std::string& source, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the engine closed the connection: the end of its stream (or a reset) is readable.
// The engine never writes to a connection whose message is incomplete.
bool closedByPeer(int fd)
{
    pollfd wait{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&wait, 1, 0) <= 0)
        return false;
    char byte;
    const ssize_t size = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return size == 0 || (size < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// One host's connections, each sent the first byte of a REGISTER and then one more byte per
// period from a thread of its own, until it is closed or the object goes.
class Trickler {
public:
    Trickler(int count, int port)
    {
        const std::string text = "REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:9;branch=z9hG4bK-t\r\n";
        for (int i = 0; i < count; ++i) {
            const int fd = connectFrom("127.0.0.1", port);
            if (fd >= 0)
                (void)::send(fd, text.data(), 1, MSG_NOSIGNAL);
            fds_.push_back(fd);
        }
        thread_ = std::thread([this, text] {
            for (std::size_t at = 1; !done_; at = (at + 1) % text.size()) {
                int closed = 0;
                for (int fd : fds_) {
                    if (fd < 0 || closedByPeer(fd))
                        ++closed;
                    else
                        (void)::send(fd, &text[at], 1, MSG_NOSIGNAL);
                }
                closed_ = closed;
                for (auto slept = std::chrono::milliseconds(0); !done_ && slept < TRICKLE_PERIOD;
                     slept += std::chrono::milliseconds(50))
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    ~Trickler()
    {
        done_ = true;
        thread_.join();
        for (int fd : fds_)
            if (fd >= 0)
                ::close(fd);
    }
    Trickler(const Trickler&) = delete;
    Trickler& operator=(const Trickler&) = delete;

    // Connections the engine has closed (or that were never made), as of the last round.
    int closed() const { return closed_; }
    int count() const { return static_cast<int>(fds_.size()); }

private:
    std::vector<int> fds_;
    std::atomic<bool> done_{false};
    std::atomic<int> closed_{0};
    std::thread thread_;
};

// The final status of a softphone's REGISTER over a new TCP connection from that loopback
// address, sent again on it each few seconds until a final answer comes; 0 when none came.
int registerOverTcp(const std::string& source, const std::string& user, int enginePort)
{
    const int fd = connectFrom(source, enginePort);
    if (fd < 0)
        return 0;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    const std::string hostPort = source + ":" + std::to_string(ntohs(local.sin_port));
    const std::string aor = "sip:" + user + "@127.0.0.1";
    std::string received;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    for (int cseq = 1; status == 0 && std::chrono::steady_clock::now() < deadline; ++cseq) {
        const std::string request = "REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP " + hostPort +
                                    ";branch=z9hG4bK-" + user + std::to_string(cseq) + "\r\nFrom: <" + aor +
                                    ">;tag=" + user + "\r\nTo: <" + aor + ">\r\nCall-ID: tcp-" + user +
                                    "\r\nCSeq: " + std::to_string(cseq) + " REGISTER\r\nContact: <sip:" + user +
                                    "@" + hostPort + ";transport=tcp>\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            break;
        const auto answerBy = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (status == 0 && std::chrono::steady_clock::now() < answerBy) {
            pollfd wait{fd, POLLIN, 0};
            if (::poll(&wait, 1, 100) <= 0)
                continue;
            char buffer[4096];
            const ssize_t size = ::recv(fd, buffer, sizeof buffer, 0);
            if (size <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(size));
            // Answers to REGISTER carry no body: each ends with its empty line.
            for (std::size_t end = received.find("\r\n\r\n"); end != std::string::npos && status == 0;
                 end = received.find("\r\n\r\n")) {
                const std::string answer = received.substr(0, end);
                received.erase(0, end + 4);
                if (answer.rfind("SIP/2.0 ", 0) == 0 && answer.size() > 11 && answer[8] != '1')
                    status = std::stoi(answer.substr(8, 3));
            }
        }
    }
    ::close(fd);
    return status;
}

} // namespace siptcplockout

using namespace siptcplockout;

TEST(SipTcpLockOutPeer, ATrickleFromOneHostHoldsItsShareUntilItsBoundAndPhonesStillRegister)
{
    tunnelpeer::TunnelServerProcess service(tunnelpeer::TunnelServerProcess::controlOptions(twoengine::REALM));
    ASSERT_TRUE(service.error().empty() && service.command("sip service")) << service.log();
    twoengine::EngineDaemon engine(service.tcpPort(), twoengine::MediaChoice{});
    ASSERT_TRUE(engine.started());
    ASSERT_TRUE(netpeer::waitUntil(
        [&] { return engine.logTail(1 << 22).find("SIP stack up&running") != std::string::npos; }, WAIT_MS))
        << engine.logTail();

    Trickler trickler(TRICKLERS, engine.sipPort());
    // Past its share the host's connections are refused at once; its share stays open.
    ASSERT_TRUE(netpeer::waitUntil([&] { return trickler.closed() >= TRICKLERS - HOST_SHARE; }, WAIT_MS))
        << trickler.closed() << " closed";
    EXPECT_EQ(trickler.closed(), TRICKLERS - HOST_SHARE);
    EXPECT_NE(engine.logTail(1 << 22).find(std::to_string(HOST_SHARE) + " connections open with 127.0.0.1"),
              std::string::npos);

    // Another host's softphone gets in while the trickle goes on.
    EXPECT_EQ(registerOverTcp("127.0.0.2", "alice", engine.sipPort()), 200) << service.log();

    // Bytes that never complete a message do not keep a connection: every one of them goes.
    EXPECT_TRUE(netpeer::waitUntil([&] { return trickler.closed() == TRICKLERS; }, STALL_WAIT_MS))
        << trickler.closed() << " closed";
    EXPECT_NE(engine.logTail(1 << 22).find("Closing connection whose message is still incomplete"), std::string::npos);
    // Then the trickling host's own softphone gets in too.
    EXPECT_EQ(registerOverTcp("127.0.0.1", "bob", engine.sipPort()), 200) << service.log();
}
