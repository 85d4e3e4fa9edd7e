// One application-sharing stream over a fake registration and fake stream tunnels, with a real
// loopback TCP end as the softphone: when the relay starts, the bytes both ways, back-pressure,
// the end of the softphone's stream, and every failure closing it with its reason and its leg
// released.

#include "media/AppsharingConnection.h"
#include "media/AppsharingFakes.h"
#include "net/TcpAcceptListener.h"
#include "net/TcpAcceptor.h"
#include "net/TcpConnection.h"
#include "sdk/core/ConnectError.h"
#include "stun/StunDetectorHarness.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using appsharetest::LocalEnd;

// Drives one connection through reservation, join, relay and close, with the test playing its
// peers. A test opens the connection through accepted() or peerRequested(), which sends the
// reservation, then answers the requests through the fake registration and reports tunnel events
// through the fake tunnels. The relay needs a connected softphone, a joined leg and a tunnel that
// is up, and the tests vary which of these comes last. Socket traffic moves when the reactor runs,
// so the tests wait through runUntil or runFor, while answers and tunnel reports are direct calls
// that take effect at once.
const std::string APP_RESERVE = "reserveLeg bob GUAR_INT_TCP false false call-1 app-1";
// The 5 here and in the release is the leg id that reserveOk() hands out by default, so a test
// that answers with another id cannot be compared with these two strings.
const std::string APP_JOIN = "joinLeg bob alice app-1 5 call-1";
const std::string APP_RELEASE = "releaseLeg call-1 5";

// Hands over the one connection it accepts.
struct OneAppsharingAccept : TcpAcceptListener {
    void onAccept(TcpConnection* connection) override { accepted = connection; }
    TcpConnection* accepted = nullptr;
};

// Public: the failure rows act on it.
class AppsharingConnectionTest : public ::testing::Test {
public:
    // Also called by tests that loop over cases, at the start of each round, so it has to work
    // while no connection exists yet. The short run lets the reactor finish what the destroyed
    // connection left behind.
    void TearDown() override
    {
        connection.reset();
        testsupport::runFor(reactor, 0.01);
    }

    // An accepted connection from a softphone end that is connected already.
    void accepted()
    {
        OneAppsharingAccept listener;
        TcpAcceptor acceptor(&listener, "test", &reactor);
        // Port 0 lets the system choose a free port, which is read back for the softphone;
        // 0x7f000001 is 127.0.0.1.
        ASSERT_TRUE(acceptor.open(InetAddr(0, 0x7f000001u), -1, false));
        // This blocking connect returns before anything is accepted, because the kernel completes
        // the handshake for a listening socket. The accept itself needs the reactor to run, which
        // the next wait does.
        ASSERT_TRUE(softphone.connect(acceptor.get_localaddr().hport()));
        ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return listener.accepted != nullptr; }));
        connection = std::make_unique<AppsharingConnection>(context(), "app-1", listener.accepted);
        connection->open();
    }
    // The other direction: the connection gets an address and connects to it itself, so a test
    // must have an endpoint listening on the port, unless it wants the connect to fail.
    void peerRequested(int port)
    {
        connection = std::make_unique<AppsharingConnection>(context(), "app-1",
                                                            InetAddr(static_cast<unsigned short>(port), 0x7f000001u));
        connection->open();
    }
    AppsharingConnection::Context context() { return {&owner, &session, &registration, tunnels, &reactor, &clock}; }

    // Reserved, joined and the tunnel up: relaying.
    void relay()
    {
        // The reservation has to be answered first: that answer creates the tunnel and sends the
        // join request. Before it there is no join handler to answer and no tunnel record to
        // report on, and looking up a missing record throws.
        ASSERT_TRUE(registration.reserveOk("app-1"));
        ASSERT_TRUE(registration.joinOk("app-1"));
        tunnels.report("app-1", [](MediaTunnelListener& l) { l.connIsUp(); });
        ASSERT_TRUE(connection->isRelaying());
    }
    // Compares with everything sent since the tunnel was made, not just the latest bytes: after
    // "one" and then "two" the expected text is "onetwo".
    bool tunnelGot(const std::string& bytes)
    {
        return testsupport::runUntil(reactor, [&] { return tunnels["app-1"].sent == bytes; });
    }
    bool softphoneGot(const std::string& bytes)
    {
        // Each read() drains the socket, and TCP may deliver the bytes in pieces, so the pieces
        // are gathered across the polls until they match.
        std::string got;
        return testsupport::runUntil(reactor, [&] {
            got += softphone.read();
            return got == bytes;
        });
    }

    // Members are destroyed in reverse order, so the connection, declared last, goes before the
    // reactor, registration, tunnels and clock that its context refers to. Keep it last.
    Reactor reactor;
    appsharetest::LegRegistration registration;
    mediatest::RecordingOwner owner;
    appsharetest::StreamTunnels tunnels;
    appsharetest::RecordingConnectionOwner session;
    stuntest::ManualStunClock clock;
    LocalEnd softphone;
    std::unique_ptr<AppsharingConnection> connection;
};

TEST_F(AppsharingConnectionTest, TheRelayStartsWithTheLaterOfJoinAndTunnelUpAndReadsNothingBefore)
{
    const std::vector<std::string> orders[] = {{"join", "up"}, {"up", "join"}};
    for (const std::vector<std::string>& order : orders) {
        SCOPED_TRACE(order[0] + " first");
        TearDown();
        session.heard.clear();
        registration.requests.clear();
        accepted();
        // Sent before any answer, these bytes wait in the socket. They must turn up in the tunnel
        // once the relay starts, which shows that nothing was read early and nothing was lost.
        softphone.write("early");
        ASSERT_TRUE(registration.reserveOk("app-1"));
        // Host, port 4444, leg 5 and challenge 9 are the values reserveOk() answers with; the bit
        // rate of 50 is what the connection asks for itself.
        EXPECT_EQ(tunnels["app-1"].created, "app-1 127.0.0.1:4444 leg 5 challenge 9 50 kbps");
        EXPECT_EQ(registration.requests, (std::vector<std::string>{APP_RESERVE, APP_JOIN}));
        for (const std::string& event : order) {
            // Checked before each of the two events, so once with neither done and once with just
            // the first one done.
            EXPECT_FALSE(connection->isRelaying());
            testsupport::runFor(reactor, 0.05);
            EXPECT_EQ(tunnels["app-1"].sent, "") << "read before the relay started";
            if (event == "join")
                ASSERT_TRUE(registration.joinOk("app-1"));
            else
                tunnels.report("app-1", [](MediaTunnelListener& l) { l.connIsUp(); });
        }
        EXPECT_TRUE(connection->isRelaying());
        EXPECT_TRUE(connection->isJoined());
        // The tunnel is started once, whichever event came last; the count is per round because
        // each new tunnel gets a new record.
        EXPECT_EQ(tunnels["app-1"].starts, 1);
        EXPECT_EQ(session.heard, std::vector<std::string>{"opened"});
        EXPECT_TRUE(tunnelGot("early"));
        char back[] = "late";
        // Length 4 leaves out the terminating zero of the array.
        tunnels.report("app-1", [&](MediaTunnelListener& l) { l.receiveFromConn(back, 4); });
        EXPECT_TRUE(softphoneGot("late"));
    }
}

TEST_F(AppsharingConnectionTest, AJoinAnswerInAnotherStateStillJoins)
{
    accepted();
    // Called directly on the connection, since the registration has no join handler to answer
    // until a reservation has succeeded. Being joined is recorded on its own and does not start
    // the relay.
    connection->joinLegOk(); // before any reservation answer
    EXPECT_TRUE(connection->isJoined());
    EXPECT_FALSE(connection->isRelaying());
}

TEST_F(AppsharingConnectionTest, OnlyTheFirstChunkFromTheSoftphoneIsDumped)
{
    testsupport::TraceCapture capture("MEDIA-CTRL", "INFO");
    accepted();
    relay();
    softphone.write("one");
    // Waiting here keeps the two writes apart. Sent back to back, they could arrive as one chunk,
    // and a single dump would then prove nothing.
    ASSERT_TRUE(tunnelGot("one"));
    softphone.write("two");
    ASSERT_TRUE(tunnelGot("onetwo"));
    EXPECT_EQ(capture.count("From client:"), 1u);
}

TEST_F(AppsharingConnectionTest, ACongestedTunnelStopsTheReadingUntilItIsReady)
{
    accepted();
    relay();
    // Reported before the softphone writes, so that reading has already stopped when the bytes
    // arrive and they stay in the socket.
    tunnels.report("app-1", [](MediaTunnelListener& l) { l.connIsCongested(); });
    softphone.write("held");
    testsupport::runFor(reactor, 0.05);
    EXPECT_EQ(tunnels["app-1"].sent, "");
    tunnels.report("app-1", [](MediaTunnelListener& l) { l.connIsReady(); });
    EXPECT_TRUE(tunnelGot("held"));
}

TEST_F(AppsharingConnectionTest, ASoftphoneThatReadsNothingStopsTheTunnelUntilItCatchesUp)
{
    accepted();
    relay();
    std::string chunk(1 << 20, 'x');
    // Nobody reads at the softphone's end, so the socket buffers fill until the connection stops
    // the tunnel. The bound of 64 chunks of 1 MiB, 64 MiB in all, ends the loop if that stop does
    // not come.
    for (int i = 0; i < 64 && tunnels["app-1"].stops == 0; ++i)
        tunnels.report("app-1", [&](MediaTunnelListener& l) { l.receiveFromConn(chunk.data(), 1 << 20); });
    ASSERT_EQ(tunnels["app-1"].stops, 1) << "the local side took everything";
    // Starting the relay has already counted one start, so the test looks for an increase and not
    // for a fixed number.
    const int starts = tunnels["app-1"].starts;
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] {
        (void)softphone.read();
        return tunnels["app-1"].starts > starts;
    }));
}

// The tunnel ending while the softphone still lags: what it holds reaches the softphone first.
TEST_F(AppsharingConnectionTest, ATunnelThatGoesDownWhileTheSoftphoneLagsClosesOnceItCaughtUp)
{
    accepted();
    relay();
    std::string chunk(1 << 20, 'x');
    size_t offered = 0;
    // The loop's step runs before its condition is checked again, so the chunk that caused the
    // stop is counted too: a stop during the fifth chunk gives 5 MiB offered.
    for (int i = 0; i < 64 && tunnels["app-1"].stops == 0; ++i, offered += chunk.size())
        tunnels.report("app-1", [&](MediaTunnelListener& l) { l.receiveFromConn(chunk.data(), 1 << 20); });
    ASSERT_EQ(tunnels["app-1"].stops, 1) << "the local side took everything";
    tunnels.report("app-1", [](MediaTunnelListener& l) { l.connIsDown(ConnectError::TCP_LOST); });
    EXPECT_FALSE(connection->isClosed());
    // The tunnel is let go at once, although the connection stays open to deliver what it still
    // holds.
    EXPECT_TRUE(tunnels["app-1"].released);
    size_t got = 0;
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] {
        got += softphone.read().size();
        return connection->isClosed();
    }));
    EXPECT_EQ(session.heard.back(), "closed CALL_ENDED_BY_ME");
    // When the connection closes, the last bytes may still be in the socket buffers, so reading
    // goes on with the same total. An exact match shows that nothing was dropped or sent twice.
    ASSERT_TRUE(testsupport::runUntil(reactor,
                                      [&] {
                                          got += softphone.read().size();
                                          return got == offered;
                                      }))
        << got << " of " << offered;
}

// The softphone's end is the stream's end: what it sent goes into the tunnel before the tunnel
// is told to end the stream, and the leg stays until the media engine has closed in turn (it has
// read the tail then), or until the linger runs out when it does not.
TEST_F(AppsharingConnectionTest, ASoftphoneThatEndsItsStreamHoldsTheLegUntilTheMediaEngineClosesOrTheLingerEnds)
{
    for (const bool engineCloses : {true, false}) {
        SCOPED_TRACE(engineCloses ? "the media engine closes" : "the media engine stays silent");
        TearDown();
        session.heard.clear();
        registration.requests.clear();
        accepted();
        relay();
        tunnels["app-1"].stops = 0;
        // Taken after the relay began, so that the later check sees a further start, made when the
        // stream ends.
        const int starts = tunnels["app-1"].starts;
        softphone.write("the tail");
        softphone.closeConnection();
        ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return connection->isEnding(); }));
        EXPECT_EQ(tunnels["app-1"].sent, "the tail");
        EXPECT_TRUE(tunnels["app-1"].tunnel.ended);
        EXPECT_GT(tunnels["app-1"].starts, starts) << "the media engine's close would go unread";
        EXPECT_FALSE(tunnels["app-1"].released);
        EXPECT_EQ(registration.requests.back(), APP_JOIN) << "the leg went before the media engine closed";
        EXPECT_EQ(session.heard, std::vector<std::string>{"opened"});
        // What still comes from the media engine is for nobody now.
        char late[] = "late";
        tunnels.report("app-1", [&](MediaTunnelListener& l) { l.receiveFromConn(late, 4); });
        // The manual clock moves when the test moves it, so the linger is tested to the
        // millisecond: with the end at time T, the connection is still open at T + LINGER_MS - 1
        // and, if the media engine stays silent, closes at T + LINGER_MS.
        clock.advanceTo(clock.now() + AppsharingConnection::LINGER_MS - 1);
        EXPECT_FALSE(connection->isClosed());
        if (engineCloses)
            tunnels.report("app-1", [](MediaTunnelListener& l) { l.connIsDown(ConnectError::TCP_LOST); });
        else
            clock.advanceTo(clock.now() + 1);
        EXPECT_TRUE(connection->isClosed());
        EXPECT_TRUE(tunnels["app-1"].released);
        EXPECT_EQ(registration.requests.back(), APP_RELEASE);
        // Both ways out give the same reason, that of the softphone's end, and not the
        // CALL_ENDED_BY_ME which a tunnel going down gives during a normal relay.
        EXPECT_EQ(session.heard, (std::vector<std::string>{"opened", "closed CLIENT_CONNECTION_LOST"}));
        // When the media engine closes first, the linger timer has not run out and must be
        // cancelled. The clock is shared by both rounds, so a timer left over would show up in the
        // next one too.
        EXPECT_EQ(clock.armed(), 0u);
    }
}

// The session's close of a stream that waits for the media engine ends the wait at once.
TEST_F(AppsharingConnectionTest, ACloseWhileTheStreamEndsReleasesAtOnce)
{
    accepted();
    relay();
    softphone.closeConnection();
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return connection->isEnding(); }));
    // The reason given here wins over the CLIENT_CONNECTION_LOST that the wait would have ended
    // with.
    connection->closeAll(CallEndReason::NORMAL);
    EXPECT_TRUE(tunnels["app-1"].released);
    EXPECT_EQ(registration.requests.back(), APP_RELEASE);
    EXPECT_EQ(session.heard.back(), "closed NORMAL");
    EXPECT_EQ(clock.armed(), 0u);
}

// Every failure ends the connection with its reason; what it holds goes, and a reserved leg is
// released.
TEST_F(AppsharingConnectionTest, EachFailureClosesWithItsReasonAndReleasesTheLeg)
{
    struct Row {
        const char* what;
        // Takes the fixture as a parameter because the rows capture nothing. It brings the newly
        // accepted connection to the point of failure and then causes it.
        std::function<void(AppsharingConnectionTest&)> fail;
        const char* reason;
        bool released;
    };
    const Row rows[] = {
        {"reservation refused", [](AppsharingConnectionTest& t) { ASSERT_TRUE(t.registration.reserveFailed("app-1")); },
         "RESERVE_MEDIA_FAILED", false},
        {"no media tunnel",
         [](AppsharingConnectionTest& t) {
             // The provider now answers null for the tunnel, but the leg was reserved by then, so
             // it has to be given back.
             t.tunnels.refuse = true;
             ASSERT_TRUE(t.registration.reserveOk("app-1"));
         },
         "RESERVE_MEDIA_FAILED", true},
        // The tunnel manager cannot tell such a leg's tunnel apart: none is made.
        {"negative leg id",
         [](AppsharingConnectionTest& t) {
             ASSERT_TRUE(t.registration.reserveOk("app-1", -3));
             EXPECT_TRUE(t.tunnels.records.empty());
         },
         "RESERVE_MEDIA_FAILED", false},
        {"leg id 0",
         [](AppsharingConnectionTest& t) {
             ASSERT_TRUE(t.registration.reserveOk("app-1", 0));
             EXPECT_TRUE(t.tunnels.records.empty());
         },
         "RESERVE_MEDIA_FAILED", false},
        {"join refused",
         [](AppsharingConnectionTest& t) {
             ASSERT_TRUE(t.registration.reserveOk("app-1"));
             ASSERT_TRUE(t.registration.joinFailed("app-1"));
         },
         "JOIN_MEDIA_FAILED", true},
        {"tunnel down",
         [](AppsharingConnectionTest& t) {
             t.relay();
             t.tunnels.report("app-1", [](MediaTunnelListener& l) { l.connIsDown(ConnectError::TCP_LOST); });
         },
         "CALL_ENDED_BY_ME", true},
        // Closed once the media engine has closed the stream's end in turn.
        {"softphone gone",
         [](AppsharingConnectionTest& t) {
             t.relay();
             t.softphone.closeConnection();
             // Wait for the ending state before reporting the tunnel down. Reported earlier, it
             // would be the "tunnel down" case with its other reason.
             ASSERT_TRUE(testsupport::runUntil(t.reactor, [&] { return t.connection->isEnding(); }));
             t.tunnels.report("app-1", [](MediaTunnelListener& l) { l.connIsDown(ConnectError::TCP_LOST); });
         },
         "CLIENT_CONNECTION_LOST", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The old connection goes before the records are cleared, because a fake tunnel refers to
        // its record and writes to it when released.
        TearDown();
        tunnels.refuse = false;
        tunnels.records.clear();
        session.heard.clear();
        registration.requests.clear();
        accepted();
        row.fail(*this);
        EXPECT_TRUE(connection->isClosed());
        EXPECT_EQ(session.heard.back(), std::string("closed ") + row.reason);
        EXPECT_EQ(registration.requests.back() == APP_RELEASE, row.released);
        // The records were emptied for this row, so an entry means that this row made a tunnel,
        // and it must have been released.
        if (tunnels.records.count("app-1") != 0) {
            EXPECT_TRUE(tunnels["app-1"].released);
        }
        connection->closeAll(CallEndReason::NORMAL); // once only
        // A second report would have put "closed NORMAL" last.
        EXPECT_EQ(session.heard.back(), std::string("closed ") + row.reason);
    }
}

// The session may close the connection again inside the report of the late answer.
TEST_F(AppsharingConnectionTest, AReservationAnsweredAfterTheCloseIsReleasedAtOnce)
{
    accepted();
    connection->closeAll(CallEndReason::NORMAL);
    // No release yet: the leg's id comes with the reservation's answer, so there is nothing to
    // name in a release.
    EXPECT_EQ(registration.requests, std::vector<std::string>{APP_RESERVE});
    session.then = [this] { connection->closeAll(CallEndReason::USERS_DISCONN); };
    ASSERT_TRUE(registration.reserveOk("app-1"));
    session.then = nullptr;
    // One release in spite of the nested close, and below one "closed" with its first reason,
    // followed by "settled" once the answer has been dealt with.
    EXPECT_EQ(registration.requests, (std::vector<std::string>{APP_RESERVE, APP_RELEASE}));
    EXPECT_TRUE(tunnels.records.empty());
    EXPECT_EQ(session.heard, (std::vector<std::string>{"closed NORMAL", "settled"}));
}

// The call may be gone by the time the late answer comes; the leg still goes back under its id.
TEST_F(AppsharingConnectionTest, ALateReservationIsReleasedWithoutTheCall)
{
    LocalEnd endpoint;
    auto call = std::make_unique<mediatest::RecordingOwner>();
    AppsharingConnection::Context forgotten = context();
    // This copy of the context gets an owner of its own, which the test can destroy while the
    // connection lives on. The release expected below still carries call-1, so the connection must
    // not need the owner for it.
    forgotten.owner = call.get();
    connection = std::make_unique<AppsharingConnection>(
        forgotten, "app-1", InetAddr(static_cast<unsigned short>(endpoint.listen()), 0x7f000001u));
    connection->open();
    connection->closeAll(CallEndReason::NORMAL);
    call.reset();
    ASSERT_TRUE(registration.reserveOk("app-1"));
    EXPECT_EQ(registration.requests, (std::vector<std::string>{APP_RESERVE, APP_RELEASE}));
}

// Join answers that come after the close change nothing and report nothing.
TEST_F(AppsharingConnectionTest, JoinAnswersAfterTheCloseAreIgnored)
{
    const std::function<bool(AppsharingConnectionTest&)> answers[] = {
        [](AppsharingConnectionTest& t) { return t.registration.joinOk("app-1"); },
        [](AppsharingConnectionTest& t) { return t.registration.joinFailed("app-1"); },
    };
    for (const auto& answer : answers) {
        TearDown();
        session.heard.clear();
        accepted();
        ASSERT_TRUE(registration.reserveOk("app-1"));
        // The tunnel is up and just the join is outstanding, so a joinOk that was not ignored
        // would start the relay.
        tunnels.report("app-1", [](MediaTunnelListener& l) { l.connIsUp(); });
        connection->closeAll(CallEndReason::NORMAL);
        // True means that the handler still lived and got the answer, so the checks below test a
        // connection that ignores it and not an answer that went nowhere.
        ASSERT_TRUE(answer(*this));
        EXPECT_FALSE(connection->isRelaying());
        EXPECT_FALSE(connection->isJoined());
        EXPECT_EQ(session.heard, std::vector<std::string>{"closed NORMAL"});
        EXPECT_EQ(tunnels["app-1"].starts, 0);
    }
}

TEST_F(AppsharingConnectionTest, APeerRequestedStreamConnectsAndRelaysOnceJoined)
{
    LocalEnd endpoint;
    peerRequested(endpoint.listen());
    EXPECT_EQ(registration.requests, std::vector<std::string>{APP_RESERVE});
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return endpoint.accept(); }));
    ASSERT_TRUE(registration.reserveOk("app-1"));
    tunnels.report("app-1", [](MediaTunnelListener& l) { l.connIsUp(); });
    // Gives the connect time to complete, which leaves the missing join as the one thing holding
    // the relay back.
    testsupport::runFor(reactor, 0.05);
    EXPECT_FALSE(connection->isRelaying());
    ASSERT_TRUE(registration.joinOk("app-1"));
    EXPECT_TRUE(connection->isRelaying());
    endpoint.write("from the endpoint");
    EXPECT_TRUE(tunnelGot("from the endpoint"));
}

TEST_F(AppsharingConnectionTest, APeerRequestedStreamWhoseConnectCompletesLastStartsThere)
{
    LocalEnd endpoint;
    const int port = endpoint.listen();
    // Reserved, joined and up before the connect is even looked at by the reactor.
    peerRequested(port);
    // The reactor does not run during these three steps, so the connection cannot have noticed its
    // connect completing, even if the kernel has finished it.
    ASSERT_TRUE(registration.reserveOk("app-1"));
    ASSERT_TRUE(registration.joinOk("app-1"));
    tunnels.report("app-1", [](MediaTunnelListener& l) { l.connIsUp(); });
    EXPECT_FALSE(connection->isRelaying());
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return connection->isRelaying(); }));
    EXPECT_EQ(session.heard, std::vector<std::string>{"opened"});
}

TEST_F(AppsharingConnectionTest, AConnectThatFailsClosesWithoutLeavingALeg)
{
    int port = 0;
    {
        LocalEnd gone;
        // The listener is closed at the end of this block, which leaves a port that nobody listens
        // on, so the connect is refused.
        port = gone.listen();
    }
    peerRequested(port);
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return connection->isClosed(); }));
    EXPECT_EQ(session.heard, std::vector<std::string>{"closed CLIENT_CONNECT_FAILED"});
    // Closed but not finished: the connection has to be kept until the answer arrives, or a leg
    // reserved by then would have nobody to release it.
    EXPECT_TRUE(connection->awaitsReservation());
    // The reservation went out before the refusal came back: its answer gives the leg back.
    ASSERT_TRUE(registration.reserveOk("app-1"));
    EXPECT_EQ(registration.requests, (std::vector<std::string>{APP_RESERVE, APP_RELEASE}));
    EXPECT_EQ(session.heard.back(), "settled");
    EXPECT_FALSE(connection->awaitsReservation());
}

} // namespace
