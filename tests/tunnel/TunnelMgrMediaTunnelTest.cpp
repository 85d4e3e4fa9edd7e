// The tunnel manager's table of media tunnels, with real tunnels whose connections reach a
// loopback media engine: filing by leg id, releasing (also inside the tunnel's own reports),
// stopping, and the server's request for one more connection.

#include "tunnel/TunnelMgr.h"

#include "support/ReactorLoop.h"
#include "tunnel/LoopbackMediaEngine.h"
#include "tunnel/MediaTunnelImpl.h"
#include "tunnel/MediaTunnelRecorder.h"
#include "tunnel/TunnelEngine.h"
#include "tunnel/TunnelMsgReceiver.h"
#include "tunnel/base/ControlRecord.h"
#include "tunnel/base/TunnelConfig.h"
#include "tunnel/base/TunnelParam.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testsupport::runUntil;
using tunneltest::LoopbackMediaEngine;
using tunneltest::MediaTunnelRecorder;

// Drives the manager's media tunnel table with tunnels that really connect over loopback. The
// members are destroyed in reverse order of declaration, so the media engine and the tunnel engine
// go while the reactor still exists.
class TunnelMgrMediaTunnelTest : public ::testing::Test {
protected:
    TunnelMgrMediaTunnelTest() { tunneltest::storeControlRecord(media.port()); }
    // The destructor body runs before any member is destroyed, so work a test left queued on the
    // reactor still finds the engine and the media port in place.
    ~TunnelMgrMediaTunnelTest() override { testsupport::runFor(reactor, 0.02); }

    TunnelMgr& manager() { return *engine.tunnels; }

    // The leg id is the key under which the manager files the tunnel, so two calls with the same
    // id compete for one entry. Without a listener the test has to watch the tunnel's state
    // instead of its reports.
    MediaTunnel* create(int legId, MediaTunnelListener* listener = nullptr, bool congestionControl = false)
    {
        return manager().createMediaTunnel("leg" + std::to_string(legId), listener, "127.0.0.1", media.port(), legId, 1,
                                           0, false, congestionControl);
    }

    // Reads the object behind the pointer, so it may be called on a closed tunnel but not after
    // releaseMediaTunnel() has taken it.
    static ApplicState::Value stateOf(MediaTunnel* tunnel) { return static_cast<MediaTunnelImpl*>(tunnel)->state(); }

    // The loopback media engine shares this thread, so it gets its turn inside the condition,
    // ahead of done().
    bool waitFor(const std::function<bool()>& done, double seconds = 5.0)
    {
        return runUntil(
            reactor, [&] { return media.pump() || done(); }, seconds);
    }

    Reactor reactor;
    tunneltest::TunnelEngine engine;
    LoopbackMediaEngine media;
};

TEST_F(TunnelMgrMediaTunnelTest, ARefiledLegClosesTheEarlierTunnelWhoseReleaseLeavesItsSuccessorFiled)
{
    MediaTunnel* first = create(7);
    // Filing under a taken leg id closes the earlier tunnel but does not delete it: first stays
    // readable until its owner releases it.
    MediaTunnel* second = create(7);
    EXPECT_EQ(stateOf(first), ApplicState::CLOSED);
    EXPECT_NE(stateOf(second), ApplicState::CLOSED);
    EXPECT_EQ(manager().getMediaTunnel(7), second);

    // The release has to compare the filed tunnel with the one it is given. Erasing by leg id
    // alone would unfile second here.
    manager().releaseMediaTunnel(first);
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(manager().getMediaTunnel(7), second) << "the successor stays filed";

    manager().releaseMediaTunnel(second);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(manager().getMediaTunnel(7), nullptr);
}

TEST_F(TunnelMgrMediaTunnelTest, ATunnelWithANegativeLegIdIsLeftAloneByRelease)
{
    MediaTunnel* tunnel = create(-1);
    // A copy is needed because a release that goes through sets the caller's pointer to null.
    MediaTunnel* kept = tunnel;
    manager().releaseMediaTunnel(tunnel);
    EXPECT_EQ(tunnel, kept);
    EXPECT_EQ(manager().getMediaTunnel(-1), kept);
    EXPECT_NE(stateOf(kept), ApplicState::CLOSED);
    // The release did nothing, so the test unfiles and deletes the tunnel itself, in this order,
    // so that the table never holds a dangling pointer.
    manager().removeMediaTunnel(-1);
    EXPECT_EQ(manager().getMediaTunnel(-1), nullptr);
    delete kept;
}

TEST_F(TunnelMgrMediaTunnelTest, RemovingUnfilesWithoutClosingAndAReleaseThenStillDeletes)
{
    MediaTunnel* tunnel = create(9);
    manager().removeMediaTunnel(9);
    // Removing an id that is no longer filed is harmless.
    manager().removeMediaTunnel(9);
    EXPECT_EQ(manager().getMediaTunnel(9), nullptr);
    EXPECT_NE(stateOf(tunnel), ApplicState::CLOSED);
    // Leg 9 is free again although the first tunnel is still open, so two live tunnels now share
    // the id and one of them is filed.
    MediaTunnel* other = create(9);
    manager().releaseMediaTunnel(tunnel);
    EXPECT_EQ(manager().getMediaTunnel(9), other);
    manager().releaseMediaTunnel(other);
}

TEST_F(TunnelMgrMediaTunnelTest, StopClosesFiledTunnelsWhichTheirOwnersReleaseLater)
{
    MediaTunnel* a = create(3);
    MediaTunnel* b = create(1);
    // Both connections must have been accepted first, so that stop() has established connections
    // to close.
    ASSERT_TRUE(waitFor([this] { return media.connections.size() == 2; }));
    manager().stop();
    // stop() closes the tunnels and empties the table but leaves ownership with the callers.
    // Reading the state here relies on that.
    EXPECT_EQ(stateOf(a), ApplicState::CLOSED);
    EXPECT_EQ(stateOf(b), ApplicState::CLOSED);
    EXPECT_EQ(manager().getMediaTunnel(3), nullptr);
    EXPECT_EQ(manager().getMediaTunnel(1), nullptr);
    manager().releaseMediaTunnel(a);
    manager().releaseMediaTunnel(b);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
}

// The user lets go of the tunnel inside the report the tunnel is making: the tunnel and its
// connection are still on the stack and must outlive the call.
TEST_F(TunnelMgrMediaTunnelTest, ReleasingInsideTheTunnelsOwnReportIsSafe)
{
    // The failing round comes last because the media engine stops listening for good, and the
    // successful round needs it to accept.
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "inside connIsDown" : "inside connIsUp");
        if (failing)
            media.stopListening();
        MediaTunnelRecorder user;
        MediaTunnel* tunnel = nullptr;
        // The lambda holds tunnel by reference and reads it when the report arrives, which must be
        // after create() has returned. The release sets it to null, and that is what the wait
        // below looks for.
        user.onReport = [&](const std::string&) { manager().releaseMediaTunnel(tunnel); };
        tunnel = create(5, &user, true);
        ASSERT_TRUE(waitFor([&] { return tunnel == nullptr; }));
        EXPECT_EQ(user.reports, std::vector<std::string>{failing ? "down" : "up"});
        EXPECT_EQ(manager().getMediaTunnel(5), nullptr);
        // Leaves time for a delayed deletion or a stray second report while user is still in
        // scope.
        testsupport::runFor(reactor, 0.05);
        EXPECT_EQ(user.reports.size(), 1u) << "nothing reaches the user after its release";
    }
}

TEST_F(TunnelMgrMediaTunnelTest, TheServersMultiMeasurementMessageOpensOneMoreConnectionOfThatLeg)
{
    MediaTunnel* tunnel = create(12, nullptr, true);
    auto* impl = static_cast<MediaTunnelImpl*>(tunnel);
    TunnelMsgReceiver receiver(nullptr);
    // The numbers are running totals on one tunnel, so the order of the rows matters: it starts
    // with 1 connection, leg 12 raises it to 2, "12abc" to 3, and the last request changes
    // nothing.
    const std::pair<std::string, int> cases[] = {
        {"99", 1},    // another leg: nothing
        {"", 1},      // no leg id reads 0
        {"12", 2},    //
        {"12abc", 3}, // leading digits count
        {"12", 3},    // three is the default count
    };
    for (const auto& [legId, connections] : cases) {
        SCOPED_TRACE(legId);
        // The receiver is not told which tunnel is meant; the third field alone selects it.
        receiver.receive({"alice", "multiMeasurement", legId, ""});
        EXPECT_EQ(impl->connectionCount(), connections);
    }
    manager().releaseMediaTunnel(tunnel);
}

} // namespace
