/*
 * Checks which transports carry the proxy's keep-alive, a double CRLF, by running a real stack
 * against plain loopback sockets. Each test starts its own stack, calls CProxyImpl::sendKeepAlives
 * with a server URI and two flags, and watches what reaches the far end. The first flag turns on
 * UDP and the second TCP. Sending happens apart from the test's thread, so arrivals are awaited
 * with a time limit and silence is judged after a fixed pause.
 */
#include "sip/CProxyImpl.h"

#include "sip/ProxyStack.h"
#include "sip/SipUtils.h"
#include "sipstack/SipMessage.h"
#include "sipstack/SipStack.h"
#include "sipstack/TransactionUser.h"
#include "sipstack/Uri.h"
#include "support/LoopbackSocket.h"
#include "support/ScriptedTcpPeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <thread>

namespace {

using ScriptedTcpPeer = testsupport::ScriptedTcpPeer;

class QuietUser : public sipstack::TransactionUser {
public:
    const std::string& name() const override { return name_; }

private:
    std::string name_ = "keep-alive test";
};

// A running stack on a port of its own.
class RunningStack {
public:
    RunningStack() : stack_(user_)
    {
        (void)stack_.bind(0, "127.0.0.1");
        stack_.startThread();
    }
    sipstack::SipStack& stack() { return *stack_.stack(); }

private:
    // Declared before stack_, which is constructed from it and so must also be destroyed first.
    QuietUser user_;
    ProxyStack stack_;
};

sipstack::Uri server(int port)
{
    return sipstack::Uri("sip:127.0.0.1:" + std::to_string(port));
}

// An empty result stands for a timeout, a failed call or a zero-length datagram alike.
std::string receiveDatagram(int fd, int timeoutMs)
{
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, timeoutMs) != 1)
        return std::string();
    char buffer[256];
    const ssize_t length = ::recv(fd, buffer, sizeof buffer, 0);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

bool waitFor(const std::function<bool()>& done, int timeoutMs = 3000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the clock, so it runs at least once even with a timeout of 0.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace

TEST(CProxyKeepAlive, GoesOverUdpForUdpUsersOnly)
{
    RunningStack running;
    int port = 0;
    const int fd = testsupport::bindLoopback(SOCK_DGRAM, port);
    ASSERT_GE(fd, 0);
    CProxyImpl::sendKeepAlives(running.stack(), server(port), false, false);
    EXPECT_EQ(receiveDatagram(fd, 200), "");
    CProxyImpl::sendKeepAlives(running.stack(), server(port), true, false);
    EXPECT_EQ(receiveDatagram(fd, 2000), "\r\n\r\n");
    ::close(fd);
}

// Over TCP a keep-alive never opens a connection: it goes on the one the proxy's requests opened.
TEST(CProxyKeepAlive, GoesOverTcpOnlyOnAnOpenConnection)
{
    RunningStack running;
    int port = 0;
    const int listener = testsupport::bindLoopback(SOCK_STREAM, port);
    ASSERT_GE(listener, 0);
    CProxyImpl::sendKeepAlives(running.stack(), server(port), false, true);
    // The kernel completes handshakes into the listener's backlog without an accept, so a
    // connection made during this pause would still be found below. The listener turns
    // non-blocking first, because accept on an empty backlog would otherwise hang.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::fcntl(listener, F_SETFL, O_NONBLOCK);
    EXPECT_LT(::accept(listener, nullptr, nullptr), 0); // nobody came
    ::close(listener);

    // The first step ends with the blank line that closes the OPTIONS request, leaving the next
    // four bytes to be matched as the keep-alive.
    ScriptedTcpPeer peer(
        {ScriptedTcpPeer::expectUntil("Content-Length: 0\r\n\r\n"), ScriptedTcpPeer::expect("\r\n\r\n")});
    const std::string options = "OPTIONS sip:127.0.0.1:" + std::to_string(peer.port()) +
                                ";transport=tcp SIP/2.0\r\n"
                                "Via: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bK-keepalive\r\n"
                                "Max-Forwards: 70\r\nFrom: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:b@127.0.0.1>\r\n"
                                "Call-ID: keep-alive-1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    std::unique_ptr<sipstack::SipMessage> request = SipUtils::parseSipMessage(options);
    ASSERT_NE(request, nullptr);
    running.stack().send(*request);
    // The request's arrival proves the connection is open; a keep-alive sent earlier might find
    // none to use.
    ASSERT_TRUE(waitFor([&] { return peer.received().find("keep-alive-1") != std::string::npos; })) << peer.report();
    CProxyImpl::sendKeepAlives(running.stack(), server(peer.port()), false, true);
    EXPECT_TRUE(waitFor([&] { return peer.done(); })) << peer.report();
    EXPECT_EQ(peer.report(), "");
}
