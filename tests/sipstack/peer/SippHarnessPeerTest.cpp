// The sipp harness against itself: each client scenario against its server scenario, over UDP
// and TCP, with lost messages, a stray answer, a time limit and a port already taken; and the raw
// TCP client's segments answered by a sipp server.

#include "sipstack/peer/RawTcpSipClient.h"
#include "sipstack/peer/SippProcess.h"

#include "support/LineEnds.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using sippeer::RawTcpSipClient;
using sippeer::SippProcess;

namespace {

using Role = SippProcess::Role;
using Transport = SippProcess::Transport;

struct ScenarioPair {
    const char* name;
    const char* client;
    const char* server;
    Transport transport;
};

// Test listings show a row by its name, not its bytes.
void PrintTo(const ScenarioPair& row, std::ostream* os)
{
    *os << row.name;
}

std::string pairName(const testing::TestParamInfo<ScenarioPair>& info)
{
    return std::string(info.param.name) + (info.param.transport == Transport::Udp ? "Udp" : "Tcp");
}

SippProcess::Options serverOptions(const std::string& scenario, Transport transport)
{
    SippProcess::Options o;
    o.role = Role::Server;
    o.scenario = scenario;
    o.transport = transport;
    // Until finish(): over TCP, it must not close the connection under a lingering client call.
    o.calls = 0;
    o.lingerMs = 0;
    return o;
}

SippProcess::Options clientOptions(const std::string& scenario, Transport transport, int serverPort)
{
    SippProcess::Options o;
    o.scenario = scenario;
    o.transport = transport;
    o.remotePort = serverPort;
    return o;
}

// A socket bound to 127.0.0.1 and a free port, held for the test.
class HeldPort {
public:
    // Close-on-exec: sipp must not inherit it.
    explicit HeldPort(int type) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
        if (type == SOCK_STREAM)
            ::listen(fd_, 1);
    }
    ~HeldPort() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_;
    int port_ = -1;
};

class SippScenarioPairTest : public testing::TestWithParam<ScenarioPair> {};

TEST_P(SippScenarioPairTest, EveryCallOfTheClientSucceedsOnBothSides)
{
    const ScenarioPair& pair = GetParam();
    SippProcess server(serverOptions(pair.server, pair.transport));
    ASSERT_TRUE(server.start()) << server.error();

    SippProcess::Options options = clientOptions(pair.client, pair.transport, server.port());
    options.calls = 3;
    SippProcess client(options);
    const SippProcess::Outcome clientOutcome = client.run();
    EXPECT_TRUE(clientOutcome.allSucceeded()) << "exit " << clientOutcome.exitCode << "\n" << client.report();
    EXPECT_EQ(clientOutcome.successful, 3);

    const SippProcess::Outcome serverOutcome = server.finish();
    EXPECT_TRUE(serverOutcome.allSucceeded()) << "exit " << serverOutcome.exitCode << "\n" << server.report();
    EXPECT_EQ(serverOutcome.successful, 3);
}

const ScenarioPair scenarioPairs[] = {
    {"Options", "uac-options.xml", "uas-non-invite.xml", Transport::Udp},
    {"Options", "uac-options.xml", "uas-non-invite.xml", Transport::Tcp},
    {"Message", "uac-message.xml", "uas-non-invite.xml", Transport::Udp},
    {"Invite", "uac-invite.xml", "uas-invite.xml", Transport::Udp},
    {"Invite", "uac-invite.xml", "uas-invite.xml", Transport::Tcp},
    {"InviteBusy", "uac-invite-486.xml", "uas-invite-486.xml", Transport::Udp},
    {"InviteBusy", "uac-invite-486.xml", "uas-invite-486.xml", Transport::Tcp},
    {"InviteCancel", "uac-invite-cancel.xml", "uas-invite-cancel.xml", Transport::Udp},
    {"InviteCancel", "uac-invite-cancel.xml", "uas-invite-cancel.xml", Transport::Tcp},
    {"InviteSlow", "uac-invite.xml", "uas-invite-slow.xml", Transport::Udp},
    {"Invite2xxRepeat", "uac-invite.xml", "uas-invite-2xx-repeat.xml", Transport::Udp},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, SippScenarioPairTest, testing::ValuesIn(scenarioPairs), pairName);

// A fifth of the messages dropped on the client side, sent and received: its retransmissions,
// answered again by the server, still complete every call. (An INVITE under loss needs a peer
// that keeps its dialog straight through re-sent 2xx answers and ACKs: a stack's test, not sipp's.)
TEST(SippHarnessTest, LostMessagesAreRetransmittedUntilEveryCallCompletes)
{
    SippProcess::Options serverSide = serverOptions("uas-non-invite.xml", Transport::Udp);
    // Long enough to answer the client's retransmissions again.
    serverSide.lingerMs = 8000;
    SippProcess server(serverSide);
    ASSERT_TRUE(server.start()) << server.error();

    // Forty calls' 80 messages: with ten, one run in 90 lost none and retransmitted nothing.
    constexpr int calls = 40;
    SippProcess::Options options = clientOptions("uac-options.xml", Transport::Udp, server.port());
    options.calls = calls;
    options.lostPercent = 20;
    // Retransmissions no further apart than a second keep an unlucky call short.
    options.extraArguments = {"-T2", "1000"};
    SippProcess client(options);
    const SippProcess::Outcome outcome = client.run();
    EXPECT_TRUE(outcome.allSucceeded()) << "exit " << outcome.exitCode << "\n" << client.report();
    EXPECT_EQ(outcome.successful, calls);
    EXPECT_GT(outcome.retransmissions, 0);
}

TEST(SippHarnessTest, StrayResponseIsSentWithoutTransaction)
{
    SippProcess server(serverOptions("uas-non-invite.xml", Transport::Udp));
    ASSERT_TRUE(server.start()) << server.error();
    SippProcess client(clientOptions("uac-stray-response.xml", Transport::Udp, server.port()));
    const SippProcess::Outcome outcome = client.run();
    EXPECT_TRUE(outcome.allSucceeded()) << client.report();
    // It reached the server, which has no transaction for it.
    EXPECT_NE(server.messages().find("branch=z9hG4bK-stray-"), std::string::npos) << server.messages();
}

TEST(SippHarnessTest, TimeLimitKillsSippAndLeavesNoProcess)
{
    // Nobody answers there: the INVITE would be retransmitted for half a minute.
    HeldPort silent(SOCK_DGRAM);
    SippProcess::Options options = clientOptions("uac-invite.xml", Transport::Udp, silent.port());
    options.timeLimit = std::chrono::milliseconds(700);
    SippProcess client(options);
    ASSERT_TRUE(client.start()) << client.error();

    const auto started = std::chrono::steady_clock::now();
    const SippProcess::Outcome outcome = client.wait();
    EXPECT_EQ(outcome.exitCode, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_GT(client.processId(), 0);
    EXPECT_EQ(::kill(client.processId(), 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(SippHarnessTest, ServerOnPortTakenDoesNotStart)
{
    for (const auto& [type, transport] :
         {std::pair{SOCK_DGRAM, Transport::Udp}, std::pair{SOCK_STREAM, Transport::Tcp}}) {
        HeldPort taken(type);
        SippProcess::Options options = serverOptions("uas-non-invite.xml", transport);
        options.port = taken.port();
        SippProcess server(options);
        EXPECT_FALSE(server.start());
        EXPECT_NE(server.error().find("sipp did not start"), std::string::npos) << server.error();
    }
}

// A request over TCP with a Call-ID of its own, and a body when given one.
std::string request(const std::string& method, int number, int serverPort, const std::string& body = "")
{
    const std::string target = "sip:service@127.0.0.1:" + std::to_string(serverPort);
    return testsupport::crlf(method + " " + target + " SIP/2.0\n" +
                             "Via: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bK-raw-" + std::to_string(number) + "\n" +
                             "Max-Forwards: 70\n" + "From: <sip:raw@127.0.0.1>;tag=raw" + std::to_string(number) +
                             "\n" + "To: <" + target + ">\n" + "Call-ID: raw-" + std::to_string(number) + "\n" +
                             "CSeq: 1 " + method + "\n" + (body.empty() ? "" : "Content-Type: text/plain\n") +
                             "Content-Length: " + std::to_string(body.size()) + "\n\n") +
           body;
}

TEST(RawTcpSipClientTest, MessagesInOneSegmentAndOneSplitOverManyAreEachAnswered)
{
    SippProcess server(serverOptions("uas-non-invite.xml", Transport::Tcp));
    ASSERT_TRUE(server.start()) << server.error();
    RawTcpSipClient client(server.port());
    ASSERT_TRUE(client.connected());

    ASSERT_TRUE(client.sendPieces({request("OPTIONS", 1, server.port()) + request("OPTIONS", 2, server.port()) +
                                   request("OPTIONS", 3, server.port())}));
    std::vector<std::string> answers = client.receiveMessages(3, std::chrono::seconds(5));
    ASSERT_EQ(answers.size(), 3u);

    // Cut every 40 bytes: inside the start line, the headers, the blank line and the body.
    const std::string split = request("MESSAGE", 4, server.port(), "a body that crosses a cut");
    std::vector<std::string> pieces;
    for (size_t at = 0; at < split.size(); at += 40)
        pieces.push_back(split.substr(at, 40));
    ASSERT_TRUE(client.sendPieces(pieces));
    const std::vector<std::string> last = client.receiveMessages(1, std::chrono::seconds(5));
    answers.insert(answers.end(), last.begin(), last.end());
    ASSERT_EQ(answers.size(), 4u);

    for (size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i].rfind("SIP/2.0 200 OK\r\n", 0), 0u) << answers[i];
        EXPECT_NE(answers[i].find("Call-ID: raw-" + std::to_string(i + 1) + "\r\n"), std::string::npos) << answers[i];
    }
    const SippProcess::Outcome outcome = server.finish();
    EXPECT_EQ(outcome.successful, 4) << server.report();
}

} // namespace
