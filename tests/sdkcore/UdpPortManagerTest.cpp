#include "sdk/core/UdpPortManager.h"

#include "net/UdpSocket.h"
#include "support/PortBlock.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// A UDP port held the way another program holds it: bound without address reuse.
class PortHolder {
public:
    explicit PortHolder(int port) : fd(::socket(AF_INET, SOCK_DGRAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        held = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~PortHolder() { ::close(fd); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    int port() const
    {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

    int fd;
    bool held = false;
};

// An even port that is free, with a free neighbour, as the system hands them out now.
int freeEvenPort()
{
    for (int tries = 0; tries < 200; ++tries) {
        int port = PortHolder(0).port();
        if (port % 2 == 0 && port < 65535 && PortHolder(port).held && PortHolder(port + 1).held) {
            return port;
        }
    }
    return 0;
}

// The first port of `size` consecutive ports that are all free now, below the system's range of
// ephemeral ports so that no other socket of the machine is handed one of them meanwhile, and
// below the blocks other test programs reserve, whose ports they bind later.
int freeRange(int size)
{
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> starts(10000, testsupport::portblock::REGION_START - size - 1);
    for (int tries = 0; tries < 200; ++tries) {
        int start = starts(random);
        bool allFree = true;
        for (int port = start; port < start + size && allFree; ++port) {
            allFree = PortHolder(port).held;
        }
        if (allFree) {
            return start;
        }
    }
    return 0;
}

// Counts the binds the manager tries.
class CountingPortManager : public UdpPortManager {
public:
    using UdpPortManager::UdpPortManager;
    int binds = 0;

protected:
    UdpSocket* openSocket(int port, const std::string& localAddress) override
    {
        ++binds;
        return UdpPortManager::openSocket(port, localAddress);
    }
};

class UdpPortManagerTest : public ::testing::Test {
protected:
    Reactor reactor; // the process default for the sockets
};

TEST_F(UdpPortManagerTest, PairsAreAnEvenRtpPortAndTheNextOne)
{
    ASSERT_EQ(Reactor::instance(), &reactor);
    const int start = freeRange(302);
    ASSERT_NE(start, 0);
    UdpPortManager manager(start, 300);
    for (int i = 0; i < 20; ++i) {
        UdpSocket* rtp = nullptr;
        UdpSocket* rtcp = nullptr;
        ASSERT_TRUE(manager.getConsecutiveUdpSockets(&rtp, &rtcp));
        std::unique_ptr<UdpSocket> ownedRtp(rtp), ownedRtcp(rtcp);
        int port = rtp->getLocalAddr().hport();
        EXPECT_EQ(port % 2, 0);
        EXPECT_EQ(rtcp->getLocalAddr().hport(), port + 1);
        EXPECT_GE(port, start);
        EXPECT_LE(port, start + 300); // an even end of the range gives the pair just above it
    }
}

// An engine kept to one local address listens on no other.
TEST_F(UdpPortManagerTest, APairBindsTheAddressAskedFor)
{
    const int start = freeRange(102);
    ASSERT_NE(start, 0);
    UdpPortManager manager(start, 100);
    for (const std::string address : {"127.0.0.1", ""}) {
        SCOPED_TRACE("bound to \"" + address + "\"");
        UdpSocket* rtp = nullptr;
        UdpSocket* rtcp = nullptr;
        ASSERT_TRUE(manager.getConsecutiveUdpSockets(&rtp, &rtcp, address));
        std::unique_ptr<UdpSocket> ownedRtp(rtp), ownedRtcp(rtcp);
        const std::string expected = address.empty() ? "0.0.0.0" : address;
        EXPECT_EQ(rtp->getLocalAddr().get_host_addr(), expected);
        EXPECT_EQ(rtcp->getLocalAddr().get_host_addr(), expected);
        EXPECT_EQ(rtcp->getLocalAddr().hport(), rtp->getLocalAddr().hport() + 1);
    }
}

TEST_F(UdpPortManagerTest, SingleSocketsStayInTheRange)
{
    const int start = freeRange(50);
    ASSERT_NE(start, 0);
    UdpPortManager manager(start, 50);
    for (int i = 0; i < 20; ++i) {
        UdpSocket* socket = nullptr;
        ASSERT_TRUE(manager.getUdpSocket(&socket));
        std::unique_ptr<UdpSocket> owned(socket);
        int port = socket->getLocalAddr().hport();
        EXPECT_GE(port, start);
        EXPECT_LT(port, start + 50);
    }
}

// Sockets the manager has handed out are never handed out again while they are open (two media
// streams on one port would receive each other's packets): a range of eight gives eight
// sockets on eight ports, and a ninth request finds the range full.
TEST_F(UdpPortManagerTest, EveryPortOfTheRangeIsHandedOutOnceWhileOpen)
{
    const int start = freeRange(8);
    ASSERT_NE(start, 0);
    UdpPortManager manager(start, 8);
    std::vector<std::unique_ptr<UdpSocket>> open;
    std::set<int> ports;
    for (int i = 0; i < 8; ++i) {
        UdpSocket* socket = nullptr;
        ASSERT_TRUE(manager.getUdpSocket(&socket)) << "request " << i;
        open.emplace_back(socket);
        int port = socket->getLocalAddr().hport();
        EXPECT_GE(port, start);
        EXPECT_LT(port, start + 8);
        EXPECT_TRUE(ports.insert(port).second) << "port " << port << " handed out twice";
    }
    UdpSocket* ninth = nullptr;
    EXPECT_FALSE(manager.getUdpSocket(&ninth));
    EXPECT_EQ(ninth, nullptr);
}
TEST_F(UdpPortManagerTest, ARangeOfOnePortFailsWhileThatPortIsTaken)
{
    int port = freeEvenPort();
    ASSERT_NE(port, 0);
    UdpPortManager manager(port, 1);
    {
        PortHolder taken(port);
        ASSERT_TRUE(taken.held);
        UdpSocket* refused = reinterpret_cast<UdpSocket*>(0x1);
        EXPECT_FALSE(manager.getUdpSocket(&refused));
        EXPECT_EQ(refused, reinterpret_cast<UdpSocket*>(0x1)); // not written on failure
    }
    UdpSocket* socket = nullptr;
    ASSERT_TRUE(manager.getUdpSocket(&socket));
    std::unique_ptr<UdpSocket> owned(socket);
    EXPECT_EQ(socket->getLocalAddr().hport(), port);
}

TEST_F(UdpPortManagerTest, AnOddStartGivesThePairAboveIt)
{
    int even = freeEvenPort();
    ASSERT_NE(even, 0);
    UdpPortManager manager(even - 1, 1);
    UdpSocket* rtp = nullptr;
    UdpSocket* rtcp = nullptr;
    ASSERT_TRUE(manager.getConsecutiveUdpSockets(&rtp, &rtcp));
    std::unique_ptr<UdpSocket> ownedRtp(rtp), ownedRtcp(rtcp);
    EXPECT_EQ(rtp->getLocalAddr().hport(), even);
    EXPECT_EQ(rtcp->getLocalAddr().hport(), even + 1);
}

TEST_F(UdpPortManagerTest, AnRtpPortWhoseNeighbourIsTakenIsReleased)
{
    int port = freeEvenPort();
    ASSERT_NE(port, 0);
    PortHolder neighbour(port + 1);
    ASSERT_TRUE(neighbour.held);
    UdpPortManager manager(port, 1);
    UdpSocket* rtp = nullptr;
    UdpSocket* rtcp = nullptr;
    EXPECT_FALSE(manager.getConsecutiveUdpSockets(&rtp, &rtcp));
    EXPECT_EQ(rtp, nullptr);
    EXPECT_TRUE(PortHolder(port).held); // the RTP port was released again
}

TEST_F(UdpPortManagerTest, AnEmptyRangeFailsTheRequest)
{
    UdpPortManager manager(freeRange(1), 0);
    UdpSocket* socket = nullptr;
    UdpSocket* rtcp = nullptr;
    EXPECT_FALSE(manager.getUdpSocket(&socket));
    EXPECT_FALSE(manager.getConsecutiveUdpSockets(&socket, &rtcp));
}

// The ports the manager's own sockets hold are known: the last free pair of a range costs its two
// binds, a full range fails without one, and a pair deleted is handed out again.
TEST_F(UdpPortManagerTest, AShortRangeCostsNoFailedBindsAndAFullOneFailsAtOnce)
{
    const int start = freeRange(67);
    ASSERT_NE(start, 0);
    const int even = start + start % 2;
    // 33 pairs: the even end of the range starts one too.
    CountingPortManager manager(even, 64);
    std::vector<std::unique_ptr<UdpSocket>> open;
    std::set<int> rtpPorts;
    for (int pair = 0; pair < 33; ++pair) {
        UdpSocket* rtp = nullptr;
        UdpSocket* rtcp = nullptr;
        const int before = manager.binds;
        ASSERT_TRUE(manager.getConsecutiveUdpSockets(&rtp, &rtcp)) << "pair " << pair;
        EXPECT_EQ(manager.binds - before, 2) << "pair " << pair;
        open.emplace_back(rtp);
        open.emplace_back(rtcp);
        EXPECT_TRUE(rtpPorts.insert(rtp->getLocalAddr().hport()).second);
    }
    UdpSocket* rtp = nullptr;
    UdpSocket* rtcp = nullptr;
    const int before = manager.binds;
    EXPECT_FALSE(manager.getConsecutiveUdpSockets(&rtp, &rtcp));
    EXPECT_FALSE(manager.getUdpSocket(&rtp));
    EXPECT_EQ(manager.binds, before);

    const int freed = open[10]->getLocalAddr().hport();
    open[10].reset();
    open[11].reset();
    ASSERT_TRUE(manager.getConsecutiveUdpSockets(&rtp, &rtcp));
    std::unique_ptr<UdpSocket> ownedRtp(rtp), ownedRtcp(rtcp);
    EXPECT_EQ(rtp->getLocalAddr().hport(), freed);
    EXPECT_EQ(manager.binds, before + 2);
}

// A single socket on an odd port takes that port from the pair below it too: the pair is no
// longer offered, so a request costs no failed bind on it, and once the other pair is lent as
// well the range fails at once. Given back, the port makes the pair whole again.
TEST_F(UdpPortManagerTest, ASingleOddPortTakesItsPairOutOfTheOffer)
{
    const int start = freeRange(6);
    ASSERT_NE(start, 0);
    const int even = start + start % 2;
    // Singles even and even+1; pairs at even and at even+2, the end of the range.
    CountingPortManager manager(even, 2);
    std::unique_ptr<UdpSocket> odd;
    {
        // Another program holds the even port for a moment: the single goes to the odd one.
        PortHolder other(even);
        ASSERT_TRUE(other.held);
        UdpSocket* socket = nullptr;
        ASSERT_TRUE(manager.getUdpSocket(&socket));
        odd.reset(socket);
    }
    ASSERT_EQ(odd->getLocalAddr().hport(), even + 1);

    UdpSocket* rtp = nullptr;
    UdpSocket* rtcp = nullptr;
    int before = manager.binds;
    ASSERT_TRUE(manager.getConsecutiveUdpSockets(&rtp, &rtcp));
    std::unique_ptr<UdpSocket> ownedRtp(rtp), ownedRtcp(rtcp);
    EXPECT_EQ(rtp->getLocalAddr().hport(), even + 2);
    EXPECT_EQ(manager.binds - before, 2);
    UdpSocket* more = nullptr;
    UdpSocket* moreRtcp = nullptr;
    before = manager.binds;
    EXPECT_FALSE(manager.getConsecutiveUdpSockets(&more, &moreRtcp));
    EXPECT_EQ(manager.binds, before);

    odd.reset();
    ASSERT_TRUE(manager.getConsecutiveUdpSockets(&more, &moreRtcp));
    std::unique_ptr<UdpSocket> ownedMore(more), ownedMoreRtcp(moreRtcp);
    EXPECT_EQ(more->getLocalAddr().hport(), even);
    EXPECT_EQ(manager.binds, before + 2);
}

} // namespace
