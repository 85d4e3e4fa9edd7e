// The STUN session gathering its public pair from a real classic STUN server (stund): the
// server-reflexive candidates are the mapped addresses, and the session is reserved only once
// both public addresses are known. stund drops requests that carry PRIORITY, so only the
// gathering probes go to it.

#include "media/StunMediaHarness.h"
#include "media/StunSender.h"
#include "media/StunnedRtpSession.h"
#include "stun/peer/StundProcess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class StunnedRtpSessionPeerTest : public ::testing::Test, public mediatest::StunMediaHarness {};

TEST_F(StunnedRtpSessionPeerTest, GathersBothPublicAddressesFromStund)
{
    const std::string program = stuntest::findStund();
    ASSERT_FALSE(program.empty()) << "stund is missing: install the Debian package stun-server";
    const int port = stuntest::freeUdpPort();
    stuntest::Stund server(program, port);
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(server.waitUntilAnswering());

    settings.activeStunServer = loopback(static_cast<unsigned>(port));
    settings.clock = nullptr; // the reactor's: probes are resent while the server comes up
    mediatest::RecordingOwner owner;
    mediatest::SessionPtr<StunnedRtpSession> session(
        new StunnedRtpSession("audio", &owner, "call-1", nullptr, nullptr, settings));
    bool bothKnownWhenReserved = false;
    owner.then = [&] {
        bothKnownWhenReserved = session->publicRtpSender()->isDetected() && session->publicRtcpSender()->isDetected();
    };
    session->init();
    ASSERT_TRUE(testsupport::runUntil(
        reactor, [&] { return !owner.heard.empty(); }, 10.0));
    EXPECT_EQ(owner.heard, std::vector<std::string>{"reserved audio"});
    EXPECT_TRUE(bothKnownWhenReserved);
    EXPECT_TRUE(session->isReserved());

    const std::vector<AlternateMediaAddress> candidates = session->getAlternates();
    ASSERT_EQ(candidates.size(), 4u);
    const StunSender* senders[] = {session->publicRtpSender(), session->publicRtcpSender()};
    for (unsigned i = 0; i < 2; ++i) {
        const AlternateMediaAddress& srflx = candidates[2 + i];
        const InetAddr mapped = senders[i]->publicAddress();
        EXPECT_EQ(srflx.type, "srflx");
        EXPECT_EQ(srflx.component, i + 1);
        // The server saw the loopback source of the public socket.
        EXPECT_EQ(mapped, loopback(senders[i]->getLocalPort()));
        EXPECT_EQ(srflx.address, mapped.get_host_addr());
        EXPECT_EQ(srflx.port, mapped.hport());
        EXPECT_EQ(srflx.relatedPort, senders[i]->getLocalPort());
    }
    EXPECT_EQ(session->getPublicMediaPort(), senders[0]->publicAddress().hport());
    EXPECT_EQ(session->getPublicMediaControlPort(), senders[1]->publicAddress().hport());
    close(session);
}

} // namespace
