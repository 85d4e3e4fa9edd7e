// The application-sharing session over a fake registration and fake stream tunnels, with real
// loopback TCP ends as the softphone: where it listens, how its streams are named and made,
// what it tells the call, its failures, and closes from inside every report it makes.

#include "media/AppsharingSession.h"
#include "media/AppsharingConnection.h"
#include "media/AppsharingFakes.h"
#include "sdk/core/ConnectError.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using appsharetest::LocalEnd;

InetAddr loopback(int port = 0)
{
    return InetAddr(static_cast<unsigned short>(port), 0x7f000001u);
}

// Public: the report rows act on it.
class AppsharingSessionTest : public ::testing::Test {
public:
    // Every session must end by itself once closed and its reservations answered (here as the
    // registration's time-out would).
    void TearDown() override
    {
        if (session != nullptr && !gone()) {
            session->close(CallEndReason::NORMAL);
            timeOutReservations();
            EXPECT_TRUE(testsupport::runUntil(reactor, [&] { return gone(); })) << "the session leaked";
        }
        session = nullptr;
        softphones.clear();
        testsupport::runFor(reactor, 0.01);
    }

    void create(const InetAddr& listenAt = loopback())
    {
        session = new AppsharingSession(&registration, &owner, "app", {listenAt}, tunnels, &reactor);
        alive = session->RegResListenerHandler::handle();
    }
    void start(const InetAddr& listenAt = loopback())
    {
        create(listenAt);
        session->init();
    }
    bool gone() const { return alive && *alive == nullptr; }
    // What the registration's time-out does to every reservation still unanswered.
    void timeOutReservations()
    {
        for (const auto& [name, handler] : registration.reserves)
            (void)registration.reserveFailed(name);
    }

    // A softphone stream to the session's port, accepted and filed.
    bool connectStream()
    {
        const size_t before = session->connectionNames().size();
        softphones.push_back(std::make_unique<LocalEnd>());
        return softphones.back()->connect(session->getLocalMediaPort()) &&
               testsupport::runUntil(reactor, [&] { return session->connectionNames().size() > before; });
    }
    void relay(const std::string& name)
    {
        ASSERT_TRUE(registration.reserveOk(name));
        ASSERT_TRUE(registration.joinOk(name));
        tunnels.report(name, [](MediaTunnelListener& l) { l.connIsUp(); });
    }
    void loseTunnel(const std::string& name)
    {
        tunnels.report(name, [](MediaTunnelListener& l) { l.connIsDown(ConnectError::TCP_LOST); });
    }
    size_t requestsFor(const std::string& request) const
    {
        return static_cast<size_t>(std::count(registration.requests.begin(), registration.requests.end(), request));
    }

    Reactor reactor;
    appsharetest::LegRegistration registration;
    mediatest::RecordingOwner owner;
    appsharetest::StreamTunnels tunnels;
    AppsharingSession* session = nullptr;
    ResponseHandler::Handle alive;
    std::vector<std::unique_ptr<LocalEnd>> softphones;
};

TEST_F(AppsharingSessionTest, AnswersAsAnApplicationStreamBeforeAndAfterInit)
{
    create();
    EXPECT_EQ(session->getLocalMediaPort(), AppsharingSession::DEFAULT_PORT) << "nothing listens yet, none configured";
    EXPECT_FALSE(session->isActive());
    EXPECT_EQ(session->getTransport(), "application/rtp");
    EXPECT_EQ(session->getTransportMethod(), 0);
    EXPECT_EQ(session->getMediaTransportMethod(), "Tunneled");
    EXPECT_FALSE(session->modify("v=0"));
    EXPECT_TRUE(session->getAlternates().empty());
    EXPECT_EQ(session->getFailReason(), CallEndReason::NOT_END_TO_END_MEDIA);
    EXPECT_TRUE(registration.requests.empty()) << "nothing is sent before init";
    session->init();
    EXPECT_EQ(registration.requests, std::vector<std::string>{"regResListener call-1 bob"});
    EXPECT_TRUE(session->isActive());
    EXPECT_FALSE(session->isReserved());
    EXPECT_NE(session->getLocalMediaPort(), 0u);
    EXPECT_EQ(session->getLocalMediaAddress(), "127.0.0.1");
    registration.reservationListener()->regResListenerOk();
    EXPECT_TRUE(session->isReserved());
    EXPECT_EQ(owner.heard, std::vector<std::string>{"reserved app"});
}

// Loopback for a local softphone; else an address of this host the softphone reaches, chosen as
// a relay towards it chooses: never 0.0.0.0, which a softphone reads as no media.
TEST_F(AppsharingSessionTest, TheListenerBindsAnAddressTheSoftphoneReaches)
{
    struct Row {
        const char* name;
        int configuredPort;
        bool onlyLocalSip;
        std::string localAddress;
        std::string sipArrival;
        std::string hostAddress;
        InetAddr expected;
    };
    auto at = [](const char* address, int port) { return InetAddr(static_cast<unsigned short>(port), address); };
    const Row rows[] = {
        {"a local softphone", 0, true, "", "", "192.0.2.5", loopback(0)},
        {"a local softphone, configured", 5000, true, "192.0.2.9", "192.0.2.7", "192.0.2.5", loopback(5000)},
        {"the host's own address", 5000, false, "", "", "192.0.2.5", at("192.0.2.5", 5000)},
        {"where the SIP arrived", 5000, false, "", "192.0.2.7", "192.0.2.5", at("192.0.2.7", 5000)},
        {"the configured local address", 5000, false, "192.0.2.9", "192.0.2.7", "192.0.2.5", at("192.0.2.9", 5000)},
        {"a host with loopback only", 5000, false, "", "", "0.0.0.0", loopback(5000)},
        {"nothing known", 0, false, "0.0.0.0", "", "", loopback(0)},
        {"no port", 70000, true, "", "", "", loopback(0)},
        {"a negative port", -1, true, "", "", "", loopback(0)},
    };
    for (const Row& row : rows)
        EXPECT_EQ(AppsharingSession::listenAddressFor(row.configuredPort, row.onlyLocalSip, row.localAddress,
                                                      row.sipArrival, row.hostAddress),
                  row.expected)
            << row.name;
    start(AppsharingSession::listenAddressFor(0, false, "", "", "0.0.0.0"));
    EXPECT_EQ(session->getLocalMediaAddress(), "127.0.0.1");
}

TEST_F(AppsharingSessionTest, ABusyConfiguredPortGivesWayToOneTheSystemChooses)
{
    LocalEnd busy;
    const int port = busy.listen();
    start(loopback(port));
    EXPECT_NE(session->getLocalMediaPort(), 0u);
    EXPECT_NE(session->getLocalMediaPort(), static_cast<unsigned>(port));
    EXPECT_TRUE(owner.heard.empty());
}

TEST_F(AppsharingSessionTest, AcceptedStreamsAreNumberedInOrderAndNumbersAreNotReused)
{
    start();
    ASSERT_TRUE(connectStream());
    ASSERT_TRUE(connectStream());
    EXPECT_EQ(session->connectionNames(), (std::vector<std::string>{"app-1", "app-2"}));
    EXPECT_EQ(requestsFor("reserveLeg bob GUAR_INT_TCP false false call-1 app-2"), 1u);
    ASSERT_TRUE(registration.reserveFailed("app-1"));
    ASSERT_TRUE(connectStream());
    EXPECT_EQ(session->connectionNames(), (std::vector<std::string>{"app-2", "app-3"}));
}

TEST_F(AppsharingSessionTest, ALegReservedNoticeMakesOnePeerStreamPerName)
{
    LocalEnd endpoint;
    start();
    session->setPeerAddress("127.0.0.1", static_cast<unsigned>(endpoint.listen()), 0);
    RegResListenerHandler* listener = registration.reservationListener();
    listener->legIsReserved("alice", "app-1");
    listener->legIsReserved("alice", "app-1");
    EXPECT_EQ(session->connectionNames(), std::vector<std::string>{"app-1"});
    EXPECT_EQ(requestsFor("reserveLeg bob GUAR_INT_TCP false false call-1 app-1"), 1u);
    EXPECT_TRUE(testsupport::runUntil(reactor, [&] { return endpoint.accept(); }));
    // The softphone's own stream takes the next free name.
    ASSERT_TRUE(connectStream());
    EXPECT_EQ(session->connectionNames(), (std::vector<std::string>{"app-1", "app-2"}));
}

TEST_F(AppsharingSessionTest, AClosedStreamStaysUntilItsReservationIsAnsweredAndItsLegGivenBack)
{
    int refusing = 0;
    {
        LocalEnd gone;
        refusing = gone.listen();
    }
    start();
    session->setPeerAddress("127.0.0.1", static_cast<unsigned>(refusing), 0);
    registration.reservationListener()->legIsReserved("alice", "app-9");
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return session->connectionNames().empty(); }));
    EXPECT_EQ(owner.heard, std::vector<std::string>{"disconnected app-9 CLIENT_CONNECT_FAILED"});
    testsupport::runFor(reactor, 0.05);
    EXPECT_EQ(session->closedConnectionCount(), 1u);
    ASSERT_TRUE(registration.reserveOk("app-9"));
    EXPECT_EQ(requestsFor("releaseLeg call-1 5"), 1u);
    EXPECT_TRUE(testsupport::runUntil(reactor, [&] { return session->closedConnectionCount() == 0; }));
}

TEST_F(AppsharingSessionTest, ConnectedIsToldOnceAndDisconnectedWhenTheLastStreamCloses)
{
    start();
    ASSERT_TRUE(connectStream());
    ASSERT_TRUE(connectStream());
    relay("app-1");
    relay("app-2");
    EXPECT_EQ(owner.heard, std::vector<std::string>{"connected app-1"});
    EXPECT_TRUE(session->hadMediaBothWays());
    EXPECT_EQ(session->getFailReason(), CallEndReason::NORMAL);
    loseTunnel("app-1");
    EXPECT_EQ(owner.heard.size(), 1u);
    loseTunnel("app-2");
    EXPECT_EQ(owner.heard.back(), "disconnected app-2 CALL_ENDED_BY_ME");
    EXPECT_TRUE(session->connectionNames().empty());
    // The closed streams are freed on the next pass.
    EXPECT_TRUE(testsupport::runUntil(reactor, [&] { return *registration.reserves["app-2"] == nullptr; }));
}

TEST_F(AppsharingSessionTest, CloseEndsEveryStreamAndTheSessionItself)
{
    start();
    session->close(CallEndReason::NORMAL);
    EXPECT_TRUE(owner.heard.empty()) << "no stream, nothing to report";
    EXPECT_TRUE(testsupport::runUntil(reactor, [&] { return gone(); }));

    start();
    ASSERT_TRUE(connectStream());
    ASSERT_TRUE(connectStream());
    relay("app-1");
    session->close(CallEndReason::USERS_DISCONN);
    EXPECT_EQ(owner.heard.back(), "disconnected app-2 USERS_DISCONN");
    EXPECT_EQ(requestsFor("releaseLeg call-1 5"), 1u) << "app-1's leg, the one reserved";
    EXPECT_TRUE(tunnels["app-1"].released);
    timeOutReservations(); // app-2's
    EXPECT_TRUE(testsupport::runUntil(reactor, [&] { return gone(); }));
}

// The failures the call hears of: a listener that cannot open anywhere, and a reservation
// listener the server does not take.
TEST_F(AppsharingSessionTest, FailuresAreReportedToTheCall)
{
    // An address of no interface here: neither the port nor a system-chosen one can be bound.
    const InetAddr nowhere(5000, "192.0.2.1");
    start(nowhere);
    EXPECT_EQ(owner.heard, std::vector<std::string>{"failed SOCKET_FAILURE"});
    EXPECT_EQ(session->getLocalMediaPort(), 5000u) << "the configured port";
    EXPECT_TRUE(session->isRejected());
    TearDown();

    owner.heard.clear();
    start();
    EXPECT_FALSE(session->isRejected());
    registration.reservationListener()->regResListenerFailed("Request timed out");
    EXPECT_EQ(owner.heard, std::vector<std::string>{"failed RESERVE_MEDIA_FAILED"});
    EXPECT_TRUE(session->isRejected());
    TearDown();

    owner.heard.clear();
    start();
    session->close(CallEndReason::NORMAL);
    registration.reservationListener()->regResListenerOk();
    EXPECT_TRUE(owner.heard.empty()) << "confirmed after the close";
    EXPECT_FALSE(session->isReserved());
}

// The call may close the session inside any report; the session then goes on a later pass.
TEST_F(AppsharingSessionTest, TheCallMayCloseTheSessionInsideEveryReport)
{
    struct Row {
        const char* report;
        std::function<void(AppsharingSessionTest&)> cause;
    };
    const Row rows[] = {
        {"failed at init", [](AppsharingSessionTest& t) { t.start(InetAddr(5000, "192.0.2.1")); }},
        {"reserved", [](AppsharingSessionTest& t) { t.registration.reservationListener()->regResListenerOk(); }},
        {"failed", [](AppsharingSessionTest& t) { t.registration.reservationListener()->regResListenerFailed("no"); }},
        {"connected",
         [](AppsharingSessionTest& t) {
             ASSERT_TRUE(t.connectStream());
             ASSERT_TRUE(t.connectStream());
             t.relay("app-1");
         }},
        {"disconnected",
         [](AppsharingSessionTest& t) {
             ASSERT_TRUE(t.connectStream());
             ASSERT_TRUE(t.registration.reserveFailed("app-1"));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.report);
        TearDown();
        owner.heard.clear();
        owner.then = nullptr;
        if (std::string(row.report) != "failed at init")
            start();
        owner.then = [this] { session->close(CallEndReason::NORMAL); };
        row.cause(*this);
        owner.then = nullptr;
        ASSERT_FALSE(owner.heard.empty());
        EXPECT_EQ(owner.heard.front().rfind(row.report[0] == 'f' ? "failed" : row.report, 0), 0u) << owner.heard[0];
        timeOutReservations();
        EXPECT_TRUE(testsupport::runUntil(reactor, [&] { return gone(); }));
    }
}

// A failed session ends itself, as the call forgets it: no more listening, every stream closed
// and its leg given back, one report and nothing after it.
TEST_F(AppsharingSessionTest, AFailedSessionEndsItselfWhileTheCallDoesNothing)
{
    start();
    ASSERT_TRUE(connectStream());
    ASSERT_TRUE(connectStream());
    relay("app-1");
    const unsigned port = session->getLocalMediaPort();
    owner.heard.clear();
    registration.reservationListener()->regResListenerFailed("Request timed out");
    registration.reservationListener()->regResListenerFailed("Failed to send request");
    registration.reservationListener()->legIsReserved("alice", "app-7");
    EXPECT_EQ(owner.heard, std::vector<std::string>{"failed RESERVE_MEDIA_FAILED"});
    EXPECT_TRUE(session->connectionNames().empty());
    EXPECT_EQ(requestsFor("reserveLeg bob GUAR_INT_TCP false false call-1 app-7"), 0u);
    EXPECT_TRUE(tunnels["app-1"].released);
    EXPECT_EQ(requestsFor("releaseLeg call-1 5"), 1u);
    LocalEnd late;
    EXPECT_FALSE(late.connect(port)) << "still listening";
    // app-2 still awaits its reservation: the session stays for its answer.
    testsupport::runFor(reactor, 0.05);
    ASSERT_FALSE(gone());
    ASSERT_TRUE(registration.reserveOk("app-2"));
    EXPECT_EQ(requestsFor("releaseLeg call-1 5"), 2u);
    EXPECT_TRUE(testsupport::runUntil(reactor, [&] { return gone(); }));
    EXPECT_EQ(owner.heard.size(), 1u);

    // Nowhere to listen: nothing is registered, and the session goes as well.
    owner.heard.clear();
    registration.requests.clear();
    start(InetAddr(5000, "192.0.2.1"));
    EXPECT_EQ(owner.heard, std::vector<std::string>{"failed SOCKET_FAILURE"});
    EXPECT_TRUE(registration.requests.empty());
    EXPECT_TRUE(testsupport::runUntil(reactor, [&] { return gone(); }));
}

// A stream closed while its reservation is under way keeps the session until the answer comes,
// so that the leg reserved after all is given back.
TEST_F(AppsharingSessionTest, AStreamClosedDuringItsReservationGivesItsLegBackAfterTheSessionCloses)
{
    start();
    ASSERT_TRUE(connectStream());
    session->close(CallEndReason::NORMAL);
    testsupport::runFor(reactor, 0.05);
    ASSERT_FALSE(gone());
    ASSERT_TRUE(registration.reserveOk("app-1"));
    EXPECT_EQ(requestsFor("releaseLeg call-1 5"), 1u);
    EXPECT_TRUE(tunnels.records.empty());
    EXPECT_TRUE(testsupport::runUntil(reactor, [&] { return gone(); }));
}

// The other side names its streams; a name that is empty, too long or carries control
// characters makes no stream, and the log shows it escaped.
TEST_F(AppsharingSessionTest, ALegReservedUnderAnUnusableNameIsDropped)
{
    testsupport::TraceCapture capture("MEDIA-CTRL", "WARNING");
    LocalEnd endpoint;
    start();
    session->setPeerAddress("127.0.0.1", static_cast<unsigned>(endpoint.listen()), 0);
    const std::string refused[] = {"", std::string(65, 'a'), "app\n1", "app\x1b[2J", std::string("a\0b", 3), "app\x7f"};
    for (const std::string& name : refused)
        registration.reservationListener()->legIsReserved("alice", name);
    EXPECT_TRUE(session->connectionNames().empty());
    EXPECT_TRUE(registration.requests.size() == 1u) << "only the listener registration";
    EXPECT_EQ(capture.count("Dropping a leg reserved under an unusable name"), 6);
    for (const std::string& line : capture.lines())
        EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\x1b'; })) << line;
    const std::string longest = "app-" + std::string(60, 'a');
    registration.reservationListener()->legIsReserved("alice", longest);
    EXPECT_EQ(session->connectionNames(), std::vector<std::string>{longest});
}

// The service announces every leg reserved for the call, those of its other media too (the audio
// leg): they are not application-sharing streams, and no leg is reserved for them here.
TEST_F(AppsharingSessionTest, OnlyLegsOfItsOwnMediumAreItsStreams)
{
    LocalEnd endpoint;
    start();
    session->setPeerAddress("127.0.0.1", static_cast<unsigned>(endpoint.listen()), 0);
    for (const char* other : {"audio", "video", "video-1", "apple", "ap", "application-1"})
        registration.reservationListener()->legIsReserved("alice", other);
    EXPECT_TRUE(session->connectionNames().empty());
    EXPECT_EQ(registration.requests, std::vector<std::string>{"regResListener call-1 bob"});
    for (const char* own : {"app", "app-3"})
        registration.reservationListener()->legIsReserved("alice", own);
    EXPECT_EQ(session->connectionNames(), (std::vector<std::string>{"app", "app-3"}));
}

// Before it listens, a session answers the port it is configured to listen on.
TEST_F(AppsharingSessionTest, BeforeItListensTheConfiguredPortIsAnswered)
{
    create(loopback(5000));
    EXPECT_EQ(session->getLocalMediaPort(), 5000u);
}

// Closes from inside the reports that reach the call from deep in a stream: the connect that
// completes last starts the relay and the call closes the session inside mediaConnected.
TEST_F(AppsharingSessionTest, TheCallMayCloseTheSessionWhenAPeerStreamConnectsLast)
{
    LocalEnd endpoint;
    start();
    session->setPeerAddress("127.0.0.1", static_cast<unsigned>(endpoint.listen()), 0);
    registration.reservationListener()->legIsReserved("alice", "app-1");
    relay("app-1");
    EXPECT_TRUE(owner.heard.empty()) << "the connect is not done yet";
    owner.then = [this] { session->close(CallEndReason::NORMAL); };
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return owner.heard.size() >= 2; }));
    owner.then = nullptr;
    EXPECT_EQ(owner.heard, (std::vector<std::string>{"connected app-1", "disconnected app-1 NORMAL"}));
    EXPECT_TRUE(tunnels["app-1"].released);
    EXPECT_TRUE(testsupport::runUntil(reactor, [&] { return gone(); }));
}

} // namespace
