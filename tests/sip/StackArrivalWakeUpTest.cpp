/*
 * Checks that a message received by the stack's thread wakes a reactor waiting in the test's
 * thread. A datagram sent to the stack's port is queued for WokenUser, whose arrival notice calls
 * the wake-up; the reactor's pass then runs drain(), which counts what it takes from the queue.
 */
#include "sip/StackArrivalWakeUp.h"

#include "sip/ProxyStack.h"
#include "sipstack/Message.h"
#include "sipstack/TransactionUser.h"
#include "support/LoopbackSocket.h"
#include "thread/TimeValue.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

// A transaction user whose queue is drained only when the stack's wake-up says so: the reactor
// has no timer that could do it instead.
class WokenUser : public sipstack::TransactionUser {
public:
    explicit WokenUser(Reactor& reactor) : wakeUp([this] { drain(); }, &reactor)
    {
        setArrivalNotice([this] { wakeUp.arrived(); });
    }
    // Clears the notice while wakeUp still exists, since members are destroyed after this body.
    ~WokenUser() override { setArrivalNotice({}); }
    const std::string& name() const override { return name_; }

    int drained = 0;

private:
    void drain()
    {
        // Empties the queue, so messages that arrive close together do not each need a wake-up.
        while (getNext() != nullptr)
            ++drained;
    }
    std::string name_ = "woken";
    StackArrivalWakeUp wakeUp;
};

void sendOptions(int port, int number)
{
    // The number makes the branch and Call-ID new each time; a repeated branch would look like a
    // retransmission.
    const std::string text = "OPTIONS sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK-wake" +
                             std::to_string(number) +
                             "\r\nMax-Forwards: 70\r\nFrom: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:b@127.0.0.1>\r\n"
                             "Call-ID: wake-" +
                             std::to_string(number) + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    int unused = 0;
    const int fd = testsupport::bindLoopback(SOCK_DGRAM, unused);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
}

} // namespace

TEST(StackArrivalWakeUp, AMessageFromTheStackEndsTheReactorsWaitAtOnce)
{
    Reactor reactor;
    // The stack is declared after the user and the reactor it depends on, so it is destroyed
    // first.
    WokenUser user(reactor);
    ProxyStack stack(user);
    const unsigned short port = stack.bind(0, "127.0.0.1");
    stack.startThread();
    // Later rounds show that the wake-up works again after it has been used.
    for (int message = 1; message <= 3; ++message) {
        sendOptions(port, message);
        const auto began = std::chrono::steady_clock::now();
        while (user.drained < message && std::chrono::steady_clock::now() - began < std::chrono::seconds(5)) {
            TimeValue wait(5, 0);
            reactor.handle_events(&wait);
        }
        EXPECT_EQ(user.drained, message);
        // Far below the pass's own limit: the wake-up, not a time-out, ended the wait.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
    }
}
