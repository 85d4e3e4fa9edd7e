// The engine daemon as a user runs it, its SIP port on 127.0.0.1 beside every other local
// process: what strangers do on their SIP-over-TCP connections (register one account again and
// again, keep requests open, open connection after connection) does not lock a softphone out of
// TCP; and a softphone that ends its sending direction after its REGISTER still gets the answer.

#include "net/peer/PeerUtil.h"
#include "sip/peer/SipTcpClients.h"
#include "sip/peer/TwoEngineRoad.h"
#include "support/LoopbackSocket.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace tcpstrangers {

using namespace siptcpclients;

// The engine's cap on accepted connections and one host's share of it.
const int CONNECTION_CAP = 256;
const int HOST_SHARE = CONNECTION_CAP / 4;
const std::uint32_t FIRST_OTHER_HOST = 0x7f000002u; // 127.0.0.2, then .3 to .5
const int WAIT_MS = 20000;
// A softphone gets in "at once": long before the strangers' requests time out (32 s).
const int PHONE_WAIT_MS = 5000;

std::string loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// A MESSAGE to the user, on the connection.
std::string messageTo(int fd, const std::string& user, const std::string& callId)
{
    const std::string sentBy = "127.0.0.1:" + std::to_string(localPort(fd));
    return "MESSAGE sip:" + user + "@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP " + sentBy + ";branch=z9hG4bK-" + callId +
           ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:stranger@127.0.0.1>;tag=" + callId + "\r\nTo: <sip:" + user +
           "@127.0.0.1>\r\nCall-ID: " + callId +
           "\r\nCSeq: 1 MESSAGE\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi";
}

// The test service as registrar and router, the engine daemon on it, and "late", a user whose
// phone never answers: requests to it stay open until they time out.
class StrangerConnections : public ::testing::Test {
protected:
    void SetUp() override
    {
        netpeer::ignoreSigpipe();
        ASSERT_TRUE(twoengine::routesBetweenItsUsers(service)) << service.log();
        engine = std::make_unique<twoengine::EngineDaemon>(service.tcpPort(), twoengine::MediaChoice{});
        ASSERT_TRUE(engine->started());
        silentFd = testsupport::bindLoopback(SOCK_DGRAM, silentPort);
        ASSERT_GE(silentFd, 0);
        // The control tunnel is up once a user registers through it.
        ASSERT_EQ(registrar.registerUser("late", "127.0.0.1", silentPort, engine->sipPort()), 200)
            << service.log() << engine->logTail();
    }
    void TearDown() override
    {
        if (silentFd >= 0)
            ::close(silentFd);
    }

    int sipPort() const { return engine->sipPort(); }
    // 64 connections from each of 127.0.0.2 to .5, then 64 from 127.0.0.1, each used as given
    // once it is open, and all kept alive: the engine's cap and the share of the softphones' own
    // host are full of them. After each group, waits until the engine has taken as many uses as
    // there were connections so far (settled tells).
    void fill(const std::function<void(int fd, const std::string& name)>& use,
              const std::function<bool(std::size_t used)>& settled)
    {
        for (std::uint32_t host = FIRST_OTHER_HOST; host < FIRST_OTHER_HOST + 4; ++host)
            openAndUse(host, use);
        strangers.keepAlive();
        ASSERT_TRUE(netpeer::waitUntil([&] { return settled(strangers.fds().size()); }, WAIT_MS)) << service.log();
        openAndUse(INADDR_LOOPBACK, use);
        strangers.keepAlive();
        ASSERT_TRUE(netpeer::waitUntil([&] { return settled(strangers.fds().size()); }, WAIT_MS)) << service.log();
        strangers.keepAlive();
    }
    // A softphone on 127.0.0.1 registers over a TCP connection of its own; prints how long it took.
    void expectPhoneRegisters(const std::string& shape)
    {
        const auto start = std::chrono::steady_clock::now();
        const int phone = connectFrom(INADDR_LOOPBACK, sipPort());
        ASSERT_GE(phone, 0);
        const int status = registerOverTcp(phone, "alice", PHONE_WAIT_MS);
        ::close(phone);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::cout << "[ figures  ] " << shape << ": the softphone's REGISTER over TCP answered " << status << " after "
                  << took.count() << " ms; load average " << loadAverage() << std::endl;
        EXPECT_EQ(status, 200) << engine->logTail(20000);
    }

    tunnelpeer::TunnelServerProcess service{tunnelpeer::TunnelServerProcess::controlOptions(twoengine::REALM)};
    std::unique_ptr<twoengine::EngineDaemon> engine;
    twoengine::Registrar registrar;
    int silentPort = 0;
    int silentFd = -1;
    HeldConnections strangers;

private:
    void openAndUse(std::uint32_t host, const std::function<void(int fd, const std::string& name)>& use)
    {
        const std::size_t first = strangers.fds().size();
        ASSERT_TRUE(strangers.open(host, HOST_SHARE, sipPort())) << engine->logTail();
        for (std::size_t i = first; i < strangers.fds().size(); ++i)
            use(strangers.fds()[i], "s" + std::to_string(i));
    }
};

// Every stranger's connection registers one account, which the service grants each time: only
// the connection of its last binding is the registered softphone's.
TEST_F(StrangerConnections, OneAccountRegisteredOnEveryConnectionDoesNotLockASoftphoneOut)
{
    int granted = 0;
    // Each is answered, or refused a place, before the next.
    ASSERT_NO_FATAL_FAILURE(fill(
        [&](int fd, const std::string& name) {
            granted += sendText(fd, registerRequest(fd, "mallory", name)) && finalStatus(fd, 5000) == 200 ? 1 : 0;
        },
        [](std::size_t) { return true; }));
    EXPECT_GE(granted, CONNECTION_CAP) << engine->logTail();
    expectPhoneRegisters("4 x 64 + 64 connections each registering one account");
}

// Every stranger's connection keeps a request open to a phone that never answers.
TEST_F(StrangerConnections, RequestsKeptOpenOnEveryConnectionDoNotLockASoftphoneOut)
{
    // Each goes through the service to the silent phone and waits for its answer there, unless
    // the engine refused its connection a place, or refused the request itself (strangers
    // together may keep only so many waiting in the tunnel).
    std::set<int> settledFds;
    const auto routedOrEnded = [&](std::size_t used) {
        for (const int fd : strangers.fds()) {
            if (!settledFds.contains(fd) && answeredOrEndedByEngine(fd))
                settledFds.insert(fd);
        }
        return occurrences(service.log(), "SIP-ROUTE MESSAGE") + settledFds.size() >= used;
    };
    ASSERT_NO_FATAL_FAILURE(
        fill([&](int fd, const std::string& name) { (void)sendText(fd, messageTo(fd, "late", name)); }, routedOrEnded));
    expectPhoneRegisters("4 x 64 + 64 connections each with a request open");
}

// A host that opens connection after connection, never sending a request, while a softphone on it
// pauses a second between the registrar's 401 and its second REGISTER.
TEST_F(StrangerConnections, ConnectChurnDoesNotCloseASoftphoneBetweenItsChallengeAndItsSecondRegister)
{
    std::atomic<bool> done{false};
    std::atomic<int> opened{0};
    std::thread churn([&] {
        std::deque<int> fds;
        while (!done) {
            const int fd = connectFrom(INADDR_LOOPBACK, sipPort());
            if (fd >= 0) {
                fds.push_back(fd);
                ++opened;
            }
            // Twice the share stays open on this side; the engine closes most of them.
            if (fds.size() > static_cast<std::size_t>(2 * HOST_SHARE)) {
                ::close(fds.front());
                fds.pop_front();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        for (const int fd : fds)
            ::close(fd);
    });
    // The host's share is full and the churn makes room for itself.
    const bool full = netpeer::waitUntil(
        [&] { return occurrences(engine->logTail(1 << 24), "to admit 127.0.0.1:") >= HOST_SHARE; }, WAIT_MS);

    const int phone = connectFrom(INADDR_LOOPBACK, sipPort());
    int challenged = 0;
    int granted = 0;
    if (full && phone >= 0 && service.command("sip register-answer 401 Unauthorized")) {
        challenged = sendText(phone, registerRequest(phone, "alice", "reg-alice", 1)) ? finalStatus(phone, 5000) : 0;
        if (service.command("sip register-answer off")) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            granted = sendText(phone, registerRequest(phone, "alice", "reg-alice", 2)) ? finalStatus(phone, 5000) : 0;
        }
    }
    done = true;
    churn.join();
    if (phone >= 0)
        ::close(phone);
    std::cout << "[ figures  ] connect churn from 127.0.0.1 (" << opened << " connections opened): the softphone's "
              << "REGISTER after a 1 s pause answered " << granted << "; load average " << loadAverage() << std::endl;
    ASSERT_TRUE(full) << engine->logTail();
    EXPECT_EQ(challenged, 401) << engine->logTail(20000);
    EXPECT_EQ(granted, 200) << engine->logTail(20000);
}

// A softphone that ends its sending direction once its REGISTER is out gets the answer, then the
// end of the connection.
TEST_F(StrangerConnections, ASoftphoneThatHalfClosesAfterItsRegisterGetsItsAnswer)
{
    const int phone = connectFrom(INADDR_LOOPBACK, sipPort());
    ASSERT_GE(phone, 0);
    ASSERT_TRUE(sendText(phone, registerRequest(phone, "alice", "reg-alice")));
    ASSERT_EQ(::shutdown(phone, SHUT_WR), 0);
    bool ended = false;
    EXPECT_EQ(finalStatus(phone, PHONE_WAIT_MS, &ended), 200) << engine->logTail(20000);
    EXPECT_TRUE(ended) << engine->logTail(20000);
    ::close(phone);
}

} // namespace tcpstrangers
