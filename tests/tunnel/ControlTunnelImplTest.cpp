// The control tunnel driven directly: the manager makes and opens it for a recording listener,
// the test hands it a fake established connection and the server's frames. Its handler walks
// a loopback port that accepts and never answers, so the walk stays silent.

#include "tunnel/ControlTunnelImpl.h"

#include "support/LoopbackSocket.h"
#include "support/ReactorLoop.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"
#include "tunnel/ControlTunnelInfo.h"
#include "tunnel/LanUtil.h"
#include "tunnel/TunnelEngine.h"
#include "tunnel/base/FakeTunnelConnection.h"
#include "tunnel/base/MessageClient.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using tunneltest::ClientFrame;
using tunneltest::fieldsOf;
using tunneltest::readClientFrame;
using tunneltest::serverFrame;
using Seen = tunneltest::EventRecorder::Seen;

const std::string CONNECTED_TEXT = "";

// Field 0 servers, 1 SIP address, 6..11 multi settings, 12 server version id.
std::string answerPayload(const std::string& servers, const std::string& multiConnections = "0")
{
    // Split at ;; this gives true and false as fields 6 and 7, 2.5 as field 8, multiConnections as
    // field 10 and 4.5 as field 11. The multi-settings test reads them back as audio, video,
    // measure interval, number of connections and sensitivity. The empty fields 4 and 5 hold these
    // positions: dropping one would shift whatever follows.
    return servers + ";;sip.example.org;;3.1;;http://dl;;;;;;true;;false;;2.5;;1;;" + multiConnections + ";;4.5;;srv-7";
}

// Public: the tables of cases below act on the fixture.
class ControlTunnelImplTest : public ::testing::Test {
public:
    ControlTunnelImplTest() : ControlTunnelImplTest(std::make_unique<tunneltest::TunnelEngine>()) {}
    // Derived fixtures hand in an engine built on a folder with their own vdclient.cfg, so those
    // settings are in place before the body below makes the tunnel. The default constructor comes
    // through here as well.
    explicit ControlTunnelImplTest(std::unique_ptr<tunneltest::TunnelEngine> madeEngine) : engine(std::move(madeEngine))
    {
        // Points the configuration at the silent loopback server. This has to come before
        // getControlTunnel, which opens the tunnel at once: its handler would otherwise walk
        // whatever address the configuration held before.
        server_.serve(engine->config);
        // A borrowed pointer: the manager owns the tunnel and deletes it after its last listener
        // has left. The cast opens up the calls that a connection or the keep-alive makes, such as
        // connIsUp and keepAliveMissing.
        tunnel = static_cast<ControlTunnelImpl*>(engine->tunnels->getControlTunnel(&listener));
        tunnel->setSipListener(&listener);
    }

    std::vector<Seen>& events() { return engine->recorder.events; }
    // An index past the last send gives a default frame, so a send that did not happen shows up as
    // a failed comparison and not as a read beyond the end of the vector.
    ClientFrame sent(size_t index) const
    {
        return index < connection.sends.size() ? readClientFrame(connection.sends[index]) : ClientFrame();
    }
    // ok becomes the status of the frame. Tests pass false for a refusal, and for the good answer
    // whose status must not matter.
    void deliver(MsgType* type, const std::string& payload, bool ok = true)
    {
        connection.deliver(serverFrame(type, 77, ok, payload));
    }
    void answer(const std::string& payload, bool ok = true) { deliver(MsgType::GET_CLIENT_CONFIG_RESP, payload, ok); }
    // Takes the tunnel from CONNECTING to CONNECTED. connIsUp has to come first, because it makes
    // the tunnel the listener of the connection, and that is the way the delivered answer takes.
    void connectAndAnswer(const std::string& payload = answerPayload("a.example"))
    {
        tunnel->connIsUp(&connection);
        answer(payload);
    }

private:
    // Declared first and so destroyed last: the handler inside the engine may be connected to this
    // server until the engine is gone.
    tunneltest::SilentTunnelServer server_;

public:
    Reactor reactor;
    tunneltest::RecordingTunnelListener listener;
    tunneltest::FakeTunnelConnection connection;
    // Declared after the reactor, the listener and the connection, so it is destroyed before them.
    // The tunnel it owns points to the listener and may still point to the connection.
    std::unique_ptr<tunneltest::TunnelEngine> engine;
    ControlTunnelImpl* tunnel = nullptr;
};

TEST_F(ControlTunnelImplTest, AConnectionAsksForTheClientConfigurationBeforeItDelivers)
{
    // The manager has opened the tunnel in the fixture's constructor, so the state is CONNECTING
    // although no connection has been handed over yet.
    EXPECT_EQ(tunnel->getState(), TunnelState::CONNECTING);
    tunnel->connIsUp(&connection);
    ASSERT_EQ(connection.sends.size(), 1u);
    EXPECT_EQ(connection.starts, 1);
    EXPECT_EQ(connection.listener, tunnel);

    const ClientFrame request = sent(0);
    EXPECT_EQ(request.type, MsgType::GET_CLIENT_CONFIG->getCode());
    const std::vector<std::string> fields = fieldsOf(request.payload);
    ASSERT_EQ(fields.size(), 8u) << request.payload;
    EXPECT_EQ(fields[0], "3.0.0-0078");
    // A direct connection: no proxy address, port 0, no scheme; the mapped address never goes.
    EXPECT_EQ(fields[1], "");
    EXPECT_EQ(fields[2], "0");
    EXPECT_EQ(fields[4], "");
    EXPECT_EQ(fields[6], "");
    EXPECT_EQ(fields[7], std::to_string(LanUtil::getLocalUdpPort()));
    EXPECT_EQ(tunnel->getState(), TunnelState::CONNECTING);
    EXPECT_EQ(tunnel->getTunnelInfo()->getTunnelConnectStatusCode(), Event::CONNECTING) << "up, not yet configured";
    EXPECT_TRUE(listener.reports.empty());
}

TEST_F(ControlTunnelImplTest, TheAnswerConnectsStartsTheKeepAliveAndTellsEveryone)
{
    connectAndAnswer();
    EXPECT_EQ(tunnel->getState(), TunnelState::CONNECTED);
    EXPECT_TRUE(tunnel->isConnected());
    EXPECT_EQ(events(), (std::vector<Seen>{{Event::CONNECTED, 0, CONNECTED_TEXT}}));
    EXPECT_EQ(listener.reports, std::vector<std::string>{"up"});
    // The keep-alive sends its first request at once.
    ASSERT_EQ(connection.sends.size(), 2u);
    EXPECT_EQ(sent(1).type, MsgType::KEEP_ALIVE_REQUEST->getCode());
    EXPECT_EQ(sent(1).payload, "a");

    ControlTunnelInfo* info = tunnel->getTunnelInfo();
    EXPECT_EQ(info->getSipAddress(), "sip.example.org");
    EXPECT_EQ(info->getTunnelConnectStatusCode(), Event::CONNECTED);
    EXPECT_EQ(info->getLocalTunnelPort(), 4711);
    EXPECT_EQ(info->getServerVersionId(), "srv-7");
    // The version id from the last field of the answer is kept twice, in the info of this tunnel
    // and in the shared TunnelConfig.
    EXPECT_EQ(TunnelConfig::ifc()->getServerVersionId(), "srv-7");
}

// Some services leave the status byte 0 on a good answer: the fields decide.
TEST_F(ControlTunnelImplTest, AnAnswerWithTheConfigurationFieldsConnectsWhateverItsStatusByte)
{
    tunnel->connIsUp(&connection);
    answer(answerPayload("a.example"), false);
    testsupport::runFor(reactor, 0.05); // a refusal would end the connection from the next pass
    EXPECT_EQ(tunnel->getState(), TunnelState::CONNECTED);
    EXPECT_EQ(events(), (std::vector<Seen>{{Event::CONNECTED, 0, CONNECTED_TEXT}}));
    EXPECT_EQ(listener.reports, std::vector<std::string>{"up"});
    EXPECT_EQ(tunnel->getTunnelInfo()->getSipAddress(), "sip.example.org");
}

TEST_F(ControlTunnelImplTest, AServerListReplacesTheConfiguredOneOnlyWithTwoEntriesOrMore)
{
    struct Case {
        const char* servers;
        std::vector<std::string> expected;
    };
    // The rows build on each other and must keep their order. A single entry leaves the address
    // that the fixture configured, two entries separated by }] replace it, and the empty list of
    // the third row leaves the two addresses stored by the second.
    const Case cases[] = {
        {"one.example", {"127.0.0.1"}},
        {"one.example}]two.example", {"one.example", "two.example"}},
        {"", {"one.example", "two.example"}},
    };
    tunnel->connIsUp(&connection);
    for (const Case& c : cases) {
        // Later rows answer a tunnel that is CONNECTED already: a further configuration is still
        // read and applied.
        answer(answerPayload(c.servers));
        EXPECT_EQ(TunnelConfig::ifc()->getProxyServerAddresses(), c.expected) << c.servers;
    }
}

class RedirectDisabledTest : public ControlTunnelImplTest {
protected:
    RedirectDisabledTest() : ControlTunnelImplTest(engineWith("[Tunnel]\ndisableTunnelRedirect=true\n")) {}
    // Static because it supplies the argument of the base constructor and so runs before the
    // fixture object has been built.
    static std::unique_ptr<tunneltest::TunnelEngine> engineWith(const std::string& file)
    {
        // The engine gets only the path, so the folder has to outlive this call. Being static, it
        // stays until the program ends.
        static testsupport::TempDir dir;
        dir.write("vdclient.cfg", file);
        return std::make_unique<tunneltest::TunnelEngine>(dir.str());
    }
};

TEST_F(RedirectDisabledTest, AServerListIsNotStoredWhenRedirectsAreDisabled)
{
    // The list has two entries, enough to replace the configured address if redirects were
    // allowed, so the unchanged address below comes from the setting.
    connectAndAnswer(answerPayload("one.example}]two.example"));
    EXPECT_EQ(TunnelConfig::ifc()->getProxyServerAddresses(), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(tunnel->getState(), TunnelState::CONNECTED);
}

TEST_F(ControlTunnelImplTest, MultiSettingsAreTakenOnlyInServerModeAndOnlyWhenPositive)
{
    Config& config = engine->config;
    // Starting values that differ from the answer's make the outcome visible: 3 against the 0 that
    // must be ignored, and 3.0 against the 2.5 that must be taken.
    EXPECT_TRUE(config.setMultiConnections(3));
    EXPECT_TRUE(config.setMultiMeasureInterval(3.0));
    connectAndAnswer(answerPayload("a", "0"));
    EXPECT_EQ(config.getMultiConnections(), 3) << "0 keeps the configured number";
    EXPECT_TRUE(config.getEnableMultiOnAudio());
    EXPECT_FALSE(config.getEnableMultiOnVideo());
    EXPECT_EQ(config.getMultiMeasureInterval(), 2.5);
    EXPECT_EQ(config.getMultiSensitivity(), 4.5);
    answer(answerPayload("a", "4"));
    EXPECT_EQ(config.getMultiConnections(), 4);

    EXPECT_TRUE(config.setMultiConfigMode(MULTI_CONFIG_CLIENT));
    EXPECT_TRUE(config.setMultiConnections(2));
    EXPECT_TRUE(config.setEnableMultiOnAudio(false));
    // Leaves only what the next answer raises. Although its multi settings are ignored in client
    // mode, that answer still raises CONNECTED once more.
    events().clear();
    answer(answerPayload("a", "9"));
    EXPECT_EQ(config.getMultiConnections(), 2);
    EXPECT_FALSE(config.getEnableMultiOnAudio());
    EXPECT_EQ(tunnel->getState(), TunnelState::CONNECTED);
    EXPECT_EQ(events(), (std::vector<Seen>{{Event::CONNECTED, 0, CONNECTED_TEXT}}));
}

class ConfigFileTest : public ControlTunnelImplTest {
protected:
    ConfigFileTest() : ControlTunnelImplTest(engineIn(dir())) {}
    // The folder is made on the first call, which comes from the constructor's argument, and later
    // calls return the same one. That lets markFile and fileRewritten reach the file the engine
    // was built on.
    static testsupport::TempDir& dir()
    {
        static testsupport::TempDir folder;
        return folder;
    }
    static std::unique_ptr<tunneltest::TunnelEngine> engineIn(testsupport::TempDir& folder)
    {
        folder.write("vdclient.cfg", "[Tunnel]\nuserId=ann\n");
        return std::make_unique<tunneltest::TunnelEngine>(folder.str());
    }
    // A line the engine never read: a save writes the file from what it holds and drops it. The
    // file is looked at once the settings' writer has written what it was handed.
    void markFile()
    {
        // Without this wait, a save still under way could overwrite the file after the mark was
        // added, and fileRewritten would take that for a save made by the next answer.
        engine->config.waitForSaved();
        dir().write("vdclient.cfg", dir().read("vdclient.cfg") + "[Mark]\nseen=yes\n");
    }
    bool fileRewritten()
    {
        // The save runs apart from the engine thread, so looking at once could find the old file
        // and miss a rewrite that is still to come.
        engine->config.waitForSaved();
        return dir().read("vdclient.cfg").find("[Mark]") == std::string::npos;
    }
};

// The settings' writer saves what the answer changed; the engine thread does not wait for it.
TEST_F(ConfigFileTest, OnlyMultiSettingsThatChangeAreWrittenToTheFile)
{
    markFile();
    connectAndAnswer(answerPayload("a", "4"));
    EXPECT_TRUE(fileRewritten()) << "new values are saved";
    EXPECT_EQ(engine->config.getMultiConnections(), 4);

    markFile();
    answer(answerPayload("a", "4"));
    EXPECT_FALSE(fileRewritten()) << "the same values again leave the file alone";

    // No new mark is needed here: the second answer left the file alone, so the mark set before it
    // is still there to be dropped by this save.
    answer(answerPayload("a", "5"));
    EXPECT_TRUE(fileRewritten());
    EXPECT_EQ(engine->config.getMultiConnections(), 5);
    EXPECT_NE(dir().read("vdclient.cfg").find("multiConnections=5"), std::string::npos) << dir().read("vdclient.cfg");
}

// A refused or missing configuration ends the connection through the handler, which reports the
// loss and retries with its own back-off.
TEST_F(ControlTunnelImplTest, ARefusedOrUnansweredRequestEndsTheConnection)
{
    struct Case {
        const char* name;
        const char* refusal; // null: no answer
        ConnectError* error;
    };
    // Both refusals end as TCP_LOST with the description that belongs to that error, so the text
    // sent by the server does not reach the listeners. Only silence is told apart, as
    // KEEP_ALIVE_MISSING.
    const Case cases[] = {
        {"refused with an error text", ";;No such account", ConnectError::TCP_LOST},
        {"refused with an empty payload", "", ConnectError::TCP_LOST},
        {"not answered within one keep-alive interval", nullptr, ConnectError::KEEP_ALIVE_MISSING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(engine->config.setKeepAliveInterval(200));
        // TunnelConfig takes the interval over from the engine's configuration here. Without this
        // call the third row would wait for the interval read earlier.
        TunnelConfig::ifc()->readConfig();
        // Each row starts with a new walk. The recorders are cleared after it, so that nothing
        // left from the row before is counted.
        tunnel->reconnect();
        events().clear();
        listener.reports.clear();
        tunnel->connIsUp(&connection);
        if (c.refusal != nullptr) {
            answer(c.refusal, false);
            // The refusal is acted on in a later pass of the reactor, so the connection is not
            // ended while it is still handing the answer to the tunnel.
            EXPECT_TRUE(events().empty()) << "never inside the delivery of the answer";
        }
        ASSERT_TRUE(testsupport::runUntil(
            reactor, [this] { return !events().empty(); }, 3.0));
        EXPECT_EQ(events(), (std::vector<Seen>{{Event::CONNECTING, c.error->code, c.error->description}}));
        EXPECT_EQ(listener.reports, std::vector<std::string>{"down " + c.error->name});
        EXPECT_EQ(tunnel->getState(), TunnelState::CONNECTING);
        EXPECT_NE(connection.sends.size(), 0u);
    }
}

TEST_F(ControlTunnelImplTest, AnAnswerCancelsTheWatchOnTheRequest)
{
    EXPECT_TRUE(engine->config.setKeepAliveInterval(100));
    TunnelConfig::ifc()->readConfig();
    connectAndAnswer();
    events().clear();
    // Every keep-alive request is answered, so only the watch could still end the connection.
    size_t answered = 0;
    // The predicate returns false on purpose: it is there for its side effect, and the loop runs
    // for the full 0.35 s. Each call answers what was sent since the last one. Counting starts at
    // 0, so the configuration request gets a keep-alive answer too, which does no harm to a
    // connected tunnel.
    testsupport::runUntil(
        reactor,
        [&] {
            for (; answered < connection.sends.size(); ++answered)
                deliver(MsgType::KEEP_ALIVE_RESPONSE, "a");
            return false;
        },
        0.35);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(tunnel->getState(), TunnelState::CONNECTED);
}

TEST_F(ControlTunnelImplTest, OnlyTheConfigurationRequestGoesOutBeforeTheAnswer)
{
    EXPECT_FALSE(tunnel->send(MsgType::GET_CLIENT_CONFIG, 1, "x")) << "no connection yet";
    tunnel->connIsUp(&connection);
    connection.sends.clear();
    EXPECT_FALSE(tunnel->send(MsgType::REGISTER_USER, 2, "ann"));
    EXPECT_FALSE(tunnel->sendSipMsg("abc", "INVITE"));
    EXPECT_TRUE(connection.sends.empty());
    // The message type decides. The configuration request is let through as soon as a connection
    // exists, while the user registration and the SIP message above were refused without a byte
    // being written.
    EXPECT_TRUE(tunnel->send(MsgType::GET_CLIENT_CONFIG, 3, "x"));
    EXPECT_EQ(connection.sends.size(), 1u);
}

TEST_F(ControlTunnelImplTest, SipTextGoesOutWholeInItsThirdField)
{
    connectAndAnswer();
    connection.sends.clear();
    // The text contains the separator ;; itself. It goes out unescaped, which works because it is
    // the last field: a reader can take whatever follows the second separator as the text.
    const std::string text = "INVITE sip:b@x SIP/2.0\r\nX-A: 1;;2\r\n\r\n";
    EXPECT_TRUE(tunnel->sendSipMsg("abc", text));
    ASSERT_EQ(connection.sends.size(), 1u);
    EXPECT_EQ(sent(0).type, 62);
    EXPECT_EQ(sent(0).payload, "<usr>;;abc;;" + text);
}

// Through the established layer on a congested connection: SIP that no longer fits into the
// backlog is refused alone, and the tunnel stays connected; it tells how full it is, and sends
// again once the connection drains.
TEST_F(ControlTunnelImplTest, AFullBacklogRefusesSipAndLeavesTheTunnelUp)
{
    MessageClient layer(&connection);
    layer.begin();
    tunnel->connIsUp(&layer);
    const std::string config = serverFrame(MsgType::GET_CLIENT_CONFIG_RESP, 77, true, answerPayload("a.example"));
    // Behind the MessageClient layer a message needs its length in front, as two big-endian bytes.
    // The fixture's deliver adds none, so the frame is put together by hand.
    connection.deliver(tunneltest::bigEndian(static_cast<unsigned>(config.size()), 2) + config);
    ASSERT_EQ(tunnel->getState(), TunnelState::CONNECTED);
    listener.reports.clear();
    EXPECT_EQ(tunnel->getBacklog().limit, MessageClient::MAX_BACKLOG);

    connection.acceptSends = false;
    // 27 bytes of header and 60000 of body make 60027 bytes per message. Five of them, about 300
    // KB, are taken and the sixth is refused. The bound of 10 ends the loop if no send is refused.
    const std::string text = "MESSAGE sip:b@x SIP/2.0\r\n\r\n" + std::string(60000, 'm');
    int taken = 0;
    while (taken < 10 && tunnel->sendSipMsg("c", text))
        ++taken;
    EXPECT_EQ(taken, 5);
    const ControlTunnel::Backlog full = tunnel->getBacklog();
    // Shows that the refusal was due to lack of room: one more text on top of the waiting bytes
    // would exceed the limit.
    EXPECT_GT(full.bytes + text.size(), full.limit);
    // Here running into the time limit is the good outcome: the tunnel has reported nothing to its
    // listener in the meantime.
    EXPECT_FALSE(testsupport::runUntil(
        reactor, [this] { return !listener.reports.empty(); }, 0.3));
    EXPECT_EQ(tunnel->getState(), TunnelState::CONNECTED);

    connection.acceptSends = true;
    // The layer writes its waiting messages inside this call, so the backlog is empty right
    // afterwards without a pass of the reactor.
    layer.connIsReady();
    EXPECT_EQ(tunnel->getBacklog().bytes, 0u);
    EXPECT_TRUE(tunnel->sendSipMsg("c", text));
    EXPECT_TRUE(listener.reports.empty());
    // Ends the connection while the layer still exists. The layer is a local of this test and is
    // destroyed before the tunnel, which belongs to the fixture.
    tunnel->connIsDown(ConnectError::TCP_LOST);
}

TEST_F(ControlTunnelImplTest, ReceivedSipReachesTheListenerWhole)
{
    const std::string text = "SIP/2.0 200 OK\r\nX: a;;b\r\n\r\n";
    // The configuration has not been answered, yet SIP that comes in is passed on. Only the
    // sending side waits for the answer.
    tunnel->connIsUp(&connection);
    // The text starts after the second separator, behind the user and an empty field, and runs to
    // the end of the payload, so its own ;; survives.
    deliver(MsgType::SIP_RESPONSE, "ann;;;;" + text);
    EXPECT_EQ(listener.sip, std::vector<std::string>{text});
    // Frames for registrations that do not exist, and short ones, are dropped.
    deliver(MsgType::REGISTER_USER_RESP, "nobody");
    deliver(MsgType::CLIENT_MSG, "");
    connection.deliver("\1");
    EXPECT_EQ(listener.sip.size(), 1u);
}

TEST_F(ControlTunnelImplTest, AKeepAliveAnswerBeforeTheFirstConfigurationIsDropped)
{
    tunnel->connIsUp(&connection);
    deliver(MsgType::KEEP_ALIVE_RESPONSE, "a");
    EXPECT_EQ(tunnel->getState(), TunnelState::CONNECTING);
    // The one send is the configuration request; the stray answer did not start the keep-alive.
    EXPECT_EQ(connection.sends.size(), 1u);
    EXPECT_TRUE(events().empty());
}

TEST_F(ControlTunnelImplTest, ALostConnectionReconnectsOrFailsByTheErrorsFlag)
{
    struct Case {
        ConnectError* error;
        int event;
        TunnelState::Value state;
    };
    // The error decides whether the tunnel tries again: TCP_LOST leads back to CONNECTING, while
    // VD_AUTH_REJECT ends in FAILED. The listener hears "down" with the name of the error either
    // way.
    const Case cases[] = {
        {ConnectError::TCP_LOST, Event::CONNECTING, TunnelState::CONNECTING},
        {ConnectError::VD_AUTH_REJECT, Event::FAILED, TunnelState::FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error->name);
        connectAndAnswer();
        events().clear();
        listener.reports.clear();
        tunnel->connIsDown(c.error);
        EXPECT_EQ(tunnel->getState(), c.state);
        EXPECT_EQ(events(), (std::vector<Seen>{{c.event, c.error->code, c.error->description}}));
        EXPECT_EQ(listener.reports, std::vector<std::string>{"down " + c.error->name});
        EXPECT_FALSE(tunnel->sendSipMsg("abc", "x"));
        tunnel->reconnect();
    }
}

TEST_F(ControlTunnelImplTest, AMissingKeepAliveWaitsForTheHandlersNextReportToReconnect)
{
    connectAndAnswer();
    events().clear();
    listener.reports.clear();
    // The loss is reported at once, but the new walk is put off: the tunnel stays in
    // RECONNECT_PENDING until the handler reports again.
    tunnel->keepAliveMissing();
    EXPECT_EQ(tunnel->getState(), TunnelState::RECONNECT_PENDING);
    const ConnectError* missing = ConnectError::KEEP_ALIVE_MISSING;
    EXPECT_EQ(events(), (std::vector<Seen>{{Event::CONNECTING, missing->code, missing->description}}));
    EXPECT_EQ(listener.reports, std::vector<std::string>{"down KEEP_ALIVE_MISSING"});
    EXPECT_EQ(tunnel->getTunnelInfo()->getTunnelConnectStatusCode(), Event::CONNECTING);

    connection.sends.clear();
    // A connection that comes up in this state is taken merely as the awaited report. The tunnel
    // asks nothing on it and starts over.
    tunnel->connIsUp(&connection);
    EXPECT_TRUE(connection.sends.empty()) << "a new walk instead of the request";
    EXPECT_EQ(tunnel->getState(), TunnelState::CONNECTING);
    testsupport::runFor(reactor, 0.05); // the old handler goes on the next pass
}

// The fixture's server keeps its connections open and silent: the handler reports nothing, so
// the pending reconnect runs after one keep-alive interval by itself.
TEST_F(ControlTunnelImplTest, APendingReconnectDoesNotWaitForeverForTheHandler)
{
    EXPECT_TRUE(engine->config.setKeepAliveInterval(100));
    TunnelConfig::ifc()->readConfig();
    connectAndAnswer();
    tunnel->keepAliveMissing();
    ASSERT_EQ(tunnel->getState(), TunnelState::RECONNECT_PENDING);
    ASSERT_TRUE(testsupport::runUntil(
        reactor, [this] { return tunnel->getState() == TunnelState::CONNECTING; }, 2.0));
    // The two events are CONNECTED from the answer and CONNECTING from the missing keep-alive.
    EXPECT_EQ(events().size(), 2u) << "the reconnect itself raises no event";
}

// The keep-alive's own tick reports the loss; the tunnel stops it inside that tick.
TEST_F(ControlTunnelImplTest, AKeepAliveTickWithoutAnswerLeavesAReconnectPending)
{
    EXPECT_TRUE(engine->config.setKeepAliveInterval(100));
    TunnelConfig::ifc()->readConfig();
    connectAndAnswer();
    events().clear();
    // The request sent on connecting is left unanswered, so a later tick of the keep-alive finds
    // the answer missing.
    ASSERT_TRUE(testsupport::runUntil(
        reactor, [this] { return !events().empty(); }, 2.0));
    const ConnectError* missing = ConnectError::KEEP_ALIVE_MISSING;
    EXPECT_EQ(events(), (std::vector<Seen>{{Event::CONNECTING, missing->code, missing->description}}));
    EXPECT_EQ(tunnel->getState(), TunnelState::RECONNECT_PENDING);
    testsupport::runFor(reactor, 0.25);
    EXPECT_EQ(events().size(), 1u) << "the stopped keep-alive reports no more";
}

TEST_F(ControlTunnelImplTest, AfterCloseNothingChanges)
{
    tunnel->close();
    // CLOSING is final: a connection that comes up late gets no request, and its loss is not
    // reported.
    tunnel->connIsUp(&connection);
    tunnel->connIsDown(ConnectError::TCP_LOST);
    EXPECT_EQ(tunnel->getState(), TunnelState::CLOSING);
    EXPECT_TRUE(connection.sends.empty());
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(listener.reports.empty());
}

TEST_F(ControlTunnelImplTest, DisableClientFailsTellsListenersDownAndCloses)
{
    connectAndAnswer();
    events().clear();
    listener.reports.clear();
    deliver(MsgType::CLIENT_MSG, "ann;;DisableClient;;too many logins");
    const ConnectError* disabled = ConnectError::DISABLED_BY_ZRV;
    // The listeners get the error's own description, not the text that came with the message.
    EXPECT_EQ(events(), (std::vector<Seen>{{Event::FAILED, disabled->code, disabled->description}}));
    EXPECT_EQ(listener.reports, std::vector<std::string>{"down DISABLED_BY_ZRV"});
    EXPECT_EQ(tunnel->getState(), TunnelState::CLOSING);
    EXPECT_EQ(tunnel->getTunnelInfo()->getTunnelConnectStatusCode(), Event::FAILED) << "no longer shown connected";
    EXPECT_EQ(connection.stops, 1);
    // The failure has been reported, so the loss that follows the stop must not add a second
    // event.
    tunnel->connIsDown(ConnectError::TCP_LOST);
    EXPECT_EQ(events().size(), 1u);
}

// ASan: the tunnel must outlive the call in which its last listener leaves.
TEST_F(ControlTunnelImplTest, TheLastListenerMayLeaveInsideAnyReport)
{
    struct Case {
        const char* name;
        std::function<void(ControlTunnelImplTest&)> report;
    };
    const Case cases[] = {
        {"tunnelIsUp", [](ControlTunnelImplTest& t) { t.connectAndAnswer(); }},
        {"tunnelIsDown", [](ControlTunnelImplTest& t) { t.tunnel->connIsDown(ConnectError::TCP_LOST); }},
        {"tunnelIsDown from DisableClient",
         [](ControlTunnelImplTest& t) {
             t.tunnel->connIsUp(&t.connection);
             t.deliver(MsgType::CLIENT_MSG, "ann;;DisableClient;;x");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first row uses the tunnel made by the fixture. Each row loses its tunnel, so the
        // following ones ask the manager for a new one.
        if (tunnel == nullptr)
            tunnel = static_cast<ControlTunnelImpl*>(engine->tunnels->getControlTunnel(&listener));
        listener.then = [this] { tunnel->removeListener(&listener); };
        c.report(*this);
        listener.then = nullptr;
        // The manager has forgotten the tunnel already, but the object is deleted in a later pass
        // of the reactor. That is why its state can still be read on the next line.
        EXPECT_EQ(engine->tunnels->getTunnelInfo(), nullptr);
        EXPECT_EQ(tunnel->getState(), TunnelState::CLOSING);
        testsupport::runFor(reactor, 0.02);
        // The reactor has run and the tunnel is deleted, so the pointer must not be used again.
        tunnel = nullptr;
    }
}

// The pending reconnect runs on the handler's own report of its next failed attempt (the server
// port refuses), inside that report.
TEST(ControlTunnelReconnectTest, APendingReconnectReplacesTheHandlerInsideItsOwnReport)
{
    Reactor reactor;
    tunneltest::RecordingTunnelListener listener;
    tunneltest::FakeTunnelConnection connection;
    tunneltest::TunnelEngine engine;
    // Binding a port and closing the socket at once gives a number on which nobody listens, so the
    // handler's attempts are refused.
    int port = 0;
    ::close(testsupport::bindLoopback(SOCK_STREAM, port));
    tunneltest::setAccount(engine.config);
    EXPECT_TRUE(engine.config.setProxyServerAddresses("127.0.0.1"));
    EXPECT_TRUE(engine.config.setProxyServerPorts(std::to_string(port) + ":false"));
    TunnelConfig::ifc()->readConfig();
    auto* tunnel = static_cast<ControlTunnelImpl*>(engine.tunnels->getControlTunnel(&listener));
    tunnel->connIsUp(&connection);
    // Two fields are enough for the answer to count as a configuration.
    connection.deliver(serverFrame(MsgType::GET_CLIENT_CONFIG_RESP, 1, true, "a;;sip"));
    tunnel->keepAliveMissing();
    ASSERT_EQ(tunnel->getState(), TunnelState::RECONNECT_PENDING);
    // Captured from here on, so the reconnect message found below was written after the tunnel had
    // become RECONNECT_PENDING.
    testsupport::TraceCapture trace("TUNNEL", "INFO");
    ASSERT_TRUE(testsupport::runUntil(
        reactor, [&] { return trace.contains("Reconnecting tunnel"); }, 5.0));
    EXPECT_EQ(tunnel->getState(), TunnelState::CONNECTING);
    testsupport::runFor(reactor, 0.05);
}

TEST(ControlTunnelInfoTest, ATunnelThatNeverConnectedShowsConnectingAndNoAddresses)
{
    tunneltest::TunnelEngine engine;
    ControlTunnelImpl tunnel;
    ControlTunnelInfo* info = tunnel.getTunnelInfo();
    EXPECT_EQ(info->getTunnelConnectStatusCode(), 20);
    EXPECT_EQ(info->getZrvAddress(), "");
    EXPECT_EQ(info->getSipAddress(), "");
    EXPECT_EQ(info->getLocalTunnelPort(), 0);
    EXPECT_EQ(info->getConnectError(), nullptr);
    EXPECT_FALSE(info->hasUsers());
}

TEST(TunnelStateTest, NamesAndUnknownNumbers)
{
    EXPECT_EQ(TunnelState::toString(TunnelState::RECONNECT_PENDING), "RECONNECT_PENDING");
    // 5 is the last known state and 6 the first number past it; -1 checks the lower end, so a
    // number outside the range gives a text instead of a read outside the names.
    EXPECT_EQ(TunnelState::toString(5), "FAILED");
    EXPECT_EQ(TunnelState::toString(6), "UNKNOWN state 6");
    EXPECT_EQ(TunnelState::toString(-1), "UNKNOWN state -1");
}

} // namespace
