// The engine daemon as a user runs it, its SIP port on 127.0.0.1 beside every other local
// process: connections held open by strangers, however many and however kept alive, do not lock
// a softphone out of SIP over TCP.

#include "net/peer/PeerUtil.h"
#include "sip/peer/SipTcpClients.h"
#include "sip/peer/TwoEngineRoad.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace tcplockout {

using namespace siptcpclients;

// 4 x 64 connections from 127.0.0.2 to .5 fill the engine's 256, 64 more from 127.0.0.1 fill the
// share of the softphones' own host, all kept alive: a softphone on 127.0.0.1 still registers over
// TCP at once, in the place of a connection that carried no registration.
TEST(TcpLockoutPeer, HeldConnectionsDoNotLockASoftphoneOutOfTcp)
{
    netpeer::ignoreSigpipe();
    tunnelpeer::TunnelServerProcess service(tunnelpeer::TunnelServerProcess::controlOptions(twoengine::REALM));
    ASSERT_TRUE(twoengine::routesBetweenItsUsers(service)) << service.log();
    twoengine::EngineDaemon engine(service.tcpPort(), twoengine::MediaChoice{});
    ASSERT_TRUE(engine.started());
    // The control tunnel is up once a user registers through it.
    twoengine::Registrar registrar;
    ASSERT_EQ(registrar.registerUser("warmup", "127.0.0.1", 5999, engine.sipPort()), 200)
        << service.log() << engine.logTail();

    HeldConnections strangers;
    for (std::uint32_t host = 0x7f000002u; host <= 0x7f000005u; ++host)
        ASSERT_TRUE(strangers.open(host, 64, engine.sipPort())) << engine.logTail();
    strangers.keepAlive();
    ASSERT_TRUE(
        netpeer::waitUntil([&] { return occurrences(engine.logTail(1 << 24), "Accepted 127.0.0.") >= 256; }, 20000))
        << engine.logTail();
    ASSERT_TRUE(strangers.open(INADDR_LOOPBACK, 64, engine.sipPort())) << engine.logTail();
    strangers.keepAlive();
    ASSERT_TRUE(netpeer::waitUntil(
        [&] {
            const std::string log = engine.logTail(1 << 24);
            return occurrences(log, "Accepted 127.0.0.1:") + occurrences(log, "Refusing 127.0.0.1:") >= 64;
        },
        20000))
        << engine.logTail();
    strangers.keepAlive();

    const int phone = connectFrom(INADDR_LOOPBACK, engine.sipPort());
    ASSERT_GE(phone, 0);
    EXPECT_EQ(registerOverTcp(phone, "alice", 5000), 200) << engine.logTail(20000);
    ::close(phone);
}

} // namespace tcplockout
