// The command server on a real loopback socket, driven by plain socket clients.

#include "cli/CliManager.h"
#include "cli/FakeCliEngine.h"
#include "net/ListenBacklog.h"
#include "support/ConfigEngine.h"
#include "support/LoopbackSocket.h"
#include "support/PortBlock.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"
#include "util/Reactor.h"
#include "util/VdcReactor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <unistd.h>

namespace {

// The engine as the server's stop command reaches it.
struct StopRecordingEngine : testsupport::ConfigEngine {
    std::vector<int> stops;
    int stopEngine(int exitCode) override
    {
        stops.push_back(exitCode);
        return 0;
    }
};

// A blocking client socket; what it has received is read without waiting.
class CliClient {
public:
    explicit CliClient(int port, int receiveBuffer = 0)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~CliClient() { ::close(fd); }
    CliClient(const CliClient&) = delete;
    CliClient& operator=(const CliClient&) = delete;

    void write(const std::string& text)
    {
        ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
    // Takes what has arrived; false once the server has closed.
    bool drain()
    {
        char buffer[65536];
        for (;;) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                received.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            closed = closed || n == 0;
            return !closed;
        }
    }

    int fd = -1;
    bool connected = false;
    bool closed = false;
    std::string received;
};

class CliManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VdcReactor::instance = &reactor;
        port = testsupport::reservedPort();
        ASSERT_TRUE(engine.config.setCliPort(port));
        ASSERT_TRUE(engine.config.setUserId("alice"));
    }
    void TearDown() override
    {
        if (manager) {
            manager->stop();
            manager.reset();
        }
        VdcReactor::instance = nullptr;
    }
    void startServer(CliLimits limits = {})
    {
        manager = std::make_unique<CliManager>(&engine.config, &fake, "vdclient", limits);
        manager->start();
    }
    // Runs the reactor until the client has received the text in full.
    bool receive(CliClient& client, const std::string& expected, double seconds = 5.0)
    {
        auto arrived = [&] {
            client.drain();
            return client.received.size() >= expected.size() || client.closed;
        };
        return testsupport::runUntil(reactor, arrived, seconds) && client.received == expected;
    }

    Reactor reactor;
    int port = 0;
    StopRecordingEngine engine;
    clitest::FakeCliEngine fake;
    std::unique_ptr<CliManager> manager;
};

// A client that writes bare chunks: one command per write, replies without a line end.
TEST_F(CliManagerTest, AChunkClientGetsOneBareReplyPerWrite)
{
    startServer();
    CliClient client(port);
    ASSERT_TRUE(client.connected);

    client.write("display version");
    EXPECT_TRUE(receive(client, "3.0.0-0078"));
    client.write("display help"); // an empty reply is never sent as such
    EXPECT_TRUE(receive(client, "3.0.0-0078_CLI_EMPTY_RESPONSE_"));
    client.received.clear();

    // A command split over two writes is two commands.
    client.write("display ver");
    EXPECT_TRUE(receive(client, "Unknown cmd name"));
    client.write("sion");
    EXPECT_TRUE(receive(client, "Unknown cmd nameToo few parameters"));
    client.received.clear();

    // The framing stays: a line feed later on is part of the command.
    client.write("display user\n");
    EXPECT_TRUE(receive(client, "Unknown cmd name"));
    client.received.clear();
    client.write("set sipport 5070");
    EXPECT_TRUE(receive(client, "set succeeded"));
    EXPECT_EQ(fake.calls, std::vector<std::string>{"setSipPort 5070"});
    EXPECT_TRUE(engine.stops.empty());
}

// A client that writes LF-ended lines: several per write, each answered with a line of its own,
// in order; a tail waits for its end.
TEST_F(CliManagerTest, ALineClientGetsEveryReplyEndedWithALineFeed)
{
    startServer();
    CliClient client(port);
    ASSERT_TRUE(client.connected);

    client.write("display version\ndisplay user\n");
    EXPECT_TRUE(receive(client, "3.0.0-0078\nalice\n"));
    client.received.clear();

    client.write("display user\nset sipport 5070\r\ndisplay help\ndisplay ver");
    EXPECT_TRUE(receive(client, "alice\nset succeeded\n_CLI_EMPTY_RESPONSE_\n"));
    client.write("sion\n");
    EXPECT_TRUE(receive(client, "alice\nset succeeded\n_CLI_EMPTY_RESPONSE_\n3.0.0-0078\n"));
    EXPECT_EQ(fake.calls, std::vector<std::string>{"setSipPort 5070"});
    EXPECT_TRUE(engine.stops.empty());
}

TEST_F(CliManagerTest, StopRepliesThenAsksTheEngineToStopAndAnswersNothingMore)
{
    startServer();
    CliClient client(port);
    client.write("stop\ndisplay version\n");
    EXPECT_TRUE(receive(client, "stopped pid " + std::to_string(::getpid()) + "\n"));
    EXPECT_EQ(engine.stops, std::vector<int>{0});
    testsupport::runFor(reactor, 0.1);
    client.drain();
    EXPECT_EQ(client.received, "stopped pid " + std::to_string(::getpid()) + "\n");
}

TEST_F(CliManagerTest, ACommandPastTheLimitIsRefusedAndTheConnectionClosed)
{
    startServer();
    CliClient client(port);
    client.write("display version\n" + std::string(5000, 'x'));
    EXPECT_TRUE(testsupport::runUntil(reactor, [&] { return !client.drain(); }));
    EXPECT_EQ(client.received, std::string("3.0.0-0078\n") + CliManager::TOO_LONG + "\n");

    CliClient next(port); // the server goes on
    next.write("display user");
    EXPECT_TRUE(receive(next, "alice"));
}

TEST_F(CliManagerTest, AClientThatDoesNotReadIsNotReadFromUntilItDoes)
{
    startServer();
    CliClient client(port, 4096);
    // Each help reply is a few KiB: the replies fill both socket buffers long before the end.
    const int requests = 400;
    std::string batch;
    for (int i = 0; i < 10; ++i) {
        batch += "help\n";
    }
    for (int sent = 0; sent < requests; sent += 10) {
        client.write(batch);
        testsupport::runFor(reactor, 0.005);
    }
    bool stopAsked = false;
    const std::string help = manager->answer("t", "help", stopAsked) + "\n";
    std::string expected;
    for (int i = 0; i < requests; ++i) {
        expected += help;
    }
    EXPECT_TRUE(receive(client, expected, 30.0)) << client.received.size() << " of " << expected.size();
}

TEST_F(CliManagerTest, StopClosesEveryClient)
{
    startServer();
    CliClient first(port);
    CliClient second(port);
    first.write("display user");
    ASSERT_TRUE(receive(first, "alice"));
    second.write("display user");
    ASSERT_TRUE(receive(second, "alice"));
    manager->stop();
    EXPECT_TRUE(testsupport::runUntil(reactor, [&] { return !first.drain() && !second.drain(); }));
    CliClient late(port);
    EXPECT_FALSE(late.connected);
}

// Each client holds a descriptor of the engine: one beyond the bound is told so and closed, the
// others are served on, and room made by a client that left is taken again.
TEST_F(CliManagerTest, AClientBeyondTheBoundIsRefusedWithALineAndTheOthersAreServed)
{
    testsupport::TraceCapture trace("CLI", "INFO");
    startServer(CliLimits{2, CliLimits::IDLE_TIMEOUT});
    auto first = std::make_unique<CliClient>(port);
    CliClient second(port);
    first->write("display user");
    ASSERT_TRUE(receive(*first, "alice"));
    second.write("display user");
    ASSERT_TRUE(receive(second, "alice"));

    const std::string refusal = std::string(CliManager::TOO_MANY) + "\n";
    for (int i = 0; i < 2; ++i) {
        CliClient refused(port);
        EXPECT_TRUE(testsupport::runUntil(reactor, [&] { return !refused.drain(); }));
        EXPECT_EQ(refused.received, refusal);
    }
    EXPECT_EQ(trace.count("Refusing command-line clients: 2 are connected"), 1);

    second.write("display version");
    EXPECT_TRUE(receive(second, "alice3.0.0-0078"));
    first.reset();
    EXPECT_TRUE(testsupport::runUntil(reactor, [&] { return trace.contains("The client has gone"); }));
    CliClient third(port);
    third.write("display user");
    EXPECT_TRUE(receive(third, "alice"));
}

// A client that went quiet is closed; one that keeps sending commands, or waits for a reply it
// is reading, stays.
TEST_F(CliManagerTest, AnIdleClientIsClosedAndAnActiveOneStays)
{
    EXPECT_EQ(CliLimits().idleTimeout, std::chrono::minutes(10)) << "the README's limit";
    testsupport::TraceCapture trace("CLI", "INFO");
    startServer(CliLimits{CliLimits::MAX_CONNECTIONS, std::chrono::milliseconds(1000)});
    CliClient idle(port);
    CliClient active(port);
    ASSERT_TRUE(idle.connected && active.connected);
    idle.write("display user");
    ASSERT_TRUE(receive(idle, "alice"));
    std::string expected;
    bool idleClosed = false;
    for (int round = 0; round < 100 && !idleClosed; ++round) {
        active.write("display user");
        expected += "alice";
        ASSERT_TRUE(receive(active, expected));
        testsupport::runFor(reactor, 0.05);
        idleClosed = !idle.drain();
    }
    EXPECT_TRUE(idleClosed) << "the idle client is still open";
    EXPECT_TRUE(trace.contains("Closing the client: idle for 1000 ms"));
    active.write("display version");
    EXPECT_TRUE(receive(active, expected + "3.0.0-0078"));
}

// A client reading its replies slowly is no idle one: each reply that finishes going out renews
// its activity, so it stays past the idle limit for as long as it reads, and is served after.
TEST_F(CliManagerTest, AClientReadingLongRepliesSlowlyStaysPastTheIdleLimit)
{
    const std::chrono::milliseconds idle(1000);
    startServer(CliLimits{CliLimits::MAX_CONNECTIONS, idle});
    CliClient client(port, 4096);
    bool stopAsked = false;
    const std::string help = manager->answer("t", "help", stopAsked) + "\n";
    // At most this many bytes a step of at least 10 ms: reading them all takes two idle limits.
    constexpr std::size_t perStep = 4096;
    const std::size_t replies = 2 * (idle.count() / 10) * perStep / help.size() + 1;
    std::string expected;
    std::string batch;
    for (std::size_t i = 0; i < replies; ++i) {
        batch += "help\n";
        expected += help;
    }
    client.write(batch); // one read: the client sends nothing more while it reads
    while (client.received.size() < expected.size() && !client.closed) {
        testsupport::runFor(reactor, 0.01);
        char buffer[perStep];
        const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        client.closed = n == 0 || (n < 0 && errno != EAGAIN);
        if (n > 0) {
            client.received.append(buffer, static_cast<std::size_t>(n));
        }
    }
    EXPECT_FALSE(client.closed) << "closed after " << client.received.size() << " of " << expected.size() << " bytes";
    EXPECT_TRUE(client.received == expected);
    client.received.clear();
    client.write("display user\n");
    EXPECT_TRUE(receive(client, "alice\n"));
}

// A burst of connects waits in the listen queue rather than for SYN retransmissions.
TEST_F(CliManagerTest, ListensWithTheSystemsLargestBacklog)
{
    startServer();
    const int listener = looptest::listeningHandle(port);
    ASSERT_GE(listener, 0);
    EXPECT_EQ(looptest::listenBacklog(listener), looptest::largestListenBacklog());
}

TEST_F(CliManagerTest, PasswordsNeverReachTheLog)
{
    testsupport::TraceCapture trace("CLI", "DEBUG");
    startServer();
    CliClient client(port);
    client.write("set user alice s3cret-user\nset turnCred tu realm s3cret-turn\n"
                 "set httpproxy cred bob s3cret-proxy\nset  user alice  s3cret-typo\n");
    EXPECT_TRUE(testsupport::runUntil(reactor, [&] { return trace.count("Returning CLI response") == 4; }));
    EXPECT_TRUE(trace.contains("Received CLI command: set user alice *****"));
    EXPECT_TRUE(trace.contains("Cmd: set turnCred tu realm *****"));
    for (const std::string& line : trace.lines()) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    }
}

TEST_F(CliManagerTest, AnAddressBeyondLoopbackIsWarnedAbout)
{
    testsupport::TraceCapture trace("CLI", "INFO");
    startServer();
    EXPECT_FALSE(trace.contains("not a loopback address"));
    EXPECT_TRUE(trace.contains("Setting up CLI server socket on 127.0.0.1:" + std::to_string(port)));
    manager->stop();

    // An address of the documentation range: not this host's, so nothing listens anywhere.
    ASSERT_TRUE(engine.config.setCliAddress("192.0.2.1"));
    trace.clear();
    startServer();
    EXPECT_TRUE(trace.contains("WARNING: the CLI address 192.0.2.1 is not a loopback address: the CLI has no "
                               "login, anyone who reaches it controls the engine"));
    EXPECT_TRUE(trace.contains("ERROR: Could not open TCP server socket on 192.0.2.1:" + std::to_string(port)));
}

// A name that does not resolve reads as the any-address: the command line, which has no login,
// must then listen nowhere rather than on every interface.
TEST_F(CliManagerTest, AnUnresolvableAddressListensNowhere)
{
    testsupport::TraceCapture trace("CLI", "INFO");
    ASSERT_TRUE(engine.config.setCliAddress("no-such-host.invalid"));
    startServer();
    EXPECT_TRUE(trace.contains("ERROR: Could not resolve the CLI address no-such-host.invalid"));
    EXPECT_TRUE(trace.contains("ERROR: Could not open TCP server socket on"));
    const CliClient client(port);
    EXPECT_FALSE(client.connected) << "the command line listens on every address";
}

} // namespace
