// The command-line interface of a running engine daemon, driven over TCP as an operator's script
// would drive it.

#include "net/peer/ChildProcess.h"
#include "net/peer/PeerUtil.h"
#include "support/TempDir.h"
#include "util/Base64.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
        return netpeer::waitUntil(
            [this] {
                if (fd >= 0) {
                    ::close(fd);
                }
                fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(static_cast<uint16_t>(port));
                address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            },
            20000);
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
    void startDaemon(const std::string& settings)
    {
        // A SIP port of its own: other engines of the test run may hold the default one.
        dir.write("vdclient.cfg",
                  "[Cli]\ncliPort=" + std::to_string(port) + "\n" + settings + "\n[Sip]\nlocalSipPort=0\n");
        ASSERT_TRUE(daemon.start({DAEMON, "-c", dir.str()}, dir.file("daemon.out")));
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
