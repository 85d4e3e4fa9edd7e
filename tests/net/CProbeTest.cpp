#include "net/CProbe.h"

#include "net/OwnAddresses.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The texts of the log lines holding the marker, from the marker on.
std::vector<std::string> linesWith(const testsupport::TraceCapture& trace, const std::string& marker)
{
    std::vector<std::string> texts;
    for (const std::string& line : trace.lines()) {
        const size_t at = line.find(marker);
        if (at != std::string::npos) {
            texts.push_back(line.substr(at, line.find_last_not_of('\n') + 1 - at));
        }
    }
    return texts;
}

// The whole log as one text.
std::string logText(const testsupport::TraceCapture& trace)
{
    std::string all;
    for (const std::string& line : trace.lines()) {
        all += line + (line.empty() || line.back() != '\n' ? "\n" : "");
    }
    return all;
}

// A TCP listener on 127.0.0.1 with a free port.
class LoopbackListener {
public:
    LoopbackListener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
        }
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackListener() { ::close(fd_); }
    std::string port() const { return std::to_string(port_); }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

TEST(CProbeTest, AttemptsFollowProxyPacThenEachServerOnBothPorts)
{
    testsupport::TraceCapture trace("UDP,TCP,UTIL", "INFO");
    CProbe probe;
    testing::internal::CaptureStdout();
    const std::string result =
        probe.ProbeUDP("p.invalid:8080", "https://pac.invalid/proxy.pac", "  a.invalid, b.invalid  ");
    // The probe's reports go to the log: the console of whoever started the engine stays quiet.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(result, "");
    const std::vector<std::string> expected = {
        "Probing address p.invalid:8080 using UDP", "Probing address pac.invalid:443 using UDP",
        "Probing address a.invalid:80 using UDP",   "Probing address a.invalid:443 using UDP",
        "Probing address  b.invalid:80 using UDP",  "Probing address  b.invalid:443 using UDP",
    };
    EXPECT_EQ(linesWith(trace, "Probing address"), expected) << logText(trace);
}

// The proxy's name that does not resolve is named in the log with the resolver's own words.
TEST(CProbeTest, AProxyHostThatDoesNotResolveIsLoggedInWords)
{
    for (const bool udp : {true, false}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        testsupport::TraceCapture trace("ALL", "INFO");
        CProbe probe;
        testing::internal::CaptureStdout();
        const std::string url = "http://nosuch.invalid:3128";
        EXPECT_EQ(udp ? probe.ProbeUDP(url, "", "") : probe.ProbeTCP(url, "", ""), "127.0.0.1");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(trace.count("Tunnel/httpProxyAddress names a host that does not resolve: nosuch.invalid ("), 1);
        EXPECT_EQ(logText(trace).find("<unknown error>"), std::string::npos) << logText(trace);
    }
}

TEST(CProbeTest, EmptyServerListAnswersLoopback)
{
    testsupport::TraceCapture trace("UTIL", "INFO");
    CProbe probe;
    testing::internal::CaptureStdout();
    EXPECT_EQ(probe.ProbeTCP("", "", "   "), "127.0.0.1");
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(trace.contains("No Tessaron Signalling Server hostnames specified. Returning 127.0.0.1"));
}

TEST(CProbeTest, UdpAndTcpAttemptsOnLoopback)
{
    testsupport::TraceCapture trace("UDP,TCP", "INFO");
    LoopbackListener listener;
    CProbe probe;
    testing::internal::CaptureStdout();
    EXPECT_EQ(probe.GetActiveAddressUDP("127.0.0.1", listener.port()), "127.0.0.1");
    EXPECT_EQ(probe.GetActiveAddressTCP("127.0.0.1", listener.port()), "127.0.0.1");
    EXPECT_EQ(probe.GetActiveAddressTCP("localhost", listener.port()), "127.0.0.1");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(linesWith(trace, "Local active address is 127.0.0.1").size(), 3u) << logText(trace);
}

TEST(CProbeTest, IllegalPortFallsBackToEighty)
{
    testsupport::TraceCapture trace("NONE", "WARNING");
    CProbe probe;
    testing::internal::CaptureStdout();
    EXPECT_EQ(probe.GetActiveAddressUDP("127.0.0.1", "0"), "127.0.0.1");
    EXPECT_EQ(probe.GetActiveAddressUDP("127.0.0.1", "70000"), "127.0.0.1");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(trace.contains("Illegal port: 0, using default 80 ")) << logText(trace);
    EXPECT_TRUE(trace.contains("Illegal port: 70000, using default 80 ")) << logText(trace);
}

TEST(CProbeTest, UnresolvableHostsAnswerEmpty)
{
    testsupport::TraceCapture trace("NONE", "WARNING");
    CProbe probe;
    testing::internal::CaptureStdout();
    EXPECT_EQ(probe.GetActiveAddressUDP("nohost.invalid", "80"), "");
    EXPECT_EQ(probe.GetActiveAddressTCP("nohost.invalid", "80"), "");
    std::string address = "stale";
    EXPECT_NE(probe.GetIPAddress("nohost.invalid", address), 0);
    EXPECT_EQ(address, "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(trace.contains("Probing nohost.invalid:80 failed, reason: (")) << logText(trace);
    EXPECT_TRUE(trace.contains("Probing nohost.invalid failed, reason: Could not resolve ip-address"))
        << logText(trace);
}

TEST(CProbeTest, OwnAddressesAreThoseOfTheInterfaces)
{
    CProbe probe;
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(probe.GetLocalHost(), name);

    const std::vector<std::string> external = nettest::interfaceAddresses(false);
    const std::string local = probe.GetLocalAddr();
    ASSERT_FALSE(local.empty());
    if (!external.empty()) {
        EXPECT_TRUE(nettest::contains(external, local)) << local << " is no address of an up interface";
    }
    for (const std::string& address : nettest::interfaceAddresses(true)) {
        EXPECT_TRUE(probe.IsLocalAddress(address)) << address;
    }
    EXPECT_TRUE(probe.IsLocalAddress("127.0.0.1"));
    EXPECT_FALSE(probe.IsLocalAddress("198.51.100.7"));
    // The end of the route to a far address is one of them.
    const std::string route = nettest::routeSource("198.51.100.1");
    if (!route.empty()) {
        EXPECT_TRUE(probe.IsLocalAddress(route)) << route;
    }
}

} // namespace
