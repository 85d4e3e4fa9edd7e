#pragma once

// A SIP stack on loopback, turned by its own thread, with a transaction user whose queue the test
// reads, and plain sockets playing the peers.

#include "sipstack/Helper.h"
#include "sipstack/SipMessage.h"
#include "sipstack/SipStack.h"
#include "sipstack/StackThread.h"
#include "sipstack/TcpTransport.h"
#include "sipstack/TransactionUser.h"
#include "sipstack/Transport.h"

#include "net/LoopbackPeer.h"
#include "support/LineEnds.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

namespace stacktest {

using sipstack::Message;
using sipstack::SipMessage;

class QueueUser : public sipstack::TransactionUser {
public:
    const std::string& name() const override { return name_; }

    // The next message to come within the time, or null.
    std::unique_ptr<Message> next(int ms = 3000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (std::unique_ptr<Message> message = getNext()) {
                return message;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return nullptr;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // The next SIP message, skipping nothing: null when none came or another kind came.
    std::unique_ptr<SipMessage> nextSip(int ms = 3000)
    {
        std::unique_ptr<Message> message = next(ms);
        auto* sip = dynamic_cast<SipMessage*>(message.get());
        if (sip == nullptr) {
            return nullptr;
        }
        message.release();
        return std::unique_ptr<SipMessage>(sip);
    }

private:
    std::string name_ = "test user";
};

// A request text from a peer at via; {{PORT}}-free, with plain line ends turned into CR LF.
inline std::string requestText(const std::string& method, const std::string& requestUri, const std::string& via,
                               const std::string& callId = "call-1", const std::string& extra = "")
{
    return testsupport::crlf(method + " " + requestUri + " SIP/2.0\nVia: " + via +
                             "\nMax-Forwards: 70\nTo: <sip:bob@127.0.0.1>\nFrom: <sip:alice@127.0.0.1>;tag=a1\n"
                             "Call-ID: " +
                             callId + "\nCSeq: 1 " + method + "\n" + extra + "Content-Length: 0\n\n");
}

inline std::unique_ptr<SipMessage> parsed(const std::string& text)
{
    std::unique_ptr<SipMessage> message = SipMessage::make(text);
    EXPECT_NE(message, nullptr) << text;
    return message;
}

// The stack's own Via, as the proxy writes one, for requests the test sends through the stack.
inline std::string stackVia(unsigned short port, const std::string& branch, const std::string& transport = "UDP")
{
    return "SIP/2.0/" + transport + " 127.0.0.1:" + std::to_string(port) + ";branch=z9hG4bK" + branch;
}

class SipStackFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        previousPipe_ = signal(SIGPIPE, SIG_IGN);
        start();
    }
    void TearDown() override
    {
        stop();
        signal(SIGPIPE, previousPipe_);
    }

    // A new stack with UDP and TCP on one port the system picks, its user and its thread.
    void start()
    {
        for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
            stack = std::make_unique<sipstack::SipStack>(tcpLimits);
            stack->registerTransactionUser(user);
            try {
                port = stack->addTransport(sipstack::TransportType::UDP, 0, "127.0.0.1")->port();
                stack->addTransport(sipstack::TransportType::TCP, port, "127.0.0.1");
            } catch (const sipstack::Transport::Exception&) {
                port = 0; // TCP found the port taken: another one
            }
        }
        ASSERT_NE(port, 0);
        thread = std::make_unique<sipstack::StackThread>(*stack);
        thread->run();
    }

    // As the proxy stops it: the stack's shutdown, the thread's, a bounded wait, then both go.
    void stop()
    {
        if (!stack) {
            return;
        }
        stack->shutdown();
        thread->shutdown();
        EXPECT_TRUE(thread->waitForShutdown(300));
        thread.reset();
        stack.reset();
        port = 0;
    }

    InetAddr stackAddress() const { return looptest::loopback(port); }

    // The stack's dump once its thread has had time to answer (a loaded machine may keep it from
    // answering within the dump's short wait).
    std::string dumpWhenAnswered()
    {
        std::string dump = stack->dump();
        for (int i = 0; i < 100 && dump == "Stack busy"; ++i) {
            dump = stack->dump();
        }
        return dump;
    }

    // Sends the request through the stack with its own Via on top.
    void sendThroughStack(const std::string& method, const std::string& requestUri, const std::string& branch,
                          const std::string& extra = "", const std::string& transport = "UDP")
    {
        stack->send(
            parsed(requestText(method, requestUri, stackVia(port, branch, transport), "call-" + branch, extra)));
    }

    QueueUser user;
    // What start() gives the stack: a test may shorten the idle time first.
    sipstack::TcpLimits tcpLimits;
    std::unique_ptr<sipstack::SipStack> stack;
    std::unique_ptr<sipstack::StackThread> thread;
    unsigned short port = 0;

private:
    void (*previousPipe_)(int) = nullptr;
};

} // namespace stacktest
