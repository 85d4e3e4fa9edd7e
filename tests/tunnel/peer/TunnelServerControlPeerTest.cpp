// The test tunnel server in control mode, driven through the engine's own tunnel client and
// frame encoder: what it records, how it answers, and the knobs the control tunnel's tests use.
#include "net/peer/PeerUtil.h"
#include "sdk/core/ConnectError.h"
#include "support/ConfigEngine.h"
#include "support/ReactorLoop.h"
#include "tunnel/MsgType.h"
#include "tunnel/base/TunnelClient.h"
#include "tunnel/base/TunnelConfig.h"
#include "tunnel/base/TunnelConnection.h"
#include "tunnel/base/TunnelConnectionListener.h"
#include "tunnel/base/TunnelConnectorListener.h"
#include "tunnel/base/TunnelParam.h"
#include "tunnel/base/peer/ServerAccount.h"
#include "tunnel/base/peer/TunnelServerProcess.h"
#include "tunnel/peer/ControlRoad.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using testsupport::runFor;
using testsupport::runUntil;
using tunnelpeer::TunnelServerProcess;

using tunnelpeer::LOGIN_METHOD;
using tunnelpeer::LOGIN_URL;
using tunnelpeer::PASSWORD;
using tunnelpeer::USER;

using tunnelpeer::ControlRoad;

namespace {

const double LOGIN_SECONDS = 15.0;
// Long enough for an answer on loopback that is going to come.
const double QUIET_SECONDS = 0.3;

int code(MsgType* type)
{
    return type->getCode();
}

// One frame the engine received, decoded by the engine's decoder.
using Received = tunnelpeer::RoadFrame;

class TunnelServerControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        netpeer::ignoreSigpipe();
        TunnelConfig::cleanup();
        EXPECT_TRUE(engine.config.setUserId(USER));
        EXPECT_TRUE(engine.config.setUserPassword(PASSWORD));
        TunnelServerProcess::Options o = TunnelServerProcess::controlOptions(engine.config.getServiceRealm());
        server = std::make_unique<TunnelServerProcess>(o);
        ASSERT_EQ(server->error(), "");
    }

    void TearDown() override
    {
        client.reset();
        runFor(reactor, 0.02); // deferred releases
        TunnelConfig::cleanup();
    }

    // Logs in on the plain port; answers the server's number of the connection.
    int logIn()
    {
        // The server's line for this login, not one printed for an earlier connection.
        const size_t earlierLogins = server->events("LOGIN-OK").size();
        EXPECT_TRUE(engine.config.setProxyServerAddresses("127.0.0.1"));
        EXPECT_TRUE(engine.config.setProxyServerPorts(std::to_string(server->tcpPort()) + ":false"));
        TunnelConfig::ifc()->readConfig();
        TunnelParam* param = TunnelConfig::ifc()->createControlParam(0, 0);
        client = std::make_unique<TunnelClient>("control", &road, param);
        derefParam(param);
        const bool settled = runUntil(
            reactor, [&] { return road.up != nullptr || !road.errors.empty(); }, LOGIN_SECONDS);
        EXPECT_TRUE(settled && road.up != nullptr) << ::testing::PrintToString(road.errors) << server->log();
        EXPECT_TRUE(server->waitForEvents("LOGIN-OK", earlierLogins + 1)) << server->log();
        const std::vector<std::string> logins = server->events("LOGIN-OK");
        return logins.empty() ? 0 : TunnelServerProcess::connectionOf(logins.back());
    }

    void send(MsgType* type, int msgNo, const std::string& payload) { ASSERT_TRUE(road.send(type, msgNo, payload)); }

    // The frame at that index, once it has arrived; a default value (type null) otherwise.
    Received received(size_t index)
    {
        if (!runUntil(reactor, [&] { return road.frames.size() > index; }))
            return {};
        return road.frameAt(index);
    }

    // No frame beyond the count arrives for a while.
    void expectNoMoreFrames(size_t count)
    {
        runFor(reactor, QUIET_SECONDS);
        EXPECT_EQ(road.frames.size(), count);
    }

    testsupport::ConfigEngine engine;
    Reactor reactor;
    std::unique_ptr<TunnelServerProcess> server;
    ControlRoad road;
    std::unique_ptr<TunnelClient> client;
};

} // namespace

// The request is recorded byte for byte on the connection that logged in; the answer carries
// its number and the configured fields; a failing answer has status 0 and the error in field 1.
TEST_F(TunnelServerControlTest, ClientConfigurationIsRecordedAndAnsweredWithTheConfiguredFields)
{
    const std::vector<std::string> config = {"a.example}]b.example",
                                             "sip.example.com",
                                             "3.1.0",
                                             "http://download.example/x",
                                             "",
                                             "",
                                             "true",
                                             "false",
                                             "2.5",
                                             "1",
                                             "4",
                                             "0.75",
                                             "srv-7"};
    for (size_t i = 0; i < config.size(); ++i)
        ASSERT_TRUE(server->setConfigField(static_cast<int>(i), config[i])) << i;
    const int connection = logIn();
    ASSERT_GT(connection, 0);

    const std::string request = "3.0.0-0078;;;;0;;Symmetric;;;;10.0.0.2;;;;4711";
    send(MsgType::GET_CLIENT_CONFIG, 4242, request);
    ASSERT_TRUE(server->waitForControlFrame(code(MsgType::GET_CLIENT_CONFIG))) << server->log();
    const TunnelServerProcess::ControlFrame recorded = server->controlFrames().front();
    EXPECT_EQ(recorded.type, code(MsgType::GET_CLIENT_CONFIG));
    EXPECT_EQ(recorded.msgNo, 4242);
    EXPECT_EQ(recorded.status, 1);
    EXPECT_EQ(recorded.payload, request);
    EXPECT_EQ(recorded.connection, connection);

    const Received answer = received(0);
    EXPECT_EQ(answer.type, MsgType::GET_CLIENT_CONFIG_RESP);
    EXPECT_EQ(answer.msgNo, 4242);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.fields, config);

    ASSERT_TRUE(server->fail(code(MsgType::GET_CLIENT_CONFIG), "no such client"));
    send(MsgType::GET_CLIENT_CONFIG, 4243, request);
    const Received failed = received(1);
    EXPECT_EQ(failed.type, MsgType::GET_CLIENT_CONFIG_RESP);
    EXPECT_EQ(failed.msgNo, 4243);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.fields, (std::vector<std::string>{"", "no such client"}));
}

// Answered with number and payload; withheld requests are still recorded; a delay holds the
// answer back; withholding ends when switched off.
TEST_F(TunnelServerControlTest, KeepAliveIsAnsweredWithheldAndDelayedOnCommand)
{
    const int keepAlive = code(MsgType::KEEP_ALIVE_REQUEST);
    logIn();
    send(MsgType::KEEP_ALIVE_REQUEST, 300, "a");
    Received answer = received(0);
    EXPECT_EQ(answer.type, MsgType::KEEP_ALIVE_RESPONSE);
    EXPECT_EQ(answer.msgNo, 300);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.fields, std::vector<std::string>{"a"});

    ASSERT_TRUE(server->withhold(keepAlive, true));
    send(MsgType::KEEP_ALIVE_REQUEST, 301, "a");
    ASSERT_TRUE(server->waitForControlFrame(keepAlive, 2));
    expectNoMoreFrames(1);

    ASSERT_TRUE(server->withhold(keepAlive, false));
    const int delayMs = 400;
    ASSERT_TRUE(server->delay(keepAlive, delayMs));
    const auto sent = std::chrono::steady_clock::now();
    send(MsgType::KEEP_ALIVE_REQUEST, 302, "b");
    answer = received(1);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
    EXPECT_EQ(answer.msgNo, 302);
    EXPECT_EQ(answer.fields, std::vector<std::string>{"b"});
    EXPECT_GE(waited, delayMs);
}

// Frames the server starts: a CLIENT_MSG by command, and SIP_RESPONSE echoing a SIP_REQUEST
// whose SIP text holds ";;" and line ends.
TEST_F(TunnelServerControlTest, ServerFramesReachTheEngineWhole)
{
    logIn();
    ASSERT_TRUE(server->sendClientMsg(USER, "DisableClient", "maintenance", ""));
    const Received notice = received(0);
    EXPECT_EQ(notice.type, MsgType::CLIENT_MSG);
    EXPECT_TRUE(notice.ok);
    EXPECT_EQ(notice.fields, (std::vector<std::string>{USER, "DisableClient", "maintenance"}));
    EXPECT_EQ(server->sentFrames(code(MsgType::CLIENT_MSG)).front().msgNo, notice.msgNo);

    send(MsgType::SIP_REQUEST, 77, "<usr>;;call-1;;INVITE sip:bob@example.com SIP/2.0\r\nX: a;;b\r\n\r\n");
    expectNoMoreFrames(1); // no echo unless asked

    ASSERT_TRUE(server->sipEcho(true));
    const std::string sip = "MESSAGE sip:bob@example.com SIP/2.0\r\nSubject: x;;y;z\r\n\r\nbody;;";
    send(MsgType::SIP_REQUEST, 78, "<usr>;;call-2;;" + sip);
    const Received echoed = received(1);
    EXPECT_EQ(echoed.type, MsgType::SIP_RESPONSE);
    EXPECT_EQ(echoed.msgNo, 78);
    EXPECT_EQ(echoed.fields, (std::vector<std::string>{"<usr>", "", sip}));
}

// "drop" ends the logged-in connection; the server tells which one closed.
TEST_F(TunnelServerControlTest, DropClosesTheControlConnection)
{
    const int connection = logIn();
    ASSERT_TRUE(server->drop());
    ASSERT_TRUE(runUntil(reactor, [&] { return !road.errors.empty(); })) << server->log();
    EXPECT_TRUE(server->waitForEvents("CLOSED")) << server->log();
    EXPECT_EQ(TunnelServerProcess::connectionOf(server->events("CLOSED").back()), connection);
    EXPECT_FALSE(server->sendClientMsg(USER, "displayUserMessage", "", "nobody left to tell"));
}

// A frame too short for type, number and status is reported and ends that connection; the
// server goes on serving.
TEST_F(TunnelServerControlTest, ShortFrameIsReportedAndClosesOnlyThatConnection)
{
    const int connection = logIn();
    ASSERT_NE(road.up, nullptr);
    const std::string shortFrame("\x00\x0a\x01", 3);
    ASSERT_TRUE(road.up->getSender()->sendToConn(shortFrame.data(), static_cast<int>(shortFrame.size()), false));
    ASSERT_TRUE(server->waitForEvents("MALFORMED")) << server->log();
    EXPECT_EQ(server->events("MALFORMED").front(), "MALFORMED short-frame 000a01 conn=" + std::to_string(connection));
    EXPECT_TRUE(server->controlFrames().empty());
    ASSERT_TRUE(runUntil(reactor, [&] { return !road.errors.empty(); })) << server->log();

    client.reset();
    road = ControlRoad();
    const int next = logIn();
    EXPECT_GT(next, connection);
    send(MsgType::KEEP_ALIVE_REQUEST, 9, "a");
    EXPECT_EQ(received(0).type, MsgType::KEEP_ALIVE_RESPONSE);
}
