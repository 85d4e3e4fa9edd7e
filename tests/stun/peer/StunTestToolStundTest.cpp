// The blocking STUN client against a real classic server on loopback (127.0.0.1, second address
// 127.0.0.2).

#include "stun/StunBlockingClient.h"
#include "stun/udp.h"

#include "stun/peer/StundProcess.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using namespace ourstun;

constexpr unsigned int LOOPBACK = 0x7f000001;

int localPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 ? ntohs(address.sin_port) : 0;
}

// The first of three free ports in a row whose first is even or odd as asked.
int freeTriple(bool even)
{
    for (;;) {
        const int base = (stunRandomPort() & ~1) + (even ? 0 : 1);
        bool free = true;
        for (int i = 0; i < 3 && free; ++i) {
            const int fd = openPort(static_cast<unsigned short>(base + i), 0, false);
            free = fd != INVALID_SOCKET;
            ::close(fd);
        }
        if (free) {
            return base;
        }
    }
}

class StunTestToolStundTest : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string program = stuntest::findStund();
        ASSERT_FALSE(program.empty()) << "stund is missing: install the Debian package stun-server";
        port = stuntest::freeUdpPort();
        stund = std::make_unique<stuntest::Stund>(program, port);
        ASSERT_TRUE(stund->started());
        server = StunAddress4{static_cast<std::uint16_t>(port), LOOPBACK};
        ASSERT_TRUE(stund->waitUntilAnswering());
    }

    int port = 0;
    std::unique_ptr<stuntest::Stund> stund;
    StunAddress4 server;
};

TEST_F(StunTestToolStundTest, TestOneReadsOurMappedAddress)
{
    const int local = stuntest::freeUdpPort();
    StunAddress4 source{static_cast<std::uint16_t>(local), 0};
    ASSERT_TRUE(stunTest(server, 1, false, &source));
    EXPECT_EQ(source.ip, LOOPBACK);
    EXPECT_EQ(source.port, local);
}

// On loopback nothing translates: we can bind the mapped address ourselves, so there is no NAT,
// and the server's answer from its second address (test 2) comes through, so nothing filters
// either: open. The mapping keeps our port, and test 11 - our own request sent to our mapped
// address - arrives back on the first socket: hairpin works.
TEST_F(StunTestToolStundTest, LoopbackIsOpen)
{
    bool preservePort = false;
    bool hairpin = false;
    const int local = stuntest::freeUdpPort();
    StunAddress4 source;
    EXPECT_EQ(stunNatType(server, false, &preservePort, &hairpin, local, &source), NatOpen);
    EXPECT_TRUE(preservePort);
    EXPECT_TRUE(hairpin);
    EXPECT_EQ(source.ip, LOOPBACK);
    EXPECT_EQ(source.port, local);
}

TEST_F(StunTestToolStundTest, AnOpenedSocketKnowsItsMapping)
{
    StunAddress4 mapped;
    const int fd = stunOpenSocket(server, &mapped);
    ASSERT_NE(fd, INVALID_SOCKET);
    EXPECT_EQ(mapped.ip, LOOPBACK);
    EXPECT_EQ(mapped.port, localPort(fd));
    ::close(fd);
}

TEST_F(StunTestToolStundTest, APairHasAnEvenPortAndTheNext)
{
    for (bool even : {true, false}) {
        const int base = freeTriple(even);
        StunAddress4 mapped;
        int fd1 = INVALID_SOCKET;
        int fd2 = INVALID_SOCKET;
        ASSERT_TRUE(stunOpenSocketPair(server, &mapped, &fd1, &fd2, base)) << base;
        const int first = even ? base : base + 1;
        EXPECT_EQ(mapped.ip, LOOPBACK);
        EXPECT_EQ(mapped.port, first);
        EXPECT_EQ(localPort(fd1), first);
        EXPECT_EQ(localPort(fd2), first + 1);
        ::close(fd1);
        ::close(fd2);
    }
}

} // namespace
