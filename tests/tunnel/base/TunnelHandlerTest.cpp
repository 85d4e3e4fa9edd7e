// The tunnel handler's decisions, driven through its own reports (connIsUp / connIsDown) with the
// real settings and connect iterator. The control attempts it starts go to loopback sockets that
// accept and never answer, so they stay silent while a test runs the reactor (a media attempt
// would come up there: only one test lets attempts end by themselves).

#include "tunnel/base/TunnelHandler.h"

#include "sdk/core/ConnectError.h"
#include "support/ConfigEngine.h"
#include "support/LoopbackSocket.h"
#include "support/ReactorLoop.h"
#include "support/ScriptedTcpPeer.h"
#include "tunnel/base/ControlRecord.h"
#include "tunnel/base/FakeTunnelConnection.h"
#include "tunnel/base/HandshakeListener.h"
#include "tunnel/base/LoginScript.h"
#include "tunnel/base/LoopbackPorts.h"
#include "tunnel/base/TunnelConfig.h"
#include "tunnel/base/TunnelParam.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using testsupport::runFor;
using testsupport::runUntil;

// Records what a handler reports to its owner. The report is stored before onReport runs, so the
// callback may delete the handler and the test can still check what was said.
class ConnectorRecorder : public TunnelConnectorListener {
public:
    void connIsUp(TunnelConnection* connection) override
    {
        ups.push_back(connection);
        if (onReport)
            onReport();
    }
    void connIsDown(ConnectError* error) override
    {
        downs.push_back(error);
        if (onReport)
            onReport();
    }

    // Kept for comparing identities: a control tunnel reports the handler itself, a media tunnel
    // the connection below it.
    std::vector<TunnelConnection*> ups;
    std::vector<ConnectError*> downs;
    std::function<void()> onReport;
};

using tunneltest::FakeTunnelConnection;
using Peer = testsupport::ScriptedTcpPeer;

class TunnelHandlerTest : public ::testing::Test {
protected:
    ~TunnelHandlerTest() override
    {
        // Goes before the settings are cleaned up and the sockets are closed. Tests that delete
        // the handler themselves set the pointer to null, which makes this a no-op.
        delete handler;
        TunnelConfig::cleanup();
        for (int fd : listening_)
            ::close(fd);
    }

    // Tunnel-server ports on loopback that accept connections and never answer.
    void configureServers(int portCount, const std::string& addresses = "127.0.0.1")
    {
        std::string text;
        // Just the port numbers start over. The sockets of earlier calls stay open until the
        // fixture ends, so a later round can't be given a port that an earlier one still uses.
        ports.clear();
        for (int i = 0; i < portCount; ++i) {
            int port = 0;
            listening_.push_back(testsupport::bindLoopback(SOCK_STREAM, port));
            ports.push_back(port);
            // Two ports give a text such as "5001:false,5002:false", in the same order as the
            // ports vector, so ports[i] is the i-th entry of a walk over one address.
            text += (i == 0 ? "" : ",") + std::to_string(port) + ":false";
        }
        EXPECT_TRUE(engine.config.setProxyServerAddresses(addresses));
        EXPECT_TRUE(engine.config.setProxyServerPorts(text));
        TunnelConfig::ifc()->readConfig();
    }

    // What a connected control tunnel leaves in the settings for media tunnels.
    void makeControl() { handler = new TunnelHandler("control", &owner, "", 0, 0, 0, 0); }
    void makeMedia(const std::string& name, int port, int bitRate = 0)
    {
        // 7 is the leg id and 9 the challenge; the tests find them again in the record and in the
        // hello that a media engine receives.
        handler = new TunnelHandler(name, &owner, "127.0.0.1", port, 7, 9, bitRate);
    }
    struct Reported {
        int status = 0;
        int localPort = 0;
    };
    // The record as the next report finds it; the handler is deleted inside that report.
    Reported awaitReportAndDelete()
    {
        Reported seen;
        // Reports already recorded must not end the wait, for example the "up" that precedes the
        // loss of a control tunnel.
        const size_t before = owner.ups.size() + owner.downs.size();
        // The record is read inside the report, because it is out of reach once the handler is
        // deleted. Clearing the pointer keeps the fixture's destructor from deleting the handler
        // twice.
        owner.onReport = [this, &seen] {
            seen = {handler->getParam()->tunnelConnectStatusCode, handler->getParam()->localPort};
            delete handler;
            handler = nullptr;
        };
        EXPECT_TRUE(runUntil(reactor, [this, before] { return owner.ups.size() + owner.downs.size() > before; }));
        // The callback refers to the local variable seen, so it must not outlive this call.
        owner.onReport = nullptr;
        // Lets a timer or socket event still registered for the deleted handler show itself.
        runFor(reactor, 0.05);
        return seen;
    }
    void deleteHandler()
    {
        delete handler;
        handler = nullptr;
        // Clears the recorded reports and also the onReport callback, so the next round starts
        // with neither.
        owner = ConnectorRecorder();
    }

    Reactor reactor;
    testsupport::ConfigEngine engine;
    ConnectorRecorder owner;
    TunnelHandler* handler = nullptr;
    std::vector<int> ports;

private:
    std::vector<int> listening_;
};

// The attempts themselves, on real sockets: refused connects, and a media engine that takes the
// hello. The owner deletes the handler inside the report, as the tunnel services may.
TEST_F(TunnelHandlerTest, RealAttemptsAreRetriedOrGivenUpAndAMediaLegComesUp)
{
    // Both ports refuse connections, so each attempt fails by itself and the walk needs no help
    // from the test.
    EXPECT_TRUE(engine.config.setProxyServerAddresses("127.0.0.1"));
    EXPECT_TRUE(engine.config.setProxyServerPorts(std::to_string(tunneltest::closedPort()) + ":false," +
                                                  std::to_string(tunneltest::closedPort()) + ":false"));
    TunnelConfig::ifc()->readConfig();
    makeControl();
    // Remembered to show later that the walk moved on, as the record's port changes with the entry
    // being tried.
    const int firstPort = handler->getParam()->serverPort;
    ASSERT_TRUE(runUntil(reactor, [this] { return !owner.downs.empty(); }));
    EXPECT_EQ(owner.downs, std::vector<ConnectError*>{ConnectError::TCP_CONN_FAILED}) << "once, after the pass";
    EXPECT_NE(handler->getParam()->serverPort, firstPort) << "the second entry was tried";
    // Throughout these tests 20 goes with a tunnel that is connecting or will be retried, 30 with
    // one that is up, and 40 with one that is given up.
    EXPECT_EQ(handler->getParam()->tunnelConnectStatusCode, 20);
    deleteHandler();

    // A media tunnel can't be made without a connected control tunnel's record. Port 443 is the
    // one that leaves the media port unchanged.
    tunneltest::storeControlRecord(443);
    makeMedia("audio", tunneltest::closedPort());
    const Reported refused = awaitReportAndDelete();
    EXPECT_EQ(owner.downs, std::vector<ConnectError*>{ConnectError::TCP_CONN_FAILED});
    // The same refused connect that leaves a control tunnel at 20 ends a media tunnel for good.
    EXPECT_EQ(refused.status, 40);
    // awaitReportAndDelete() keeps the recorded reports for the checks above, so they have to be
    // cleared before the next handler.
    owner = ConnectorRecorder();

    // The hello is the leg id 7 and the challenge 9, each in two bytes with the high byte first.
    // The length 4 is given explicitly because the text begins with a zero byte, where a plain C
    // string would end.
    Peer mediaEngine({Peer::expect(std::string("\x00\x07\x00\x09", 4))});
    makeMedia("audio", mediaEngine.port());
    // Kept for the comparison below and never dereferenced, as the handler is deleted inside the
    // report.
    const TunnelHandler* media = handler;
    const Reported up = awaitReportAndDelete();
    EXPECT_TRUE(owner.downs.empty());
    ASSERT_EQ(owner.ups.size(), 1u);
    EXPECT_NE(owner.ups[0], media) << "a media leg gets the connection itself";
    EXPECT_EQ(up.status, 30);
    EXPECT_GT(up.localPort, 0);
    // The handler is already gone here, yet the peer still gets to read the complete hello.
    ASSERT_TRUE(runUntil(reactor, [&mediaEngine] { return mediaEngine.done(); }));
    EXPECT_EQ(mediaEngine.report(), "");
}

// Through the real layers to a scripted tunnel server: the handler stands in for the logged-in
// connection, forwards its frames, and reports its loss as the end of a pass.
TEST_F(TunnelHandlerTest, AControlTunnelLogsInCarriesFramesAndReportsItsLoss)
{
    tunneltest::setAccount(engine.config);
    // After the login the peer waits for "abc" before it answers "hi" and closes, so the frames
    // and the loss come in a fixed order.
    Peer server(tunneltest::loginSteps(engine.config.getServiceRealm()) +
                std::vector<Peer::Step>{Peer::expect(tunneltest::simpleFrame("abc")),
                                        Peer::reply(tunneltest::simpleFrame("hi")), Peer::close()});
    EXPECT_TRUE(engine.config.setProxyServerAddresses("127.0.0.1"));
    EXPECT_TRUE(engine.config.setProxyServerPorts(std::to_string(server.port()) + ":false"));
    TunnelConfig::ifc()->readConfig();
    makeControl();
    // Waits for either outcome, so that a failed login ends the wait at once and the peer's own
    // report explains it.
    ASSERT_TRUE(runUntil(reactor, [this] { return !owner.ups.empty() || !owner.downs.empty(); })) << server.report();
    ASSERT_EQ(owner.ups, std::vector<TunnelConnection*>{handler}) << server.report();
    EXPECT_EQ(handler->getParam()->tunnelConnectStatusCode, 30);
    EXPECT_GT(handler->getLocalPort(), 0);

    tunneltest::RecordingListener user;
    // Set before start() and before the reactor runs again, so the frame "hi" can't arrive without
    // a listener.
    handler->setListener(&user);
    ASSERT_TRUE(handler->getSender()->sendToConn("abc", 3, false));
    handler->start();
    // The loss comes from the peer closing its side. One "up" is already recorded, and the helper
    // waits for the report after it.
    const Reported lost = awaitReportAndDelete();
    EXPECT_EQ(server.report(), "");
    EXPECT_EQ(user.frames, std::vector<std::string>{"hi"});
    EXPECT_EQ(owner.downs, std::vector<ConnectError*>{ConnectError::TCP_LOST});
    // A lost control tunnel will be tried again, hence 20 and not 40.
    EXPECT_EQ(lost.status, 20);
    EXPECT_EQ(TunnelConfig::ifc()->createMediaParam(), nullptr) << "the record must be withdrawn";
}

// Two decisions are checked for each error. The status says whether the tunnel is retried or given
// up; the report says whether the owner hears of it now. With two entries a failed connect is
// retried silently; with one entry the same error ends the pass, so it is reported while the
// status stays 20.
TEST_F(TunnelHandlerTest, RetriesOnlyControlTunnelsAfterReconnectableErrorsAndReportsOncePerPass)
{
    struct Case {
        const char* name;
        ConnectError* error;
        bool media;
        // The number of servers in the list, which decides whether the first failure already ends
        // the pass.
        int entries;
        // Brings the tunnel up before the error. A loss after that is reported although a second
        // entry is left.
        bool upFirst;
        int status;
        bool reported;
    };
    const Case cases[] = {
        {"connect failed, entries left", ConnectError::TCP_CONN_FAILED, false, 2, false, 20, false},
        {"connect failed, list used up", ConnectError::TCP_CONN_FAILED, false, 1, false, 20, true},
        {"unexpected proxy reply, entries left", ConnectError::HTTP_UNKNOWN_INPUT, false, 2, false, 20, false},
        {"loss after up ends the pass", ConnectError::TCP_LOST, false, 2, true, 20, true},
        {"login rejected", ConnectError::VD_AUTH_REJECT, false, 2, false, 40, true},
        {"login data missing", ConnectError::VD_AUTH_DATA_MISS, false, 2, false, 40, true},
        {"proxy credentials refused", ConnectError::HTTP_NO_AUTH_CRED, false, 2, false, 40, true},
        {"proxy scheme unsupported", ConnectError::HTTP_UNSUPP_AUTH, false, 2, false, 40, true},
        {"TLS refused, other roads left", ConnectError::SSL_CONN_FAILED, false, 2, false, 20, false},
        {"TLS refused on the only road", ConnectError::SSL_CONN_FAILED, false, 1, false, 40, true},
        {"media connect failed", ConnectError::TCP_CONN_FAILED, true, 1, false, 40, true},
        {"media loss after up", ConnectError::TCP_LOST, true, 1, true, 40, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configureServers(c.entries);
        FakeTunnelConnection connection;
        if (c.media) {
            // Without a stored control record the constructor itself would fail, before the error
            // of this case is reached.
            tunneltest::storeControlRecord(ports[0]);
            makeMedia("audio", ports[0]);
        } else {
            makeControl();
        }
        if (c.upFirst)
            handler->connIsUp(&connection);
        // The reactor isn't run afterwards: the decision has to be visible as soon as the call
        // returns.
        handler->connIsDown(c.error);

        TunnelParam* param = handler->getParam();
        EXPECT_EQ(param->tunnelConnectStatusCode, c.status);
        EXPECT_EQ(param->connectError, c.error);
        EXPECT_EQ(handler->state(), c.status == 20 ? TunnelHandler::CONNECTING : TunnelHandler::FAILED);
        // For a case that isn't reported the expected list is empty, so a report that comes too
        // early fails here as well.
        EXPECT_EQ(owner.downs, c.reported ? std::vector<ConnectError*>{c.error} : std::vector<ConnectError*>{});
        if (!c.media && c.error->reconnect) {
            EXPECT_EQ(TunnelConfig::ifc()->createMediaParam(), nullptr) << "the record must be withdrawn";
        }
        deleteHandler();
        // The record in the settings outlives the handler that used it, so it is removed before
        // the next case.
        TunnelConfig::ifc()->setTunnelParam(nullptr);
    }
}

// A refusing server ends only its own road. A pass whose last road refused while another is
// retried reports that other road's failure; when every road has refused, the walk stops.
TEST_F(TunnelHandlerTest, ARefusingServerEndsItsRoadAndTheWalkOnlyWhenAllRefused)
{
    struct Case {
        const char* name;
        std::vector<ConnectError*> failures; // one per road, in the order tried
        ConnectError* reported;
        TunnelHandler::State state;
    };
    // In the second case the last road refuses, which ends the pass, but the second road was
    // merely unreachable and can be tried again. So its TCP_CONN_FAILED is what the owner hears,
    // and the handler stays in CONNECTING.
    const Case cases[] = {
        {"all refuse", {ConnectError::SSL_CONN_FAILED, ConnectError::SSL_CONN_FAILED}, ConnectError::SSL_CONN_FAILED,
         TunnelHandler::FAILED},
        {"one refuses, one is unreachable",
         {ConnectError::SSL_CONN_FAILED, ConnectError::TCP_CONN_FAILED, ConnectError::SSL_CONN_FAILED},
         ConnectError::TCP_CONN_FAILED, TunnelHandler::CONNECTING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One server per failure, so the last failure is also the end of the pass.
        configureServers(static_cast<int>(c.failures.size()));
        makeControl();
        for (size_t i = 0; i < c.failures.size(); ++i) {
            ASSERT_EQ(handler->getParam()->serverPort, ports[i]);
            // Checked before each failure: nothing may be reported while the walk still has
            // entries ahead.
            EXPECT_TRUE(owner.downs.empty());
            handler->connIsDown(c.failures[i]);
            if (i + 1 < c.failures.size()) {
                // The next entry is taken when the iterator's short wait fires, so the reactor has
                // to run until the record shows the next port. After the last failure there is no
                // such entry to wait for.
                ASSERT_TRUE(runUntil(
                    reactor, [&] { return handler->getParam()->serverPort == ports[i + 1]; }, 1.0));
            }
        }
        EXPECT_EQ(owner.downs, std::vector<ConnectError*>{c.reported});
        EXPECT_EQ(handler->state(), c.state);
        deleteHandler();
        TunnelConfig::ifc()->setTunnelParam(nullptr);
    }
}

TEST_F(TunnelHandlerTest, AWalkThatSucceedsOnItsThirdEntryReportsOnlyTheConnection)
{
    configureServers(3);
    makeControl();
    EXPECT_EQ(handler->getParam()->serverPort, ports[0]);
    for (int next : {ports[1], ports[2]}) {
        // The same error that ends the pass after a connection was up counts here, before any
        // connection, as a failed entry: the walk goes on without a report.
        handler->connIsDown(ConnectError::TCP_LOST);
        ASSERT_TRUE(runUntil(
            reactor, [this, next] { return handler->getParam()->serverPort == next; }, 1.0));
    }
    FakeTunnelConnection connection;
    handler->connIsUp(&connection);

    EXPECT_TRUE(owner.downs.empty());
    EXPECT_EQ(owner.ups, std::vector<TunnelConnection*>{handler}) << "the handler stands in for the connection";
    TunnelParam* param = handler->getParam();
    EXPECT_EQ(param->tunnelConnectStatusCode, 30);
    // The error left by the two failed entries is gone once a connection is up.
    EXPECT_EQ(param->connectError, nullptr);
    EXPECT_EQ(param->localPort, connection.getLocalPort());
    EXPECT_EQ(handler->getLocalPort(), connection.getLocalPort());
    // The handler makes itself the connection's listener, so that it can forward frames and learn
    // of the loss.
    EXPECT_EQ(connection.listener, handler);
    TunnelParam* media = TunnelConfig::ifc()->createMediaParam();
    ASSERT_NE(media, nullptr) << "the connected record is kept in the settings";
    // The record kept is that of the third entry, the one that succeeded, not the one the walk
    // began with.
    EXPECT_EQ(media->serverPort, ports[2]);
    // The test holds a reference to the record it was given and has to release it.
    derefParam(media);
    handler->close();
    EXPECT_EQ(TunnelConfig::ifc()->createMediaParam(), nullptr) << "a closed tunnel leaves no record";
}

TEST_F(TunnelHandlerTest, ControlForwardsTheConnectionAndMediaHandsItOver)
{
    for (bool media : {false, true}) {
        SCOPED_TRACE(media ? "media" : "control");
        configureServers(1);
        if (media) {
            tunneltest::storeControlRecord(ports[0]);
            makeMedia("video", ports[0]);
        } else {
            makeControl();
        }
        tunneltest::RecordingListener listener;
        FakeTunnelConnection connection;
        // Set before there is any connection. For a media tunnel this listener is handed to the
        // connection when it comes up; for a control tunnel the handler keeps it and forwards to
        // it.
        handler->setListener(&listener);
        // An early start() is not made up for later: after the second call below, the control
        // connection has been started once, not twice.
        handler->start();
        EXPECT_EQ(connection.starts, 0);

        handler->connIsUp(&connection);
        ASSERT_EQ(owner.ups.size(), 1u);
        // The cast gives both branches one pointer type, so the choice is between the connection
        // and the handler seen as a TunnelConnection.
        EXPECT_EQ(owner.ups[0], media ? static_cast<TunnelConnection*>(&connection) : handler);
        EXPECT_EQ(connection.listener, media ? static_cast<TunnelConnectionListener*>(&listener) : handler);
        if (!media) {
            handler->start();
            EXPECT_EQ(connection.starts, 1);
            // These calls go in through the handler, which is the connection's listener, and must
            // come out at the user's listener.
            connection.listener->connIsCongested();
            connection.listener->connIsReady();
            connection.deliver("frame");
            EXPECT_EQ(listener.congested, 1);
            EXPECT_EQ(listener.ready, 1);
            EXPECT_EQ(listener.frames, std::vector<std::string>{"frame"});
        }
        deleteHandler();
        TunnelConfig::ifc()->setTunnelParam(nullptr);
    }
}

TEST_F(TunnelHandlerTest, MediaTunnelsFollowTheControlTunnelsPortAndSizeTheirSendBuffer)
{
    configureServers(1);
    struct PortCase {
        int controlPort;
        int expected;
    };
    // The media port moves by the distance of the control port from 443: 5000 + (444 - 443) =
    // 5001, 5000 + (80 - 443) = 4637, and 443 itself changes nothing.
    for (const PortCase& c : {PortCase{444, 5001}, PortCase{80, 4637}, PortCase{443, 5000}}) {
        SCOPED_TRACE("control port " + std::to_string(c.controlPort));
        tunneltest::storeControlRecord(c.controlPort);
        makeMedia("audio", 5000, 64);
        TunnelParam* param = handler->getParam();
        EXPECT_EQ(param->serverPort, c.expected);
        EXPECT_EQ(param->serverAddress, "127.0.0.1");
        EXPECT_TRUE(param->isMediaTunnel());
        EXPECT_EQ(param->legId, 7);
        EXPECT_EQ(param->challenge, 9);
        EXPECT_EQ(param->maxConnectTime, 3);
        EXPECT_EQ(param->tunnelConnectStatusCode, 20);
        deleteHandler();
    }

    // Used where a media tunnel names no bit rate of its own. Both audio sizes fit 50 times the
    // rate plus 240: 64 gives 3440, and a rate of 0 falls back to 128 and gives 6640. A name that
    // isn't audio may get no size at all, shown as -1.
    EXPECT_TRUE(engine.config.setAudioBitRate(128));
    TunnelConfig::ifc()->readConfig();
    struct BufferCase {
        const char* name;
        int bitRate;
        int expected;
    };
    for (const BufferCase& c :
         {BufferCase{"audio", 64, 3440}, BufferCase{"audio", 0, 6640}, BufferCase{"data", 0, -1}}) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.bitRate));
        // The control record stored in the last round above is still in place, as deleting a media
        // handler doesn't withdraw it.
        makeMedia(c.name, 5000, c.bitRate);
        EXPECT_EQ(handler->getParam()->sendBufferSize, c.expected);
        EXPECT_EQ(handler->getParam()->name, c.name);
        deleteHandler();
    }
    EXPECT_EQ(TunnelConfig::ifc()->getSendBufferSize("audio"), 6640);
}

TEST_F(TunnelHandlerTest, FailuresBeforeAnyAttemptReachTheOwnerFromInsideTheConstructor)
{
    struct Case {
        const char* name;
        std::function<void()> make;
        ConnectError* error;
        // Tells whether getParam() still gives a record after the failure. A media tunnel has none
        // when there is no control tunnel to take it from.
        bool hasRecord;
    };
    const Case cases[] = {
        {"control without a server", [this] { makeControl(); }, ConnectError::BAD_SERVER_ADDR, true},
        {"media without a control tunnel", [this] { makeMedia("audio", 5000); }, ConnectError::CTRL_TNL_NOT_CONN,
         false},
        {"media port mapped below 1",
         [this] {
             tunneltest::storeControlRecord(80);
             // With the control port at 80 the media port becomes 300 + (80 - 443) = -63, which is
             // no usable port.
             makeMedia("audio", 300);
         },
         ConnectError::BAD_SERVER_ADDR, true},
    };
    // The control case depends on the empty address list; the media cases name their address
    // themselves.
    EXPECT_TRUE(engine.config.setProxyServerAddresses(""));
    TunnelConfig::ifc()->readConfig();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as true so that the check below also fails when no report is made at all.
        bool heldWhenReported = true;
        // The fixture's pointer is assigned after the constructor returns, so a null pointer here
        // proves that the report came from inside it. An owner must therefore not rely on its
        // handler pointer during such a report.
        owner.onReport = [this, &heldWhenReported] { heldWhenReported = handler != nullptr; };
        c.make();
        EXPECT_EQ(owner.downs, std::vector<ConnectError*>{c.error});
        EXPECT_FALSE(heldWhenReported);
        EXPECT_EQ(handler->state(), TunnelHandler::FAILED);
        ASSERT_EQ(handler->getParam() != nullptr, c.hasRecord);
        if (c.hasRecord) {
            EXPECT_EQ(handler->getParam()->tunnelConnectStatusCode, 40);
        }
        // Must set the pointer back to null, or the next case would find the old handler when its
        // report comes.
        deleteHandler();
        TunnelConfig::ifc()->setTunnelParam(nullptr);
    }
}

TEST_F(TunnelHandlerTest, AControlTunnelOutageRefusesNewMediaTunnels)
{
    configureServers(1);
    makeControl();
    FakeTunnelConnection connection;
    handler->connIsUp(&connection);

    ConnectorRecorder mediaOwner;
    // Its owner is declared before it and so outlives it.
    TunnelHandler during("audio", &mediaOwner, "127.0.0.1", 5000, 1, 2, 64);
    EXPECT_TRUE(mediaOwner.downs.empty());
    // A media tunnel made while the control tunnel is up gets its own record.
    EXPECT_NE(during.getParam(), nullptr);

    // The loss withdraws the control record at once, before the reactor runs, so a media tunnel
    // made right after it is refused.
    handler->connIsDown(ConnectError::TCP_LOST);
    EXPECT_EQ(owner.downs, std::vector<ConnectError*>{ConnectError::TCP_LOST});
    TunnelHandler after("audio", &mediaOwner, "127.0.0.1", 5000, 1, 2, 64);
    // Both media handlers share this owner, but the list was empty before the loss, so the one
    // error belongs to the second of them.
    EXPECT_EQ(mediaOwner.downs, std::vector<ConnectError*>{ConnectError::CTRL_TNL_NOT_CONN});
}

TEST_F(TunnelHandlerTest, AfterCloseNoAttemptStartsAndNothingIsReported)
{
    configureServers(2);
    makeControl();
    FakeTunnelConnection connection;
    handler->connIsDown(ConnectError::TCP_CONN_FAILED); // the next entry is armed
    handler->close();
    // Longer than the tenth the iterator waits between entries, so an entry still armed would have
    // been taken by now.
    runFor(reactor, 0.3);
    // The record still shows the first entry, so close() also stopped the walk.
    EXPECT_EQ(handler->getParam()->serverPort, ports[0]);
    // Reports that arrive after close() are ignored: the owner hears nothing, and the handler
    // doesn't attach itself to the connection either.
    handler->connIsUp(&connection);
    handler->connIsDown(ConnectError::TCP_LOST);
    EXPECT_TRUE(owner.ups.empty());
    EXPECT_TRUE(owner.downs.empty());
    EXPECT_EQ(connection.listener, nullptr);
    deleteHandler();

    // The second half closes a tunnel that is already up, where close() must reach the connection
    // below as well.
    makeControl();
    handler->connIsUp(&connection);
    handler->close();
    EXPECT_TRUE(connection.closed);
}

TEST_F(TunnelHandlerTest, StartHandshakeNeverCallsItsListener)
{
    // Counts success and failure alike, so a call of either kind would be noticed.
    struct CountingHandshake : HandshakeListener {
        void handshakeOk() override { ++calls; }
        void handshakeFailed() override { ++calls; }
        int calls = 0;
    } handshake;
    configureServers(1);
    makeControl();
    handler->startHandshake(&handshake);
    FakeTunnelConnection connection;
    handler->connIsUp(&connection);
    // Asked again with a connection in place, since the first request was made while there was
    // none.
    handler->startHandshake(&handshake);
    // A call that was merely postponed would arrive during this time.
    runFor(reactor, 0.05);
    EXPECT_EQ(handshake.calls, 0);
}

TEST_F(TunnelHandlerTest, TheOwnerMayDeleteTheHandlerInsideItsReports)
{
    // Declared outside the loop, so it outlives each handler that attaches to it.
    FakeTunnelConnection connection;
    struct Case {
        const char* name;
        bool media;
        std::function<void(TunnelHandler*)> report;
    };
    const Case cases[] = {
        {"control up", false, [&connection](TunnelHandler* h) { h->connIsUp(&connection); }},
        {"control given up", false, [](TunnelHandler* h) { h->connIsDown(ConnectError::VD_AUTH_REJECT); }},
        {"media up", true, [&connection](TunnelHandler* h) { h->connIsUp(&connection); }},
        {"media down", true, [](TunnelHandler* h) { h->connIsDown(ConnectError::TCP_LOST); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configureServers(1);
        if (c.media) {
            tunneltest::storeControlRecord(ports[0]);
            makeMedia("audio", ports[0]);
        } else {
            makeControl();
        }
        // The handler is deleted while its own connIsUp() or connIsDown() is still running, so
        // neither may touch a member after reporting to the owner.
        owner.onReport = [this] {
            delete handler;
            handler = nullptr;
        };
        c.report(handler);
        EXPECT_EQ(handler, nullptr);
        // Also removes the deleting callback, which would otherwise still be set while the next
        // handler is made.
        owner = ConnectorRecorder();
        TunnelConfig::ifc()->setTunnelParam(nullptr);
    }
}

// An unusable entry met in the walk: the report comes from inside the iterator's timer.
TEST_F(TunnelHandlerTest, ABadEntryInTheWalkIsGivenUpAtOnceAndMayDeleteTheHandler)
{
    // The empty middle address makes a list of three entries whose second one has no usable
    // server.
    configureServers(1, "127.0.0.1,,127.0.0.1");
    makeControl();
    handler->connIsDown(ConnectError::TCP_CONN_FAILED);
    // Nothing is known about the bad entry yet; the walk reaches it when the iterator's wait
    // fires.
    EXPECT_TRUE(owner.downs.empty());
    const Reported bad = awaitReportAndDelete();
    EXPECT_EQ(owner.downs, std::vector<ConnectError*>{ConnectError::BAD_SERVER_ADDR});
    // The walk ends there although a third, usable entry follows: a bad address is given up and
    // not stepped over.
    EXPECT_EQ(bad.status, 40);
    EXPECT_EQ(handler, nullptr);
}

} // namespace
