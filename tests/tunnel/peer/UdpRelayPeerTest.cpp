// Relayed and tunnelled UDP sockets of one call through the test media engine in pair mode: real
// registrations over the engine's control tunnel reserve and join the legs, and RTP, RTCP and
// STUN travel from each socket to the other through the relay.

#include "net/peer/PeerUtil.h"
#include "support/LoopbackSocket.h"
#include "support/ReactorLoop.h"
#include "tunnel/ControlTunnel.h"
#include "tunnel/Registration.h"
#include "tunnel/RelayedUdpSocket.h"
#include "tunnel/TunnelEngine.h"
#include "tunnel/TunneledControlUdpSocket.h"
#include "tunnel/TunneledUdpSocket.h"
#include "tunnel/UdpSocketFakes.h"
#include "tunnel/base/TunnelConfig.h"
#include "tunnel/base/peer/ServerAccount.h"
#include "tunnel/base/peer/TunnelServerProcess.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::runFor;
using testsupport::runUntil;
using tunnelpeer::TunnelServerProcess;
using udpsocktest::DatagramRecorder;
using udpsocktest::RelayListener;
using udpsocktest::rtpPacket;
using udpsocktest::stunMessage;

const double RELAY_SETTLE_SECONDS = 15.0;
const char* const CALL_ID = "call-77";

// One end of the call: its socket, what it hears and what its listeners get.
struct End {
    RelayListener relay;
    DatagramRecorder rtp;
    DatagramRecorder rtcp;
    TunneledUdpSocket* socket = nullptr;

    bool has(const DatagramRecorder& recorder, const std::string& bytes, std::string* from = nullptr) const
    {
        for (const udpsocktest::Datagram& d : recorder.got) {
            if (d.bytes == bytes) {
                if (from != nullptr)
                    *from = d.from;
                return true;
            }
        }
        return false;
    }
};

class UdpRelayPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        netpeer::ignoreSigpipe();
        TunnelConfig::cleanup();
        EXPECT_TRUE(engine.config.setUserId(tunnelpeer::USER));
        EXPECT_TRUE(engine.config.setUserPassword(tunnelpeer::PASSWORD));
        TunnelServerProcess::Options o = TunnelServerProcess::controlOptions(engine.config.getServiceRealm());
        server = std::make_unique<TunnelServerProcess>(o);
        ASSERT_EQ(server->error(), "");
        ASSERT_TRUE(server->setMediaMode("pair"));
        EXPECT_TRUE(engine.config.setProxyServerAddresses("127.0.0.1"));
        EXPECT_TRUE(engine.config.setProxyServerPorts(std::to_string(server->tcpPort()) + ":false"));
        TunnelConfig::ifc()->readConfig();
        control = engine.tunnels->getControlTunnel(&tunnelListener);
        ASSERT_NE(control, nullptr);
        ASSERT_TRUE(runUntil(
            reactor, [this] { return !tunnelListener.reports.empty(); }, RELAY_SETTLE_SECONDS))
            << server->log();
        ASSERT_EQ(tunnelListener.reports, std::vector<std::string>{"up"}) << server->log();
        registration = control->createRegistration(tunnelpeer::USER);
        ASSERT_NE(registration, nullptr);
    }

    void TearDown() override
    {
        for (End* end : {&a, &b}) {
            if (end->socket != nullptr)
                end->socket->destroy();
        }
        // The releases are answered by the server; the sockets free themselves then.
        runUntil(
            reactor, [this] { return server->releasedLegs().size() >= reservedCount; }, RELAY_SETTLE_SECONDS);
        runFor(reactor, 0.1);
        if (registration != nullptr)
            registration->close();
        engine.tunnels->removeTunnelListener(&tunnelListener);
        runFor(reactor, 0.05);
        engine.tunnels.reset();
        TunnelConfig::cleanup();
    }

    // Opens the socket and waits until the relay is established.
    void establish(End& end, TunneledUdpSocket* socket)
    {
        end.socket = socket;
        ASSERT_TRUE(socket->open(false));
        ++reservedCount;
        ASSERT_TRUE(runUntil(
            reactor, [&end] { return !end.relay.heard.empty(); }, RELAY_SETTLE_SECONDS))
            << server->log();
        ASSERT_EQ(end.relay.heard, std::vector<std::string>{"established"}) << server->log();
        ASSERT_NE(socket->getPairedControlSocket(), nullptr);
        socket->getPairedControlSocket()->setListener(&end.rtcp);
    }

    RelayedUdpSocket* relayed(End& end)
    {
        auto* socket = new RelayedUdpSocket(&end.relay, registration, "bob", tunnelpeer::USER, "audio", CALL_ID,
                                            &end.rtp, 0, 0, 4000);
        socket->setLocalAddr(InetAddr(0, "127.0.0.1"));
        return socket;
    }

    TunneledUdpSocket* tunneled(End& end)
    {
        return new TunneledUdpSocket(&end.relay, registration, "bob", tunnelpeer::USER, "audio", CALL_ID, &end.rtp,
                                     4000);
    }

    // The leg of the n-th reservation (from 0) learned both relayed sources from the pinhole probes.
    bool bound(size_t n)
    {
        const std::vector<TunnelServerProcess::Leg> legs = server->reservedLegs();
        return legs.size() > n && server->waitForUdpBound(legs[n].legId, false, 5000) &&
               server->waitForUdpBound(legs[n].legId, true, 5000);
    }

    // RTP and RTCP one way, and a STUN check addressed to any peer, which arrives with the
    // sender's address as the relay knows it.
    void carries(End& from, End& to, const std::string& tag)
    {
        const std::string rtp = rtpPacket(172).replace(4, tag.size(), tag);
        const std::string rtcp = rtpPacket(60).replace(4, tag.size(), tag);
        const std::string stun = stunMessage(60).replace(24, tag.size(), tag);
        ASSERT_TRUE(from.socket->send(rtp.data(), static_cast<int>(rtp.size())));
        ASSERT_TRUE(from.socket->getPairedControlSocket()->send(rtcp.data(), static_cast<int>(rtcp.size())));
        ASSERT_TRUE(from.socket->sendTo(stun.data(), static_cast<int>(stun.size()), InetAddr(3478, "192.0.2.7")));
        std::string stunFrom;
        ASSERT_TRUE(runUntil(
            reactor, [&] { return to.has(to.rtp, rtp) && to.has(to.rtcp, rtcp) && to.has(to.rtp, stun, &stunFrom); },
            RELAY_SETTLE_SECONDS))
            << server->log();
        std::string rtpFrom;
        to.has(to.rtp, rtp, &rtpFrom);
        EXPECT_EQ(rtpFrom, "0.0.0.0:0");
        EXPECT_NE(stunFrom, "0.0.0.0:0");
        EXPECT_NE(stunFrom, "192.0.2.7:3478");
        lastStunFrom = stunFrom;
    }

    Reactor reactor;
    tunneltest::TunnelEngine engine;
    std::unique_ptr<TunnelServerProcess> server;
    tunneltest::RecordingTunnelListener tunnelListener;
    ControlTunnel* control = nullptr;
    Registration* registration = nullptr;
    size_t reservedCount = 0;
    End a;
    End b;
    std::string lastStunFrom;
};

TEST_F(UdpRelayPeerTest, TwoRelayedSocketsTalkThroughTheRelay)
{
    establish(a, relayed(a));
    ASSERT_TRUE(bound(0)) << server->log();
    establish(b, relayed(b));
    ASSERT_TRUE(bound(1)) << server->log();
    InetAddr relayAddress;
    ASSERT_TRUE(a.socket->hasUdpRelayAddress(relayAddress));
    EXPECT_EQ(relayAddress.get_host_addr_port(), "127.0.0.1:" + std::to_string(server->udpPort()));

    carries(a, b, "a->b");
    EXPECT_EQ(lastStunFrom, a.socket->getLocalAddr().get_host_addr_port());
    carries(b, a, "b->a");
    EXPECT_EQ(lastStunFrom, b.socket->getLocalAddr().get_host_addr_port());
}

// The relayed ports are open to anyone who finds them: only the relay is heard.
TEST_F(UdpRelayPeerTest, ARelayedSocketHearsOnlyTheRelay)
{
    establish(a, relayed(a));
    ASSERT_TRUE(bound(0)) << server->log();
    establish(b, relayed(b));
    ASSERT_TRUE(bound(1)) << server->log();
    int port = 0;
    const int stranger = testsupport::bindLoopback(SOCK_DGRAM, port);
    ASSERT_GE(stranger, 0);
    const std::string forged = rtpPacket(172).replace(4, 8, "stranger");
    const InetAddr target = b.socket->getLocalAddr();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(target.hport());
    auto* relayedB = static_cast<RelayedUdpSocket*>(b.socket);
    ASSERT_EQ(::sendto(stranger, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(forged.size()));
    ASSERT_TRUE(runUntil(reactor, [&] { return relayedB->strangerDatagrams() == 1; }, RELAY_SETTLE_SECONDS));
    ::close(stranger);
    carries(a, b, "after"); // the relay itself is still heard
    EXPECT_FALSE(b.has(b.rtp, forged));
}

TEST_F(UdpRelayPeerTest, TwoTunneledSocketsTalkThroughTheRelay)
{
    TunneledUdpSocket* first = tunneled(a);
    first->setTunnelParam(64, false);
    establish(a, first);
    establish(b, tunneled(b));
    const std::vector<TunnelServerProcess::Leg> legs = server->reservedLegs();
    ASSERT_EQ(legs.size(), 2u);
    for (const TunnelServerProcess::Leg& leg : legs) {
        EXPECT_EQ(leg.kind, "datagram");
        ASSERT_TRUE(server->waitForMediaJoin(leg.legId, 0)) << server->log();
    }
    InetAddr none;
    EXPECT_FALSE(a.socket->hasUdpRelayAddress(none));

    // The relay names the sender of a STUN message by its media connection's address.
    carries(a, b, "a->b");
    EXPECT_EQ(lastStunFrom.rfind("127.0.0.1:", 0), 0u) << lastStunFrom;
    carries(b, a, "b->a");
    EXPECT_EQ(lastStunFrom.rfind("127.0.0.1:", 0), 0u) << lastStunFrom;
}

// The owner ends its socket inside the delivery of a datagram, which the media tunnel is still
// making: the tunnel goes back to the manager there, and the socket once the release is answered.
TEST_F(UdpRelayPeerTest, TunneledSocketEndedInsideItsOwnInput)
{
    establish(a, tunneled(a));
    establish(b, tunneled(b));
    for (const TunnelServerProcess::Leg& leg : server->reservedLegs())
        ASSERT_TRUE(server->waitForMediaJoin(leg.legId, 0)) << server->log();
    b.rtp.then = [this] {
        b.rtp.then = nullptr;
        b.socket->destroy();
        b.socket = nullptr;
    };
    const std::string rtp = rtpPacket(172);
    ASSERT_TRUE(a.socket->send(rtp.data(), static_cast<int>(rtp.size())));
    ASSERT_TRUE(runUntil(
        reactor, [this] { return server->releasedLegs().size() == 1; }, RELAY_SETTLE_SECONDS))
        << server->log();
    EXPECT_EQ(b.rtp.got.size(), 1u);
}

} // namespace
