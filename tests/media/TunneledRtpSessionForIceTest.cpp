// The tunnel-relayed ICE sub-session over a registration the test answers for: which relay
// socket it asks for, its "tessar" candidates, a relay without its RTCP companion, and a second
// init. Its road through the test service is in the peer tests.

#include "media/TunneledRtpSessionForIce.h"
#include "media/MediaFakes.h"
#include "media/StunMediaHarness.h"
#include "sdk/core/CallEndReason.h"
#include "support/TraceCapture.h"
#include "tunnel/RelayedUdpSocket.h"
#include "tunnel/TunneledUdpSocket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mediatest::HandlerRegistration;
using mediatest::RecordingOwner;
using mediatest::SessionPtr;

class TunneledRtpSessionForIceTest : public ::testing::Test, public mediatest::StunMediaHarness {
protected:
    TunneledRtpSessionForIceTest() { settings.publicHost = "relay.example"; }

    SessionPtr<TunneledRtpSessionForIce> make()
    {
        return SessionPtr<TunneledRtpSessionForIce>(new mediatest::Watched<TunneledRtpSessionForIce>(
            deletions, &registration, "audio", &owner, "call-1", 64, true, nullptr, nullptr, settings));
    }

    // The owner's close; the socket it leaves behind ends itself once its reservation is answered.
    void closeWhileReserving(SessionPtr<TunneledRtpSessionForIce>& session)
    {
        close(session);
        ASSERT_NE(registration.reserve, nullptr);
        registration.reserve->reserveLegFailed("test ends");
        testsupport::runFor(reactor, 0.05);
    }

    HandlerRegistration registration;
    RecordingOwner owner;
};

TEST_F(TunneledRtpSessionForIceTest, RelayByUdpOnlyWhereUdpWorksAndTunnellingIsNotForced)
{
    struct Row {
        UdpNatType nat;
        bool alwaysTunnel;
        bool overUdp;
    };
    const Row rows[] = {
        {Unknown, false, false},          {UdpBlocked, false, false},       {OpenInternet, false, true},
        {SymmetricNat, false, true},      {PortRestrictedNat, false, true}, {OpenInternet, true, false},
        {PortRestrictedNat, true, false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(TunneledRtpSessionForIce::usesUdpRelay(row.nat, row.alwaysTunnel), row.overUdp)
            << udpNatTypeName(row.nat) << (row.alwaysTunnel ? " always tunnel" : "");

    for (const Row& row : {rows[2], rows[5]}) {
        settings.natType = row.nat;
        settings.alwaysTunnelMedia = row.alwaysTunnel;
        registration.requests.clear();
        SessionPtr<TunneledRtpSessionForIce> session = make();
        session->init();
        EXPECT_EQ(dynamic_cast<RelayedUdpSocket*>(session->relaySocket()) != nullptr, row.overUdp);
        ASSERT_EQ(registration.requests.size(), 1u);
        EXPECT_EQ(registration.requests[0], std::string("reserveLeg bob ") +
                                                (row.overUdp ? "UP_DOWN_UDP_UDP" : "UP_DOWN_TCP_TCP") +
                                                " true true call-1 audio");
        EXPECT_TRUE(owner.heard.empty());
        closeWhileReserving(session);
    }
}

// Both candidates exist before the relay does; a relay that comes up without its RTCP companion
// fails the session; the peer address given meanwhile stays what the session answers.
TEST_F(TunneledRtpSessionForIceTest, CandidatesFirstAndNoRelayWithoutRtcp)
{
    SessionPtr<TunneledRtpSessionForIce> session = make();
    const std::vector<AlternateMediaAddress> candidates = session->getAlternates();
    ASSERT_EQ(candidates.size(), 2u);
    for (unsigned i = 0; i < 2; ++i) {
        EXPECT_EQ(candidates[i].type, "tessar");
        EXPECT_EQ(candidates[i].component, i + 1);
        EXPECT_EQ(candidates[i].address, "relay.example");
        EXPECT_EQ(candidates[i].port, 8888 + i);
        EXPECT_EQ(candidates[i].priority, (1u << 24) + (65535u << 8) + 256u - i - 1u);
        EXPECT_EQ(candidates[i].relatedAddress, "");
    }
    EXPECT_EQ(candidates[0].foundation, candidates[1].foundation);
    EXPECT_EQ(session->getPublicMediaAddress(), "relay.example");
    EXPECT_EQ(session->getTransportMethod(), 4);

    session->setPeerAddress("127.0.0.1", 5000, 0);
    session->init();
    EXPECT_FALSE(session->isReserved());
    session->onRelayEstablished(); // still reserving: no companion yet
    EXPECT_EQ(owner.heard, std::vector<std::string>{"failed SOCKET_FAILURE"});
    EXPECT_EQ(session->getFailReason(), CallEndReason::SOCKET_FAILURE);
    EXPECT_EQ(session->getPeerAddress(), "127.0.0.1");
    EXPECT_EQ(session->getPeerMediaPort(), 5000u);
    EXPECT_FALSE(session->isReserved());
    EXPECT_FALSE(session->isActive());

    testsupport::TraceCapture trace("ALL", "DEBUG");
    session->init();
    EXPECT_TRUE(trace.contains("init cant be called more than once"));
    EXPECT_EQ(registration.requests.size(), 1u);

    // Nobody closes a failed session: it ends itself, and its relay socket gives the leg back
    // once the reservation is answered.
    EXPECT_TRUE(endsItself(session));
    ASSERT_NE(registration.reserve, nullptr);
    registration.reserve->reserveLegOk("me.host", "127.0.0.1", 443, 40000, 9, 1);
    ASSERT_NE(registration.release, nullptr);
    registration.release->releaseLegOk();
    testsupport::runFor(reactor, 0.05);
    EXPECT_EQ(owner.heard.size(), 1u);
}

// The call may be gone once it closed the session: a relay answer that comes later reaches
// nobody. Without a registration there is no relay to ask for.
TEST_F(TunneledRtpSessionForIceTest, OwnerHearsNothingAfterCloseNorWithoutRegistration)
{
    SessionPtr<TunneledRtpSessionForIce> session = make();
    session->init();
    TunneledRtpSessionForIce* closed = session.get();
    closed->close(nullptr);
    closed->onRelayFailed("late");
    closed->onRelayEstablished();
    EXPECT_TRUE(owner.heard.empty());
    (void)session.release();
    testsupport::runFor(reactor, 0.05);
    registration.reserve->reserveLegFailed("test ends");
    testsupport::runFor(reactor, 0.05);

    SessionPtr<TunneledRtpSessionForIce> orphan(new mediatest::Watched<TunneledRtpSessionForIce>(
        deletions, nullptr, "audio", &owner, "call-2", 64, false, nullptr, nullptr, settings));
    orphan->init();
    EXPECT_EQ(owner.heard, std::vector<std::string>{"failed SOCKET_FAILURE"});
    EXPECT_TRUE(endsItself(orphan));
}

} // namespace
