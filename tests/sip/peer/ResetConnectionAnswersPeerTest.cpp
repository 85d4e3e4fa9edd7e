// The engine daemon as a user runs it, against strangers that send a request over TCP from many
// loopback addresses, reset the connection once the 100 Trying is in and listen, never
// accepting, on the address and port they sent from: the engine's own 408s, 32 s later, need new
// connections there. Those count in the engine's caps, so its descriptors stay bounded, and a
// softphone's REGISTER over TCP and the command line still answer.

#include "net/peer/ChildProcess.h"
#include "net/peer/PeerUtil.h"
#include "sip/peer/SipTcpClients.h"
#include "sip/peer/UdpRoad.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace resetanswers {

// The engine's cap on its SIP TCP connections, accepted and opened.
const int CONNECTION_CAP = 256;
// Strangers, one per address, in rounds as an attacker sends them; far more than the cap.
const int ROUNDS = 4;
const int PER_ROUND = 250;
// The daemon's descriptors are lowered to this, well above what the cap and the engine's own
// need: strangers that are not bounded take them all.
const rlim_t DESCRIPTOR_LIMIT = 700;
// Room for what the engine holds besides its SIP connections while it answers the probes.
const int SLACK = 24;
// The engine answers a request its server leaves unanswered with a 408 after 32 s; the waits hold
// on a busy machine.
const auto ANSWERS_DUE = std::chrono::seconds(45);

std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

sockaddr_in socketAddress(std::uint32_t host, int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(host);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

// A TCP socket that shares its address and port with others of this process.
int sharedSocket()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd >= 0)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    return fd;
}

// The first line of each answer that came in within the time, until one that is not 100.
bool readUntilTrying(int fd, int timeoutMs)
{
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (received.find("SIP/2.0 100 ") == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd wait{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char buffer[2048];
        const ssize_t size = ::recv(fd, buffer, sizeof buffer, 0);
        if (size <= 0)
            return false;
        received.append(buffer, static_cast<std::size_t>(size));
    }
    return true;
}

// One stranger: a listener that never accepts on its address, and a request sent from that very
// address and port, its connection reset once the engine's 100 Trying has come.
class Stranger {
public:
    explicit Stranger(std::uint32_t host) : host_(host), listener_(sharedSocket())
    {
        sockaddr_in any = socketAddress(host, 0);
        socklen_t length = sizeof any;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
            ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&any), &length) != 0)
            return;
        port_ = ntohs(any.sin_port);
    }
    ~Stranger()
    {
        resetClient();
        if (listener_ >= 0)
            ::close(listener_);
    }
    Stranger(const Stranger&) = delete;
    Stranger& operator=(const Stranger&) = delete;

    // Connects from the listener's address and port and sends an OPTIONS whose Via names them.
    bool send(int enginePort)
    {
        client_ = sharedSocket();
        const sockaddr_in own = socketAddress(host_, port_);
        const sockaddr_in engine = socketAddress(INADDR_LOOPBACK, enginePort);
        if (port_ == 0 || client_ < 0 || ::bind(client_, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0 ||
            ::connect(client_, reinterpret_cast<const sockaddr*>(&engine), sizeof engine) != 0)
            return false;
        const std::string self = address() + ":" + std::to_string(port_);
        const std::string request =
            "OPTIONS sip:nobody@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP " + self + ";branch=z9hG4bK-reset-" + self +
            "\r\nMax-Forwards: 70\r\nTo: <sip:nobody@127.0.0.1>\r\nFrom: <sip:stranger@" + address() +
            ">;tag=reset\r\nCall-ID: reset-" + self + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
        return ::send(client_, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    }
    bool trying(int timeoutMs) const { return client_ >= 0 && readUntilTrying(client_, timeoutMs); }
    // Whether the engine connected to the listener (it waits there unaccepted, closed or not).
    bool reached() const
    {
        pollfd wait{listener_, POLLIN, 0};
        return ::poll(&wait, 1, 0) == 1;
    }
    // Closes with a reset: no FIN, no time-wait.
    void resetClient()
    {
        if (client_ < 0)
            return;
        const linger reset{1, 0};
        ::setsockopt(client_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(client_);
        client_ = -1;
    }

private:
    std::string address() const
    {
        in_addr raw{htonl(host_)};
        char text[INET_ADDRSTRLEN];
        return ::inet_ntop(AF_INET, &raw, text, sizeof text);
    }

    std::uint32_t host_;
    int listener_;
    int client_ = -1;
    int port_ = 0;
};

// The command line's reply to "display version"; empty when none came in time.
std::string cliVersion(int cliPort, int timeoutMs)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in cli = socketAddress(INADDR_LOOPBACK, cliPort);
    std::string reply;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&cli), sizeof cli) == 0 &&
        ::send(fd, "display version\n", 16, MSG_NOSIGNAL) == 16) {
        pollfd wait{fd, POLLIN, 0};
        char buffer[256];
        ssize_t size = 0;
        if (::poll(&wait, 1, timeoutMs) == 1 && (size = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            reply.assign(buffer, static_cast<std::size_t>(size));
    }
    if (fd >= 0)
        ::close(fd);
    return reply;
}

} // namespace resetanswers

using namespace resetanswers;

TEST(ResetConnectionAnswersPeer, AnswersOwedToResetConnectionsStayWithinTheCapsAndPhonesAndTheCommandLineAnswer)
{
    netpeer::ignoreSigpipe();
    // On the UDP road, its server leaving the strangers' requests unanswered: the engine answers
    // them itself. (Through the tunnel strangers may keep only a few requests waiting at once.)
    udproad::RegistrarOnly registrar;
    udproad::UdpRoadDaemon engine(registrar.port());
    ASSERT_TRUE(engine.started()) << engine.error();
    ASSERT_TRUE(engine.forwards()) << engine.error();
    ASSERT_FALSE(cliVersion(engine.cliPort(), 10000).empty()) << engine.log();
    const rlimit lowered{DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT};
    ASSERT_EQ(::prlimit(engine.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
    const int baseline = netpeer::openDescriptors(engine.pid());
    ASSERT_LT(baseline + CONNECTION_CAP + SLACK, static_cast<int>(DESCRIPTOR_LIMIT));

    std::vector<std::unique_ptr<Stranger>> strangers;
    int tried = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        const std::size_t first = strangers.size();
        for (int i = 1; i <= PER_ROUND; ++i) {
            strangers.push_back(std::make_unique<Stranger>(0x7f010000u + (static_cast<std::uint32_t>(round) << 8) +
                                                           static_cast<std::uint32_t>(i)));
            ASSERT_TRUE(strangers.back()->send(engine.sipPort())) << "stranger " << strangers.size();
        }
        for (std::size_t s = first; s < strangers.size(); ++s) {
            tried += strangers[s]->trying(5000) ? 1 : 0;
            strangers[s]->resetClient();
        }
    }
    ASSERT_EQ(tried, ROUNDS * PER_ROUND) << engine.log();
    const auto sent = std::chrono::steady_clock::now();

    // Until the 408s have all gone out: the peak of the engine's descriptors meanwhile.
    int peak = baseline;
    while (std::chrono::steady_clock::now() - sent < ANSWERS_DUE) {
        peak = std::max(peak, netpeer::openDescriptors(engine.pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::cout << "engine descriptors: " << baseline << " before, at most " << peak << " while the 408s to "
              << ROUNDS * PER_ROUND << " reset connections went out (limit " << DESCRIPTOR_LIMIT << ", cap "
              << CONNECTION_CAP << "); load " << loadAverage() << std::endl;
    EXPECT_LE(peak, baseline + CONNECTION_CAP + SLACK) << engine.log();
    // The answers did go out: the engine connected to the strangers' listeners.
    EXPECT_GT(std::count_if(strangers.begin(), strangers.end(), [](const auto& s) { return s->reached(); }),
              CONNECTION_CAP);

    // A softphone's REGISTER over TCP and the command line still answer.
    const int phone = siptcpclients::connectFrom(INADDR_LOOPBACK, engine.sipPort());
    ASSERT_GE(phone, 0);
    EXPECT_EQ(siptcpclients::registerOverTcp(phone, "alice", 10000), 200) << engine.log();
    ::close(phone);
    EXPECT_FALSE(cliVersion(engine.cliPort(), 10000).empty()) << engine.log();
    EXPECT_EQ(engine.log().find("Bad file descriptor"), std::string::npos);
}
