// The engine daemon against SIP-over-TCP peers that send requests and never read the answers:
// such a peer may not grow the engine's memory, keep descriptors after the engine has closed its
// connection, or stop the daemon from ending cleanly.

#include "net/peer/ChildProcess.h"
#include "net/peer/PeerUtil.h"
#include "sip/peer/TwoEngineRoad.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace unreadpeer {

// A TCP client of the engine's SIP port that writes requests and reads nothing: its receive
// buffer is as small as the system allows, so the engine's answers back up at once.
class UnreadingClient {
public:
    // From the loopback address given (host byte order), so that many clients stay within one
    // host's share of the connections.
    UnreadingClient(int enginePort, uint32_t from = INADDR_LOOPBACK) : fd_(::socket(AF_INET, SOCK_STREAM, 0))
    {
        const int smallest = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(from);
        sockaddr_in engine{};
        engine.sin_family = AF_INET;
        engine.sin_port = htons(static_cast<uint16_t>(enginePort));
        engine.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&engine), sizeof engine) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
        name_ = std::string(inet_ntoa(bound.sin_addr)) + ":" + std::to_string(ntohs(bound.sin_port));
    }
    ~UnreadingClient()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    UnreadingClient(const UnreadingClient&) = delete;
    UnreadingClient& operator=(const UnreadingClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    // "address:port" as the engine names the connection.
    const std::string& name() const { return name_; }

    // Writes the requests numbered from `first`, waiting while the engine does not take them
    // (it reads on while its answers back up). False once the engine has closed or reset the
    // connection, or after ten seconds without progress.
    bool sendRequests(int first, int count)
    {
        std::string bytes;
        for (int i = first; i < first + count; ++i)
            bytes += request(i);
        return sendAll(bytes);
    }
    bool sendAll(const std::string& bytes)
    {
        std::size_t at = 0;
        auto progress = std::chrono::steady_clock::now();
        while (at < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n > 0) {
                at += static_cast<std::size_t>(n);
                progress = std::chrono::steady_clock::now();
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            if (std::chrono::steady_clock::now() - progress > std::chrono::seconds(10))
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // Bytes of answers waiting unread.
    int unread() const
    {
        int waiting = 0;
        return ::ioctl(fd_, SIOCINQ, &waiting) == 0 ? waiting : -1;
    }

private:
    std::string request(int number) const
    {
        const std::string n = std::to_string(number);
        return "OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP " + name_ + ";branch=z9hG4bK-unread-" + n +
               "\r\nMax-Forwards: 70\r\nTo: <sip:bob@127.0.0.1>\r\nFrom: <sip:alice@127.0.0.1>;tag=" + n +
               "\r\nCall-ID: unread-" + n + "-" + name_ + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    }

    int fd_;
    std::string name_;
};

long residentKilobytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

int occurrences(const std::string& text, const std::string& part)
{
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// A daemon whose tunnel never comes up: its proxy answers each request with a 100 at once.
// Logged at the level a user runs with, so that no line of interest is dropped under the load.
class UnreadTcpPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine = std::make_unique<twoengine::EngineDaemon>(siptest::ProxyEngine::freePort(), twoengine::MediaChoice{},
                                                           twoengine::DaemonTuning{"MAIN"});
        ASSERT_TRUE(engine->started());
        ASSERT_TRUE(netpeer::waitUntil(
            [&] { return engine->logTail(1 << 22).find("SIP stack up&running") != std::string::npos; }, 20000))
            << engine->logTail();
    }

    std::unique_ptr<twoengine::EngineDaemon> engine;
};

// The answers a peer leaves unread are bounded: its connection is closed with one line long
// before its requests could take the engine's memory anywhere.
TEST_F(UnreadTcpPeerTest, APeerThatNeverReadsIsClosedWithOneLine)
{
    UnreadingClient flood(engine->sipPort());
    ASSERT_TRUE(flood.connected());
    const long before = residentKilobytes(engine->pid());
    // Some 30 MiB of requests, far beyond the bound in answers.
    int sent = 0;
    const int batch = 500;
    while (sent < 100000 && flood.sendRequests(sent, batch))
        sent += batch;
    const long after = residentKilobytes(engine->pid());
    std::cout << "engine resident " << before << " kB before, " << after << " kB after " << sent
              << " requests of a peer that does not read" << std::endl;
    EXPECT_LT(sent, 100000) << "the engine took every request of a peer that never read";
    ASSERT_TRUE(
        netpeer::waitUntil([&] { return engine->logTail(1 << 22).find("output unread") != std::string::npos; }, 10000));
    const std::string log = engine->logTail(1 << 24);
    EXPECT_EQ(occurrences(log, flood.name() + ": Closing connection " + flood.name() + ": "), 1) << engine->logTail();
    EXPECT_EQ(occurrences(log, "output unread"), 1) << engine->logTail();
}

// Connections the engine closes while their peers read nothing give their descriptors back at
// once, however long the peers keep their ends open.
TEST_F(UnreadTcpPeerTest, ConnectionsClosedWhilePeersReadNothingGiveTheirDescriptorsBack)
{
    const int baseline = netpeer::openDescriptors(engine->pid());
    for (uint32_t host : {0x7f000002u, 0x7f000003u}) {
        std::vector<std::unique_ptr<UnreadingClient>> clients;
        for (int i = 0; i < 25; ++i) {
            clients.push_back(std::make_unique<UnreadingClient>(engine->sipPort(), host));
            UnreadingClient& client = *clients.back();
            ASSERT_TRUE(client.connected());
            // More answers than the buffers on both sides hold, fewer than close the connection;
            // then a line that is no SIP.
            ASSERT_TRUE(client.sendRequests(0, 500));
            ASSERT_TRUE(netpeer::waitUntil([&] { return client.unread() > 0; }, 10000));
            ASSERT_TRUE(client.sendAll("HELLO\r\n\r\n"));
        }
        EXPECT_TRUE(netpeer::waitUntil([&] { return netpeer::openDescriptors(engine->pid()) <= baseline + 2; }, 10000))
            << netpeer::openDescriptors(engine->pid()) << " descriptors open with the " << clients.size()
            << " closed connections' peers still there, " << baseline << " before";
    }
}

// A stop ends every connection, one whose answers wait unread included, and the daemon exits 0.
TEST_F(UnreadTcpPeerTest, StoppingWithAnUnreadConnectionOpenExitsCleanly)
{
    UnreadingClient client(engine->sipPort());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.sendRequests(0, 500));
    // Until the engine's answers fill the client's buffer.
    ASSERT_TRUE(netpeer::waitUntil([&] { return client.unread() > 0; }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(engine->terminate(), 0) << engine->logTail();
}

} // namespace unreadpeer
