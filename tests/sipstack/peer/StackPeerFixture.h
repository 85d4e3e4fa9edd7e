#pragma once

// A stack on a free loopback port with the scripted user, and sipp set up to talk to it.

#include "net/peer/PeerUtil.h"
#include "sipstack/peer/PeerRequests.h"
#include "sipstack/peer/RunningStack.h"
#include "sipstack/peer/ScriptedTransactionUser.h"
#include "sipstack/peer/SippProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>

namespace sippeer {

using namespace std::chrono_literals;
using Answer = ScriptedTransactionUser::Answer;
using Received = ScriptedTransactionUser::Received;
using SippTransport = SippProcess::Transport;

inline const char* transportName(SippTransport transport)
{
    return transport == SippTransport::Udp ? "Udp" : "Tcp";
}

// A transport in test reports by its name. (Table rows live in their files' unnamed
// namespaces, where the printer looks for them, so each file prints its own.)
inline void PrintTo(SippTransport transport, std::ostream* out)
{
    *out << transportName(transport);
}

// For failure reports: how sipp's calls went, and why.
inline std::string outcomeText(const SippProcess::Outcome& outcome, const SippProcess& sipp)
{
    return "exit " + std::to_string(outcome.exitCode) + ", " + std::to_string(outcome.successful) + " succeeded, " +
           std::to_string(outcome.failed) + " failed\n" + sipp.report();
}

// How often a text occurs in another.
inline long occurrences(const std::string& text, const std::string& part)
{
    long count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

class StackPeerFixture : public testing::Test {
protected:
    void SetUp() override
    {
        netpeer::ignoreSigpipe();
        ASSERT_TRUE(stack->started()) << stack->error();
    }

    // sipp as a client of the stack.
    SippProcess::Options sippClient(const std::string& scenario, SippTransport transport = SippTransport::Udp) const
    {
        SippProcess::Options options;
        options.scenario = scenario;
        options.transport = transport;
        options.remotePort = stack->port();
        return options;
    }

    // sipp as a server for the stack, until finish() (over TCP it must not close under the stack).
    static SippProcess::Options sippServer(const std::string& scenario, SippTransport transport = SippTransport::Udp)
    {
        SippProcess::Options options;
        options.role = SippProcess::Role::Server;
        options.scenario = scenario;
        options.transport = transport;
        options.calls = 0;
        options.lingerMs = 0;
        return options;
    }

    // A new request from the user to the sipp server.
    std::unique_ptr<sipstack::SipMessage> requestTo(sipstack::MethodTypes method, const SippProcess& server,
                                                    SippTransport transport) const
    {
        return newRequest(method, peerUri(server.port(), transport == SippTransport::Tcp), stack->port());
    }

    // Whether the stack has read and handed up every datagram that reached its UDP port before
    // this call: a marker request sent now, behind them in the socket, reaches the user last.
    // What a finished peer sent can then be counted exactly, with no window to guess.
    [[nodiscard]] bool stackTookEverythingSentBefore()
    {
        std::unique_ptr<sipstack::SipMessage> marker = newRequest(sipstack::OPTIONS, peerUri(stack->port()), 9);
        const std::string callId = marker->callId();
        if (!sendToStack(marker->encode()))
            return false;
        return user.waitFor(
            [&](const std::vector<Received>& all) {
                return std::any_of(all.begin(), all.end(), [&](const Received& one) {
                    return one.message.isRequest() && one.message.callId() == callId;
                });
            },
            5s);
    }

    bool sendToStack(const std::string& datagram) const
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(stack->port());
        const bool sent =
            fd >= 0 && ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                                sizeof to) == static_cast<ssize_t>(datagram.size());
        if (fd >= 0)
            ::close(fd);
        return sent;
    }

    ScriptedTransactionUser user;
    std::unique_ptr<RunningStack> stack = std::make_unique<RunningStack>(user);
};

} // namespace sippeer
