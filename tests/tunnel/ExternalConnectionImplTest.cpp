// External connections on an engine whose control tunnel runs over a socketless connection: the
// test reads the requests the connection writes and plays the server's answers; a loopback echo
// server stands in for the media engine (after the leg hello) and for the remote host.

#include "tunnel/ExternalConnectionImpl.h"

#include "sdk/core/SimpleMap.h"
#include "support/LoopbackSocket.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"
#include "tunnel/ControlTunnelImpl.h"
#include "tunnel/ExternalConnectionRecorder.h"
#include "tunnel/LoopbackEchoServer.h"
#include "tunnel/MediaTunnel.h"
#include "tunnel/TunnelEngine.h"
#include "tunnel/base/ControlRecord.h"
#include "tunnel/base/FakeTunnelConnection.h"
#include "tunnel/base/TunnelParam.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using testsupport::runFor;
using testsupport::runUntil;
using tunneltest::LoopbackEchoServer;
using tunneltest::readClientFrame;
using tunneltest::serverFrame;

// The recorder notes a failure as "down " followed by the text it was given, and the other reports
// as "up", "congested" and "ready".
const char* const NO_RESPONSE = "down No response from signalling-server";

using Heard = tunneltest::ExternalConnectionRecorder;
using tunneltest::positionalBytes;

// The first four bytes on a media connection: the leg id and the challenge, two big-endian bytes
// each. hello(7, 99) gives 00 07 00 63. The servers that play the media engine are made with 4 for
// this length.
std::string hello(int legId, int challenge)
{
    return tunneltest::bigEndian(static_cast<unsigned>(legId), 2) +
           tunneltest::bigEndian(static_cast<unsigned>(challenge), 2);
}

// An engine, with a connected control tunnel unless asked otherwise, and one user.
class Engine {
public:
    // Without a control tunnel the manager makes connections that go straight to the remote host,
    // which is how the direct cases are set up.
    explicit Engine(bool controlTunnel = true)
    {
        server_.serve(engine->config);
        if (controlTunnel)
            connectControlTunnel();
    }
    ~Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void connectControlTunnel()
    {
        tunnel = static_cast<ControlTunnelImpl*>(engine->tunnels->getControlTunnel(&tunnelListener));
        // The tunnel becomes CONNECTED over the fake connection: it is handed over as established,
        // and the configuration is answered with the two fields that suffice.
        tunnel->connIsUp(&wire);
        wire.deliver(serverFrame(MsgType::GET_CLIENT_CONFIG_RESP, 1, true, "a;;sip.example.org"));
        tunneltest::storeControlRecord();
        // Drops the configuration request and the first keep-alive, so that requests() starts with
        // what the external connections send.
        wire.sends.clear();
    }

    bool create(const std::string& host, int port)
    {
        // The caller owns the returned connection, and null means that the create request could
        // not be sent. The new connection is made before reset deletes the old one, so a test that
        // wants to keep the first has to move it out beforehand.
        connection.reset(engine->tunnels->createConnection(host, port, &heard));
        return connection != nullptr;
    }
    ExternalConnectionImpl* impl() { return static_cast<ExternalConnectionImpl*>(connection.get()); }
    std::string id() { return impl()->getConnectionId(); }
    void answer(const std::string& payload)
    {
        wire.deliver(serverFrame(MsgType::EXTERNAL_CONN_RESPONSE, 77, true, payload));
    }
    // The media port, leg id and challenge are fields 4, 5 and 6, counted from the connection id
    // as field 0. The two addresses before them are the same in every test that uses this helper.
    std::string connUp(int mediaPort, int legId, int challenge)
    {
        return id() + ";;connUp;;127.0.0.1;;192.0.2.1;;" + std::to_string(mediaPort) + ";;" + std::to_string(legId) +
               ";;" + std::to_string(challenge);
    }
    // The requests the control tunnel wrote, as type and payload.
    std::vector<std::string> requests() const
    {
        std::vector<std::string> all;
        for (const std::string& bytes : wire.sends) {
            const tunneltest::ClientFrame frame = readClientFrame(bytes);
            all.push_back(std::to_string(frame.type) + " " + frame.payload);
        }
        return all;
    }
    SimpleMap* table() { return engine->tunnels->getExternalConnections(); }
    // Sends the bytes once the connection is up and waits until they are back.
    ::testing::AssertionResult roundTrip(const std::string& bytes)
    {
        if (!connection->send(bytes.data(), static_cast<int>(bytes.size())))
            return ::testing::AssertionFailure() << "send refused";
        // Waits for the number of bytes and compares afterwards, so lost bytes and changed bytes
        // give different messages. The comparison also fails when more came back than was sent.
        if (!runUntil(reactor, [&] { return heard.received.size() >= bytes.size(); }))
            return ::testing::AssertionFailure() << heard.received.size() << " of " << bytes.size() << " bytes back";
        if (heard.received != bytes)
            return ::testing::AssertionFailure() << "the bytes came back changed";
        // The next round trip counts from zero again.
        heard.received.clear();
        return ::testing::AssertionSuccess();
    }

private:
    // Declared first, so it is still there while the engine, whose handler may be connected to it,
    // is destroyed.
    tunneltest::SilentTunnelServer server_;

public:
    Reactor reactor;
    tunneltest::RecordingTunnelListener tunnelListener;
    tunneltest::FakeTunnelConnection wire;
    std::unique_ptr<tunneltest::TunnelEngine> engine = std::make_unique<tunneltest::TunnelEngine>();
    ControlTunnelImpl* tunnel = nullptr;
    // The connection reports to this recorder through a pointer, so the recorder has to be
    // destroyed after it.
    Heard heard;
    // Before the engine goes: a connection gives its media tunnel back to the manager.
    std::unique_ptr<ExternalConnection> connection;
};

const int EXTERNAL_CONN_REQUEST = MsgType::EXTERNAL_CONN_REQUEST->getCode();

TEST(ExternalConnectionTest, RequestsCarryTheConnectionIdAndTheFirstConnectionAndItsTunnelAreNumberedZero)
{
    Engine e;
    LoopbackEchoServer mediaEngine(4);
    testsupport::TraceCapture log("TUNNEL", "DEBUG");
    // The counter is shared by the whole process. Setting it back gives the ids 0 and 1 whatever
    // tests ran before.
    ExternalConnectionImpl::globalExternalConnectionImplCounter = 0;
    ASSERT_TRUE(e.create("remote.example.org", 8080));
    // Moved out because the next create would otherwise delete this connection.
    auto first = std::move(e.connection);
    ASSERT_TRUE(e.create("192.0.2.44", 443));
    EXPECT_EQ(e.requests(),
              (std::vector<std::string>{std::to_string(EXTERNAL_CONN_REQUEST) + " 0;;create;;remote.example.org;;8080",
                                        std::to_string(EXTERNAL_CONN_REQUEST) + " 1;;create;;192.0.2.44;;443"}));
    EXPECT_EQ(e.table()->size(), 2);
    e.answer("0;;connUp;;127.0.0.1;;192.0.2.1;;" + std::to_string(mediaEngine.port()) + ";;5;;6");
    // The media tunnel is filed under its leg id, 5 here, as soon as the answer has been handled
    // and before its socket is up.
    ASSERT_NE(e.engine->tunnels->getMediaTunnel(5), nullptr);
    EXPECT_TRUE(log.contains("data-0")) << "the media tunnel is named after its connection";
    e.wire.sends.clear();
    first->close();
    e.connection->close();
    // Both connections withdraw their request by id, including the second one, which the server
    // has not answered.
    EXPECT_EQ(e.requests(), (std::vector<std::string>{std::to_string(EXTERNAL_CONN_REQUEST) + " 0;;close",
                                                      std::to_string(EXTERNAL_CONN_REQUEST) + " 1;;close"}));
    EXPECT_EQ(e.table()->size(), 0);
}

TEST(ExternalConnectionTest, TheServersAnswerReachesTheConnectionOfItsId)
{
    LoopbackEchoServer mediaEngine(4);
    const std::string port = std::to_string(mediaEngine.port());
    struct Case {
        const char* name;
        std::string payload; // "ID" stands for the connection's id
        std::vector<std::string> atOnce;
        std::vector<std::string> later; // a dropped answer leaves the request to its time-out
        int mediaLeg;                   // the leg whose media tunnel the answer opened, or -1
    };
    const Case cases[] = {
        {"connDown with its text",
         "ID;;connDown;;Host unreachable",
         {"down Host unreachable"},
         {"down Host unreachable"},
         -1},
        {"connDown without a text", "ID;;connDown", {"down "}, {"down "}, -1},
        {"connUp opens the stream tunnel, which comes up",
         "ID;;connUp;;127.0.0.1;;192.0.2.1;;" + port + ";;7;;99",
         {},
         {"up"},
         7},
        {"another id", "9999;;connDown;;no", {}, {NO_RESPONSE}, -1},
        {"an id that only begins like it", "ID0;;connDown;;no", {}, {NO_RESPONSE}, -1},
        {"unknown method", "ID;;connSideways;;no", {}, {NO_RESPONSE}, -1},
        {"empty payload", "", {}, {NO_RESPONSE}, -1},
        {"connUp without its fields", "ID;;connUp", {}, {NO_RESPONSE}, -1},
        {"connUp with port 0", "ID;;connUp;;127.0.0.1;;a;;0;;7;;99", {}, {NO_RESPONSE}, -1},
        {"connUp with a leg id beyond 16 bits",
         "ID;;connUp;;127.0.0.1;;a;;" + port + ";;65536;;99",
         {},
         {NO_RESPONSE},
         -1},
        {"connUp with a negative challenge", "ID;;connUp;;127.0.0.1;;a;;" + port + ";;7;;-1", {}, {NO_RESPONSE}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e;
        ASSERT_TRUE(e.create("remote.example.org", 80));
        // Short, so that the rows whose answer is dropped reach their time-out within the test.
        e.impl()->setRequestTimeout(std::chrono::milliseconds(60));
        std::string payload = c.payload;
        // Replaces each "ID" until none is left. The id consists of digits, so a replacement
        // cannot bring in a new "ID" and the loop ends. With id 3 the payload "ID0;;connDown;;no"
        // becomes "30;;connDown;;no", which must not match connection 3.
        for (size_t at; (at = payload.find("ID")) != std::string::npos;)
            payload.replace(at, 2, e.id());
        e.answer(payload);
        // Checked before the reactor runs: connDown is reported while the answer is being handled,
        // whereas "up" has to wait for the media tunnel's socket.
        EXPECT_EQ(e.heard.lines, c.atOnce);
        EXPECT_TRUE(runUntil(e.reactor, [&] { return e.heard.lines == c.later; }))
            << ::testing::PrintToString(e.heard.lines);
        // Runs on past the 60 ms, so a request time-out that the answer had failed to cancel would
        // add a line here.
        runFor(e.reactor, 0.1);
        EXPECT_EQ(e.heard.lines, c.later) << "nothing more comes";
        EXPECT_EQ(e.engine->tunnels->getMediaTunnel(7) != nullptr, c.mediaLeg == 7);
        EXPECT_EQ(e.table()->get(e.id()), e.connection.get()) << "filed until closed";
    }
    // One hello over all rows: the connUp answers with port 0, a leg id above 65535 or a negative
    // challenge did not reach the media engine.
    EXPECT_EQ(mediaEngine.hellos(), std::vector<std::string>{hello(7, 99)});
}

TEST(ExternalConnectionTest, ACreateRequestThatCannotBeSentMakesNoConnectionAndFilesNothing)
{
    struct Case {
        const char* name;
        std::function<void(Engine&)> breakTunnel;
    };
    const Case cases[] = {
        {"refused by the connection", [](Engine& e) { e.wire.acceptSends = false; }},
        {"tunnel connecting again", [](Engine& e) { e.tunnel->connIsDown(ConnectError::TCP_LOST); }},
        // The next connection would go direct; one made before keeps the old pointer.
        {"tunnel gone", [](Engine& e) { e.engine->tunnels->removeTunnelListener(&e.tunnelListener); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e;
        // Read before the tunnel is broken. In the last row the object is deleted during the
        // following run, and from then on the pointer serves only as a value to look up.
        ControlTunnelImpl* tunnel = e.tunnel;
        c.breakTunnel(e);
        runFor(e.reactor, 0.02);
        // Built by hand with an id of its own, because with the tunnel gone the manager would make
        // a direct connection and this path would not be reached.
        ExternalConnectionImpl doomed("remote.example.org", 80, &e.heard, "41", tunnel);
        EXPECT_FALSE(doomed.connect());
        EXPECT_EQ(e.table()->size(), 0);
        EXPECT_TRUE(e.wire.sends.empty());
        // Left out when the tunnel is gone: a direct connection needs no create request and could
        // well be made.
        if (e.engine->tunnels->hasControlTunnel(tunnel)) {
            EXPECT_FALSE(e.create("remote.example.org", 80));
            EXPECT_EQ(e.table()->size(), 0);
        }
        runFor(e.reactor, 0.05);
        // The failure is told by the return value alone; the listener does not hear of it.
        EXPECT_TRUE(e.heard.lines.empty());
    }
}

TEST(ExternalConnectionTest, AfterTheTimeOutALateConnUpIsAnsweredWithCloseAndOpensNoTunnel)
{
    Engine e;
    LoopbackEchoServer mediaEngine(4);
    ASSERT_TRUE(e.create("remote.example.org", 80));
    e.impl()->setRequestTimeout(std::chrono::milliseconds(200));
    runFor(e.reactor, 0.05);
    EXPECT_TRUE(e.heard.lines.empty()) << "not before the time-out";
    ASSERT_TRUE(runUntil(e.reactor, [&] { return !e.heard.lines.empty(); }));
    EXPECT_EQ(e.heard.lines, std::vector<std::string>{NO_RESPONSE});
    EXPECT_EQ(e.table()->get(e.id()), e.connection.get()) << "filed until its user closes it";

    e.wire.sends.clear();
    // The late connUp shows that the server has set up its side after all, so the connection asks
    // it to close. The repeated answer finds that done and causes no second request.
    e.answer(e.connUp(mediaEngine.port(), 8, 80));
    e.answer(e.connUp(mediaEngine.port(), 8, 80));
    EXPECT_EQ(e.requests(), std::vector<std::string>{std::to_string(EXTERNAL_CONN_REQUEST) + " " + e.id() + ";;close"})
        << "one close, however often the answer comes";
    EXPECT_EQ(e.engine->tunnels->getMediaTunnel(8), nullptr);
    runFor(e.reactor, 0.1);
    EXPECT_TRUE(mediaEngine.hellos().empty());
    EXPECT_EQ(e.heard.lines, std::vector<std::string>{NO_RESPONSE}) << "no second, contradictory report";

    e.connection->close();
    EXPECT_EQ(e.requests().size(), 1u) << "the request is withdrawn already";
    EXPECT_EQ(e.table()->size(), 0);
}

TEST(ExternalConnectionTest, NothingStartsStopsOrSendsBeforeTheConnectionIsUp)
{
    LoopbackEchoServer remote;
    for (bool tunnelled : {true, false}) {
        SCOPED_TRACE(tunnelled ? "waiting for the server" : "direct, connecting");
        Engine e(tunnelled);
        testsupport::TraceCapture log("TUNNEL", "DEBUG");
        ASSERT_TRUE(e.create("127.0.0.1", remote.port()));
        // The reactor has not run since create, so even the direct connect to a listening port has
        // not been reported yet.
        EXPECT_FALSE(e.connection->isConnected());
        EXPECT_FALSE(e.connection->start());
        EXPECT_TRUE(log.contains("ERROR: Failed to start media-connection, not connected"));
        EXPECT_FALSE(e.connection->stop());
        EXPECT_FALSE(e.connection->send("x", 1));
        EXPECT_TRUE(log.contains("ERROR: Failed to send, not connected"));
    }
}

TEST(ExternalConnectionTest, TunnelledBytesGoBothWaysAndTheTunnelsCongestionOnlyReachesTheListener)
{
    Engine e;
    LoopbackEchoServer mediaEngine(4);
    ASSERT_TRUE(e.create("remote.example.org", 80));
    e.answer(e.connUp(mediaEngine.port(), 9, 1234));
    ASSERT_TRUE(runUntil(e.reactor, [&] { return !e.heard.lines.empty(); }));
    ASSERT_EQ(e.heard.lines, std::vector<std::string>{"up"});
    EXPECT_TRUE(e.connection->isConnected());
    // "up" is reported when the socket is connected. The echo server may read the hello a little
    // later, hence the second wait.
    EXPECT_TRUE(runUntil(e.reactor, [&] { return !mediaEngine.hellos().empty(); }));
    EXPECT_EQ(mediaEngine.hellos(), std::vector<std::string>{hello(9, 1234)});
    EXPECT_TRUE(e.roundTrip(positionalBytes(20000)));

    // Called directly in the place of the media tunnel. The listener is told, but a tunnelled
    // connection goes on taking bytes, unlike a direct one, which refuses them while congested.
    e.impl()->connIsCongested();
    EXPECT_TRUE(e.roundTrip(positionalBytes(3000))) << "the tunnel's congestion report does not block send";
    e.impl()->connIsReady();
    EXPECT_EQ(e.heard.lines, (std::vector<std::string>{"up", "congested", "ready"}));

    e.answer(e.connUp(mediaEngine.port(), 9, 1234));
    EXPECT_EQ(mediaEngine.hellos().size(), 1u) << "a second connUp opens no second tunnel";

    e.wire.sends.clear();
    e.connection->close();
    EXPECT_FALSE(e.connection->isConnected());
    EXPECT_EQ(e.requests(), std::vector<std::string>{std::to_string(EXTERNAL_CONN_REQUEST) + " " + e.id() + ";;close"});
    EXPECT_EQ(e.table()->size(), 0);
    EXPECT_FALSE(e.connection->send("x", 1));
}

TEST(ExternalConnectionTest, ADirectSendIsRefusedWhileCongestedUntilTheConnectionResumes)
{
    Engine e(false);
    // A direct connection sends no hello, so the server is told to expect 0 bytes of it.
    LoopbackEchoServer remote(0, 4096);
    // With nobody reading, the socket buffers fill up and the connection becomes congested sooner
    // or later.
    remote.pauseReading(true);
    testsupport::TraceCapture log("TUNNEL", "INFO");
    ASSERT_TRUE(e.create("127.0.0.1", remote.port()));
    ASSERT_TRUE(runUntil(e.reactor, [&] { return !e.heard.lines.empty(); }));
    ASSERT_EQ(e.heard.lines, std::vector<std::string>{"up"});
    ASSERT_TRUE(e.connection->start());
    const std::string chunk = positionalBytes(16384);
    long sent = 0;
    // Sends until "congested" arrives as the second line. The 4000 rounds, about 65 MB, are a
    // bound for the case that it does not come.
    for (int i = 0; i < 4000 && e.heard.lines.size() == 1; ++i) {
        ASSERT_TRUE(e.connection->send(chunk.data(), static_cast<int>(chunk.size()))) << "after " << sent;
        sent += static_cast<long>(chunk.size());
    }
    ASSERT_EQ(e.heard.lines, (std::vector<std::string>{"up", "congested"})) << sent << " bytes went out";
    EXPECT_FALSE(e.connection->send("x", 1)) << "the send that congested was taken, the next one is not";
    EXPECT_TRUE(log.contains("ERROR: Failed to send, connection is congested"));

    remote.pauseReading(false);
    ASSERT_TRUE(runUntil(e.reactor, [&] { return e.heard.lines.size() == 3; }));
    EXPECT_EQ(e.heard.lines.back(), "ready");
    EXPECT_TRUE(runUntil(e.reactor, [&] { return static_cast<long>(e.heard.received.size()) == sent; }))
        << e.heard.received.size() << " of " << sent << " bytes back";
    // sent is a multiple of the chunk's 16384 bytes, so adding whole chunks meets it exactly:
    // 49152 bytes would be three of them.
    std::string expected;
    while (static_cast<long>(expected.size()) < sent)
        expected += chunk;
    // Compared inside EXPECT_TRUE, which keeps the whole content out of the output when it fails.
    EXPECT_TRUE(e.heard.received == expected) << "every byte once, in order";
    e.heard.received.clear();
    EXPECT_TRUE(e.roundTrip("after the jam"));
}

TEST(ExternalConnectionTest, ClosingADirectConnectionSendsNothingToTheTunnelServer)
{
    Engine e(false);
    LoopbackEchoServer remote;
    ASSERT_TRUE(e.create("127.0.0.1", remote.port()));
    ASSERT_TRUE(runUntil(e.reactor, [&] { return !e.heard.lines.empty(); }));
    e.connectControlTunnel(); // a tunnel that came up later is not this connection's
    e.connection->close();
    EXPECT_TRUE(e.wire.sends.empty());
    EXPECT_EQ(e.table()->size(), 0);
    EXPECT_FALSE(e.connection->isConnected());
}

TEST(ExternalConnectionTest, AConnectionWhoseControlTunnelIsGoneClosesWithoutIt)
{
    Engine e;
    ASSERT_TRUE(e.create("remote.example.org", 80));
    e.engine->tunnels->removeTunnelListener(&e.tunnelListener);
    runFor(e.reactor, 0.05); // the tunnel is deleted on the next pass
    // The connection still holds the pointer to the deleted tunnel, so close has to notice that it
    // is gone and send nothing, while still taking the connection out of the table.
    e.wire.sends.clear();
    e.connection->close();
    EXPECT_TRUE(e.wire.sends.empty());
    EXPECT_EQ(e.table()->size(), 0);
}

// The owners still hold them and delete them afterwards; ASan watches that nothing is freed twice.
TEST(ExternalConnectionTest, StoppingTheManagerClosesAndUnfilesTheConnectionsItsUsersStillHold)
{
    Engine e;
    LoopbackEchoServer mediaEngine(4);
    ASSERT_TRUE(e.create("remote.example.org", 80));
    e.answer(e.connUp(mediaEngine.port(), 11, 3));
    ASSERT_TRUE(runUntil(e.reactor, [&] { return e.heard.lines == std::vector<std::string>{"up"}; }));
    // Declared before the connection that reports to it, and both after the engine, so they are
    // destroyed in the order connection, recorder, engine.
    Heard waitingHeard;
    const std::unique_ptr<ExternalConnection> waiting(
        e.engine->tunnels->createConnection("remote.example.org", 81, &waitingHeard));
    ASSERT_NE(waiting, nullptr);
    ASSERT_EQ(e.table()->size(), 2);
    // One connection is up and the other still waits for its answer; stop has to close both. Their
    // listeners hear nothing of it, as the last checks show.
    e.engine->tunnels->stop();
    EXPECT_EQ(e.table()->size(), 0);
    EXPECT_FALSE(e.connection->send("x", 1)) << "its media tunnel is closed";
    runFor(e.reactor, 0.1);
    EXPECT_EQ(e.heard.lines, std::vector<std::string>{"up"});
    EXPECT_TRUE(waitingHeard.lines.empty());
}

// The user closes and deletes the connection inside a report; ASan watches what follows.
TEST(ExternalConnectionTest, AUserMayCloseAndDeleteTheConnectionInsideEveryReport)
{
    LoopbackEchoServer echo(0);
    LoopbackEchoServer mediaEngine(4);
    int refusedPort = 0;
    ::close(testsupport::bindLoopback(SOCK_STREAM, refusedPort)); // nobody listens there now
    struct Case {
        const char* name;
        bool tunnelled;
        // A function, so the port is asked for when its row runs.
        std::function<int()> port;
        std::function<void(Engine&)> provoke; // after the connection is made
    };
    // For the rows that delete the connection on received bytes. The callback must be off while
    // "up" is reported, or the connection would be gone before it could send. It is put back just
    // before the ping, whose echo then triggers it. The lambda returns nothing because ASSERT_TRUE
    // leaves it with a plain return.
    const auto sendWhenUp = [](Engine& e) {
        ASSERT_TRUE(runUntil(e.reactor, [&] { return !e.heard.lines.empty(); }));
        e.heard.then = nullptr;
        e.connection->start();
        e.heard.then = [&e] {
            e.connection->close();
            e.connection.reset();
        };
        e.connection->send("ping", 4);
    };
    const Case cases[] = {
        {"time-out", true, [] { return 80; },
         [](Engine& e) { e.impl()->setRequestTimeout(std::chrono::milliseconds(20)); }},
        {"connDown", true, [] { return 80; }, [](Engine& e) { e.answer(e.id() + ";;connDown;;gone"); }},
        {"media tunnel up", true, [] { return 80; },
         [&mediaEngine](Engine& e) { e.answer(e.connUp(mediaEngine.port(), 12, 1)); }},
        {"tunnelled bytes", true, [] { return 80; },
         [&mediaEngine, sendWhenUp](Engine& e) {
             e.heard.then = nullptr;
             e.answer(e.connUp(mediaEngine.port(), 13, 1));
             sendWhenUp(e);
         }},
        {"direct connect failed", false, [&refusedPort] { return refusedPort; }, [](Engine&) {}},
        {"direct up", false, [&echo] { return echo.port(); }, [](Engine&) {}},
        {"direct bytes", false, [&echo] { return echo.port(); },
         [sendWhenUp](Engine& e) {
             e.heard.then = nullptr;
             sendWhenUp(e);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Engine e(c.tunnelled);
        ASSERT_TRUE(e.create("127.0.0.1", c.port()));
        // Set after create, when e.connection holds the object. reset deletes the connection while
        // its own report is still on the stack, so the code that reports must not touch the object
        // afterwards.
        e.heard.then = [&e] {
            e.connection->close();
            e.connection.reset();
        };
        c.provoke(e);
        // The pointer turns null only through the callback, so this also proves that the report
        // came.
        EXPECT_TRUE(runUntil(e.reactor, [&] { return e.connection == nullptr; })) << "never reported";
        // Anything still queued for the deleted connection would run in these passes.
        runFor(e.reactor, 0.05);
        EXPECT_EQ(e.table()->size(), 0);
        // In the rows with bytes the one line is "up", since received bytes are collected apart
        // from the lines. A second line would mean a report after the deletion.
        EXPECT_EQ(e.heard.lines.size(), 1u) << ::testing::PrintToString(e.heard.lines);
    }
}

} // namespace
