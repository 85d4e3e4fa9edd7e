// The command-line interface of a running engine daemon, driven over TCP as an operator's script
// would drive it.

#include "net/ListenBacklog.h"
#include "net/peer/ChildProcess.h"
#include "net/peer/PeerUtil.h"
#include "sdkbase/NoDescriptorLeft.h"
#include "support/TempDir.h"
#include "util/Base64.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string DAEMON = std::string(VDC_BINARY_DIR) + "/vdclient";

// A client connection to the daemon's command server.
class CliConnection {
public:
    explicit CliConnection(int port) : port(port) {}
    ~CliConnection()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    CliConnection(const CliConnection&) = delete;
    CliConnection& operator=(const CliConnection&) = delete;

    // The daemon listens once its engine runs: tries until then.
    bool connect()
    {
        return netpeer::waitUntil([this] { return connectOnce(); }, 20000);
    }
    bool connectOnce()
    {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    void write(const std::string& text)
    {
        ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    }
    // What arrives until the expected length is there, the server closes or 10 s pass.
    std::string read(std::size_t length)
    {
        std::string received;
        while (received.size() < length) {
            pollfd readable{fd, POLLIN, 0};
            char buffer[8192];
            if (::poll(&readable, 1, 10000) != 1) {
                break;
            }
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            received.append(buffer, static_cast<std::size_t>(n));
        }
        return received;
    }
    std::string exchange(const std::string& request, const std::string& expected)
    {
        write(request);
        return read(expected.size());
    }

private:
    int port;
    int fd = -1;
};

class CliDaemonPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(std::filesystem::exists(DAEMON)) << DAEMON;
        netpeer::ignoreSigpipe();
        port = netpeer::freeLoopbackPort(false);
    }
    // The launcher, when given, runs the daemon (prlimit with its options, say).
    void startDaemon(const std::string& settings, std::vector<std::string> launcher = {})
    {
        // A SIP port of its own: other engines of the test run may hold the default one.
        dir.write("vdclient.cfg",
                  "[Cli]\ncliPort=" + std::to_string(port) + "\n" + settings + "\n[Sip]\nlocalSipPort=0\n");
        launcher.insert(launcher.end(), {DAEMON, "-c", dir.str()});
        ASSERT_TRUE(daemon.start(launcher, dir.file("daemon.out")));
    }
    // The SIP port the daemon bound, once it runs; 0 when it did not say.
    int boundSipPort() const
    {
        const std::string up = "listening for SIP on 127.0.0.1:";
        if (!logHolds("Entering reactor loop")) {
            return 0;
        }
        const std::string logs = allLogs();
        const std::size_t at = logs.find(up);
        return at == std::string::npos ? 0 : std::stoi(logs.substr(at + up.size()));
    }
    bool logHolds(const std::string& text) const
    {
        return netpeer::waitUntil([&] { return allLogs().find(text) != std::string::npos; }, 20000);
    }
    std::string allLogs() const
    {
        std::string text;
        std::error_code missing; // before the daemon made its log folder
        for (const auto& entry : std::filesystem::directory_iterator(dir.file("logs"), missing)) {
            text += netpeer::readFile(entry.path().string());
        }
        return text;
    }

    testsupport::TempDir dir;
    netpeer::ChildProcess daemon;
    int port = 0;
};

TEST_F(CliDaemonPeerTest, AnOperatorDrivesTheEngineAndStopsIt)
{
    startDaemon("[Logger]\nlogLevel=DEBUG\nlogGroupsInclude=ALL\nmaxLogFileSize=2000\n");
    CliConnection cli(port);
    ASSERT_TRUE(cli.connect()) << netpeer::readFile(dir.file("daemon.out"));

    // A client of bare chunks: one write per command, no line end either way.
    EXPECT_EQ(cli.exchange("display version", "3.0.0-0078"), "3.0.0-0078");
    EXPECT_EQ(cli.exchange("display help", "_CLI_EMPTY_RESPONSE_"), "_CLI_EMPTY_RESPONSE_");
    EXPECT_EQ(cli.exchange("display registrations", "UserID Address Protocol Mode TTL(s) ClientType"),
              "UserID Address Protocol Mode TTL(s) ClientType");
    cli.write("display ver");
    EXPECT_EQ(cli.read(16), "Unknown cmd name");
    cli.write("sion");
    EXPECT_EQ(cli.read(18), "Too few parameters");

    // A client of LF-ended lines, as nc sends them: several commands in one write, one split over
    // two writes, and every reply a line of its own.
    CliConnection lines(port);
    ASSERT_TRUE(lines.connect());
    EXPECT_EQ(lines.exchange("display servers\ndisplay version\n", "not set\n3.0.0-0078\n"), "not set\n3.0.0-0078\n");
    lines.write("display logs");
    EXPECT_EQ(lines.exchange("ize\n", "2000\n"), "2000\n");

    // Credentials are taken and never written to the log.
    EXPECT_EQ(lines.exchange("set user alice pw-user-7f3\n", "set succeeded\n"), "set succeeded\n");
    EXPECT_EQ(lines.exchange("set httpproxy cred bob pw-proxy-7f3\n", "set succeeded\n"), "set succeeded\n");
    const std::string sessionOnly = "set succeeded (for this session only: TURN credentials are not saved)";
    EXPECT_EQ(cli.exchange("set turnCred tu realm pw-turn-7f3", sessionOnly), sessionOnly);
    EXPECT_EQ(lines.exchange("display user\n", "alice\n"), "alice\n");

    // Refusals say why; two gatekeepers pair into a list the store keeps.
    EXPECT_EQ(lines.exchange("set logsize 10\n", "set failed, 10 KiB is not a log size from 100 to 100000 KiB\n"),
              "set failed, 10 KiB is not a log size from 100 to 100000 KiB\n");
    const std::string noAddress = "set failed, '999.1.1.1' is not an IPv4 address (four numbers from 0 to 255)\n";
    EXPECT_EQ(lines.exchange("set localip 999.1.1.1\n", noAddress), noAddress);
    EXPECT_EQ(lines.exchange("set h46018servers a b c d\n", "set succeeded\n"), "set succeeded\n");
    EXPECT_EQ(lines.exchange("display h46018servers\n", "Address of H460.18/19 TS = a,b ,c,d\n"),
              "Address of H460.18/19 TS = a,b ,c,d\n");

    {
        // The proxy's dump, on a connection of its own: its length is not known beforehand.
        CliConnection other(port);
        ASSERT_TRUE(other.connect());
        const std::string head = "********** SIP DUMP *************\r\nSip Alive, listening on ";
        EXPECT_EQ(other.exchange("display dump\n", head).substr(0, head.size()), head);
    }

    EXPECT_EQ(lines.exchange("newlog\n", "Flushed the old and started a new log file\n"),
              "Flushed the old and started a new log file\n");
    EXPECT_TRUE(netpeer::waitUntil([&] { return std::filesystem::exists(dir.file("logs/vdclient1.log")); }, 10000));

    const std::string stopped = "stopped pid " + std::to_string(daemon.pid());
    EXPECT_EQ(cli.exchange("stop", stopped), stopped);
    EXPECT_EQ(daemon.waitExit(20000), 0);

    const std::string logs = allLogs();
    EXPECT_NE(logs.find("Received CLI command: set user alice *****"), std::string::npos);
    const std::string proxyCredentials = Base64::encode(reinterpret_cast<const unsigned char*>("bob:pw-proxy-7f3"), 16);
    for (const std::string& secret :
         {std::string("pw-user-7f3"), std::string("pw-turn-7f3"), std::string("pw-proxy-7f3"), proxyCredentials}) {
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
    }
}

TEST_F(CliDaemonPeerTest, AnAddressBeyondLoopbackIsWarnedAboutAtStart)
{
    // An address of the documentation range: not this host's, so nothing listens anywhere.
    startDaemon("cliAddress=192.0.2.1\n");
    EXPECT_TRUE(logHolds("WARNING: the CLI address 192.0.2.1 is not a loopback address"));
    EXPECT_TRUE(logHolds("ERROR: Could not open TCP server socket on 192.0.2.1:" + std::to_string(port)));
    daemon.stop();
}

// A first start before the account is set: one console line names the settings still missing and
// the file to set them in; the local-address probe's reports go to the log, not to the console,
// even with its INFO lines on.
TEST_F(CliDaemonPeerTest, AFirstStartNamesTheMissingSettingsOnTheConsoleAndProbesOnlyIntoTheLog)
{
    startDaemon("[Logger]\nlogLevel=INFO\n");
    ASSERT_TRUE(logHolds("Entering reactor loop")) << netpeer::readFile(dir.file("daemon.out"));
    daemon.stop();
    const std::string console = netpeer::readFile(dir.file("daemon.out"));
    EXPECT_NE(console.find("Not set yet in " + dir.str() +
                           "/vdclient.cfg: [Tunnel] proxyServerAddresses, userId, userPassword (the service's "
                           "tunnel servers and your account on it; set them there while the engine is stopped)\n"),
              std::string::npos)
        << console;
    for (const char* probeText : {"ipaddr[", "Probing address", "Local active address"}) {
        EXPECT_EQ(console.find(probeText), std::string::npos) << probeText << "\n" << console;
    }
    EXPECT_NE(allLogs().find("ipaddr[0] = "), std::string::npos);
}

// The backlog a listening port of the daemon was given, as ss shows it; -1 when not found.
long listenBacklogOf(int port, const std::string& logFile)
{
    const std::string ss = netpeer::ChildProcess::findProgram("ss");
    if (ss.empty() || !netpeer::runToEnd({ss, "-ltnH", "sport = :" + std::to_string(port)}, logFile)) {
        return -1;
    }
    std::istringstream line(netpeer::readFile(logFile));
    std::string state;
    long waiting = 0;
    long backlog = -1;
    line >> state >> waiting >> backlog;
    return state == "LISTEN" ? backlog : -1;
}

// A burst of connects waits in the listen queue rather than for SYN retransmissions.
TEST_F(CliDaemonPeerTest, SipAndCommandListenersTakeTheSystemsLargestBacklog)
{
    ASSERT_FALSE(netpeer::ChildProcess::findProgram("ss").empty()) << "ss (package iproute2) is missing";
    startDaemon("[Net]\nlocalAddress=127.0.0.1\n");
    const int sipPort = boundSipPort();
    ASSERT_NE(sipPort, 0) << netpeer::readFile(dir.file("daemon.out"));
    EXPECT_EQ(listenBacklogOf(sipPort, dir.file("ss-sip.out")), looptest::largestListenBacklog());
    EXPECT_EQ(listenBacklogOf(port, dir.file("ss-cli.out")), looptest::largestListenBacklog());
    daemon.stop();
}

// Connects without waiting for the handshake; the handle, or -1.
int connectWithoutWaiting(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::size_t countOf(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

// Connections that wait to be accepted while no descriptor is left stay ready: the engine must
// wait for a descriptor rather than try again at once for as long as the shortage lasts, and
// serve commands and SIP again once connections have gone.
TEST_F(CliDaemonPeerTest, OutOfDescriptorsTheEngineWaitsInsteadOfSpinningAndServesAgainAfterwards)
{
    if (NoDescriptorLeft::sanitizerNeedsDescriptors()) {
        GTEST_SKIP() << "the sanitizer's checks need free descriptors";
    }
    const std::string prlimit = netpeer::ChildProcess::findProgram("prlimit");
    ASSERT_FALSE(prlimit.empty()) << "prlimit (package util-linux) is missing";
    // The hard limit too, as the daemon takes all of that. SIP over TCP takes 64 connections from
    // one host: more than there are descriptors left under this limit.
    startDaemon("[Net]\nlocalAddress=127.0.0.1\n[Logger]\nlogLevel=INFO\nlogGroupsInclude=ALL\n"
                "maxLogFileSize=100000\n",
                {prlimit, "--nofile=56:56"});
    const int sipPort = boundSipPort();
    ASSERT_NE(sipPort, 0) << netpeer::readFile(dir.file("daemon.out"));

    std::vector<int> sip;
    for (int i = 0; i < 60; ++i) {
        sip.push_back(connectWithoutWaiting(sipPort));
        ASSERT_GE(sip.back(), 0);
    }
    ASSERT_TRUE(logHolds("out of descriptors, accepting again every")) << allLogs().substr(0, 2000);
    CliConnection cli(port);
    ASSERT_TRUE(cli.connectOnce()); // into the backlog
    cli.write("display version");

    // Each attempt to accept is a line of the log: a pause of 100 ms between them, not thousands.
    const std::string attempt = "Connect (handle_input)";
    const std::size_t before = countOf(allLogs(), attempt);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t during = countOf(allLogs(), attempt) - before;
    EXPECT_LT(during, 200u) << "attempts to accept in one second";
    const std::size_t shortages = countOf(allLogs(), "out of descriptors");
    EXPECT_TRUE(shortages == 1 || shortages == 2) << shortages << " lines: once for each listener";

    for (int fd : sip) {
        ::close(fd);
    }
    EXPECT_EQ(cli.read(10), "3.0.0-0078");
    EXPECT_TRUE(logHolds("Accepting connections again"));
    CliConnection sipAgain(sipPort);
    ASSERT_TRUE(sipAgain.connect());
    sipAgain.write("OPTIONS sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bK-fd1\r\n"
                   "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:b@127.0.0.1>\r\nCall-ID: fd-1\r\nCSeq: 1 OPTIONS\r\n"
                   "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(sipAgain.read(8).substr(0, 8), "SIP/2.0 ");
    daemon.stop();
}

// Proxy settings that carry a password in a URL or a NUL byte are refused with the reason, so
// neither the settings file nor a display shows them; a file that already holds such a URL is
// not taken from either.
TEST_F(CliDaemonPeerTest, ProxySettersRefuseUrlPasswordsAndNulBytes)
{
    using namespace std::string_literals;
    startDaemon("[Tunnel]\nproxyAutoConfigUrl=http://eve:pw-file-5d2@pac.example/old.pac\n"
                "[Logger]\nlogLevel=DEBUG\nlogGroupsInclude=ALL\n");
    CliConnection lines(port);
    ASSERT_TRUE(lines.connect()) << netpeer::readFile(dir.file("daemon.out"));
    EXPECT_EQ(lines.exchange("display httpproxy script\n", "-\n"), "-\n");

    struct Row {
        std::string request;
        std::string reply;
    };
    const std::string credentialsInUrl =
        "set failed, credentials in a proxy URL are refused, give them with 'set httpproxy cred <userid> <passwd>'\n";
    const Row rows[] = {
        {"set httpproxy script http://bob:pw-pac-5d2@pac.example/p.pac\n", credentialsInUrl},
        {"set httpproxy addr proxy.example:3128\0\n"s, "set failed, the proxy address cannot hold a NUL byte\n"},
        {"set httpproxy cred bob pw-proxy\0-5d2\n"s, "set failed, the credentials cannot hold a NUL byte\n"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(lines.exchange(row.request, row.reply), row.reply);
    }
    const std::string shown = "direct addr script cred auto  \ntrue   -    -      -    false \n";
    EXPECT_EQ(lines.exchange("display httpproxy\n", shown), shown);

    const std::string stopped = "stopped pid " + std::to_string(daemon.pid()) + "\n";
    EXPECT_EQ(lines.exchange("stop\n", stopped), stopped);
    EXPECT_EQ(daemon.waitExit(20000), 0);
    const std::string file = netpeer::readFile(dir.file("vdclient.cfg"));
    EXPECT_EQ(file.find("pw-pac-5d2"), std::string::npos) << file;
    EXPECT_EQ(file.find("proxy.example"), std::string::npos) << file;
    EXPECT_EQ(file.find("httpProxyCredentials"), std::string::npos) << file;
    for (const char* secret : {"pw-file-5d2", "pw-pac-5d2", "pw-proxy"}) {
        EXPECT_EQ(allLogs().find(secret), std::string::npos) << secret;
    }
}

} // namespace
