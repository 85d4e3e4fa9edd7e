// The test tunnel server's registration, leg and external-connection answers, driven through the
// engine's tunnel client and frame encoder; the legs it hands out are the ones its media port
// takes.
#include "net/peer/PeerUtil.h"
#include "sdk/core/ConnectError.h"
#include "support/ConfigEngine.h"
#include "support/LoopbackSocket.h"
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

const double REGISTER_LOGIN_SECONDS = 15.0;
// Long enough for an answer on loopback that is going to come.
const double REGISTER_QUIET_SECONDS = 0.3;
const char* const MEDIA_ADDRESS = "127.0.0.1";
const char* const MEDIA_HOST_NAME = "media.test";
const std::string RESERVE = std::string(USER) + ";;bob;;3;;audio;;true;;false;;call-1";

using Answer = tunnelpeer::RoadFrame;

class TunnelServerRegistrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        netpeer::ignoreSigpipe();
        TunnelConfig::cleanup();
        EXPECT_TRUE(engine.config.setUserId(USER));
        EXPECT_TRUE(engine.config.setUserPassword(PASSWORD));
        TunnelServerProcess::Options o = TunnelServerProcess::controlOptions(engine.config.getServiceRealm());
        o.legs = {"900:5"};
        server = std::make_unique<TunnelServerProcess>(o);
        ASSERT_EQ(server->error(), "");
        ASSERT_TRUE(server->setMediaHostName(MEDIA_HOST_NAME));
        logIn();
    }

    void TearDown() override
    {
        client.reset();
        runFor(reactor, 0.02); // deferred releases
        TunnelConfig::cleanup();
    }

    void logIn()
    {
        EXPECT_TRUE(engine.config.setProxyServerAddresses("127.0.0.1"));
        EXPECT_TRUE(engine.config.setProxyServerPorts(std::to_string(server->tcpPort()) + ":false"));
        TunnelConfig::ifc()->readConfig();
        TunnelParam* param = TunnelConfig::ifc()->createControlParam(0, 0);
        client = std::make_unique<TunnelClient>("control", &road, param);
        derefParam(param);
        const bool settled = runUntil(
            reactor, [&] { return road.up != nullptr || !road.errors.empty(); }, REGISTER_LOGIN_SECONDS);
        ASSERT_TRUE(settled && road.up != nullptr) << ::testing::PrintToString(road.errors) << server->log();
    }

    // Sends the request and answers the next frame the engine receives (type null: none came).
    Answer ask(MsgType* type, int msgNo, const std::string& payload)
    {
        const size_t index = road.frames.size();
        send(type, msgNo, payload);
        return received(index);
    }

    void send(MsgType* type, int msgNo, const std::string& payload) { ASSERT_TRUE(road.send(type, msgNo, payload)); }

    Answer received(size_t index)
    {
        if (!runUntil(reactor, [&] { return road.frames.size() > index; }))
            return {};
        return road.frameAt(index);
    }

    // The request was recorded, yet nothing came back for a while.
    void expectUnanswered(MsgType* type, int msgNo, const std::string& payload)
    {
        const size_t count = road.frames.size();
        const size_t recorded = server->controlFrames(type->getCode()).size();
        send(type, msgNo, payload);
        EXPECT_TRUE(server->waitForControlFrame(type->getCode(), recorded + 1)) << server->log();
        runFor(reactor, REGISTER_QUIET_SECONDS);
        EXPECT_EQ(road.frames.size(), count) << type->toString();
    }

    // A RESERVE_LEG answer's leg id and challenge; checks the other fields on the way.
    TunnelServerProcess::Leg reserve(int msgNo)
    {
        const Answer answer = ask(MsgType::RESERVE_LEG, msgNo, RESERVE);
        EXPECT_EQ(answer.type, MsgType::RESERVE_LEG_RESP);
        EXPECT_EQ(answer.msgNo, msgNo);
        EXPECT_TRUE(answer.ok);
        if (answer.fields.size() != 7) {
            ADD_FAILURE() << ::testing::PrintToString(answer.fields);
            return {};
        }
        EXPECT_EQ(answer.fields[0], USER);
        EXPECT_EQ(answer.fields[1], MEDIA_HOST_NAME);
        EXPECT_EQ(answer.fields[2], std::to_string(server->mediaPort()));
        EXPECT_EQ(answer.fields[3], std::to_string(server->udpPort()));
        EXPECT_EQ(answer.fields[6], MEDIA_ADDRESS);
        TunnelServerProcess::Leg leg;
        leg.legId = std::stoi(answer.fields[4]);
        leg.challenge = std::stoi(answer.fields[5]);
        return leg;
    }

    testsupport::ConfigEngine engine;
    Reactor reactor;
    std::unique_ptr<TunnelServerProcess> server;
    ControlRoad road;
    std::unique_ptr<TunnelClient> client;
};

} // namespace

// Every request gets the answer of the next type code, its number, status 1 and the fields it
// is meant to carry; the server records who registered.
TEST_F(TunnelServerRegistrationTest, RequestsAreAnsweredWithTheirFields)
{
    ASSERT_TRUE(server->setConnectAnswer("10.0.0.9", 7000, "true"));
    const std::string user = USER;
    struct Case {
        MsgType* request;
        std::string payload;
        MsgType* answer;
        std::vector<std::string> fields;
    };
    const std::vector<Case> cases = {
        {MsgType::REGISTER_USER, user + ";;softphone", MsgType::REGISTER_USER_RESP, {user}},
        {MsgType::CONNECT_USERS,
         user + ";;bob;;call-1",
         MsgType::CONNECT_USERS_RESP,
         {user, "10.0.0.9", "7000", "true"}},
        {MsgType::DISCONNECT_USERS, user + ";;bob;;call-1;;false;;3", MsgType::DISCONNECT_USERS_RESP, {user}},
        {MsgType::JOIN_LEG, user + ";;bob;;" + user + ";;audio;;17;;call-1", MsgType::JOIN_LEG_RESP, {user}},
        {MsgType::REG_RES_LISTENER,
         user + ";;call-1;;bob",
         MsgType::REG_RES_LISTENER_RESP,
         {user, "", "call-1", "bob", MEDIA_ADDRESS}},
        {MsgType::UNREG_RES_LISTENER, user + ";;call-1;;bob", MsgType::UNREG_RES_LISTENER_RESP, {user}},
        {MsgType::UNREGISTER_USER, user, MsgType::UNREGISTER_USER_RESP, {user}},
    };
    int msgNo = 100;
    for (const Case& c : cases) {
        const Answer answer = ask(c.request, ++msgNo, c.payload);
        EXPECT_EQ(answer.type, c.answer) << c.request->toString();
        EXPECT_EQ(answer.msgNo, msgNo) << c.request->toString();
        EXPECT_TRUE(answer.ok) << c.request->toString();
        EXPECT_EQ(answer.fields, c.fields) << c.request->toString();
    }
    EXPECT_EQ(server->registeredUsers(), std::vector<std::string>{user});
    EXPECT_EQ(server->unregisteredUsers(), std::vector<std::string>{user});

    // Without a force-relay field the answer stops after the port.
    ASSERT_TRUE(server->setConnectAnswer("10.0.0.10", 7002, ""));
    EXPECT_EQ(ask(MsgType::CONNECT_USERS, 200, user + ";;bob;;call-2").fields,
              (std::vector<std::string>{user, "10.0.0.10", "7002"}));
}

// Reserved legs get distinct ids; the media port takes exactly the reserved pairs (and the
// fixed one) until a leg is released; releasing a leg leaves the others alone.
TEST_F(TunnelServerRegistrationTest, MediaPortTakesReservedLegsUntilReleased)
{
    ASSERT_GT(server->udpPort(), 0);
    const TunnelServerProcess::Leg first = reserve(1);
    const TunnelServerProcess::Leg second = reserve(2);
    EXPECT_NE(first.legId, second.legId);
    const std::vector<TunnelServerProcess::Leg> recorded = server->reservedLegs();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].legId, first.legId);
    EXPECT_EQ(recorded[0].challenge, first.challenge);

    EXPECT_TRUE(server->helloAccepted(first.legId, first.challenge));
    EXPECT_TRUE(server->helloAccepted(second.legId, second.challenge));
    EXPECT_TRUE(server->helloAccepted(900, 5));
    EXPECT_FALSE(server->helloAccepted(first.legId, first.challenge ^ 1));
    EXPECT_FALSE(server->helloAccepted(4321, 1)); // never reserved

    const Answer released =
        ask(MsgType::RELEASE_LEG, 3, std::string(USER) + ";;call-1;;" + std::to_string(first.legId));
    EXPECT_EQ(released.type, MsgType::RELEASE_LEG_RESP);
    EXPECT_EQ(released.msgNo, 3);
    EXPECT_TRUE(released.ok);
    EXPECT_EQ(released.fields, std::vector<std::string>{USER});
    EXPECT_EQ(server->releasedLegs(), std::vector<int>{first.legId});
    EXPECT_FALSE(server->helloAccepted(first.legId, first.challenge));
    EXPECT_TRUE(server->helloAccepted(second.legId, second.challenge));
}

// The answer knobs hold for these requests too: a failing answer keeps the user in field 0 so
// that it reaches the registration, and neither it nor a withheld one reserves or registers.
TEST_F(TunnelServerRegistrationTest, FailAndWithholdApplyWithoutSideEffects)
{
    ASSERT_TRUE(server->fail(MsgType::RESERVE_LEG->getCode(), "no media engine free"));
    const Answer failed = ask(MsgType::RESERVE_LEG, 7, RESERVE);
    EXPECT_EQ(failed.type, MsgType::RESERVE_LEG_RESP);
    EXPECT_EQ(failed.msgNo, 7);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.fields, (std::vector<std::string>{USER, "no media engine free"}));

    ASSERT_TRUE(server->withhold(MsgType::REGISTER_USER->getCode(), true));
    expectUnanswered(MsgType::REGISTER_USER, 8, std::string(USER) + ";;softphone");
    EXPECT_TRUE(server->reservedLegs().empty());
    EXPECT_TRUE(server->registeredUsers().empty());

    ASSERT_TRUE(server->fail(MsgType::RESERVE_LEG->getCode(), "off"));
    reserve(9);
    EXPECT_EQ(server->reservedLegs().size(), 1u);
}

TEST_F(TunnelServerRegistrationTest, LegReservedNoticeIsSentOnCommand)
{
    ASSERT_TRUE(server->sendLegReserved(USER, "call-1", "bob", "audio"));
    const Answer notice = received(0);
    EXPECT_EQ(notice.type, MsgType::LEG_RESERVED);
    EXPECT_TRUE(notice.ok);
    EXPECT_EQ(notice.fields, (std::vector<std::string>{USER, "call-1", "bob", "audio"}));
    EXPECT_EQ(server->sentFrames(MsgType::LEG_RESERVED->getCode()).front().msgNo, notice.msgNo);
}

// "create" is answered "connUp" with a leg the media port takes, and "close" releases it
// without an answer; with the knob set "connDown" carries the text and reserves nothing.
TEST_F(TunnelServerRegistrationTest, ExternalConnectionIsAnsweredUpOrDownByKnob)
{
    // The leg's stream goes to a port of the test's own, never to whatever else listens here.
    const testsupport::SilentListener remote;
    const Answer up = ask(MsgType::EXTERNAL_CONN_REQUEST, 40, "0;;create;;127.0.0.1;;" + std::to_string(remote.port()));
    EXPECT_EQ(up.type, MsgType::EXTERNAL_CONN_RESPONSE);
    EXPECT_EQ(up.msgNo, 40);
    EXPECT_TRUE(up.ok);
    ASSERT_EQ(server->reservedLegs().size(), 1u);
    const TunnelServerProcess::Leg leg = server->reservedLegs().front();
    EXPECT_EQ(up.fields, (std::vector<std::string>{"0", "connUp", MEDIA_HOST_NAME, MEDIA_ADDRESS,
                                                   std::to_string(server->mediaPort()), std::to_string(leg.legId),
                                                   std::to_string(leg.challenge)}));
    EXPECT_TRUE(server->helloAccepted(leg.legId, leg.challenge));

    expectUnanswered(MsgType::EXTERNAL_CONN_REQUEST, 41, "0;;close");
    EXPECT_EQ(server->releasedLegs(), std::vector<int>{leg.legId});
    EXPECT_FALSE(server->helloAccepted(leg.legId, leg.challenge));

    ASSERT_TRUE(server->answerExternalDown("host unreachable"));
    const Answer down = ask(MsgType::EXTERNAL_CONN_REQUEST, 42, "1;;create;;192.0.2.1;;80");
    EXPECT_EQ(down.type, MsgType::EXTERNAL_CONN_RESPONSE);
    EXPECT_EQ(down.msgNo, 42);
    EXPECT_EQ(down.fields, (std::vector<std::string>{"1", "connDown", "host unreachable"}));
    EXPECT_EQ(server->reservedLegs().size(), 1u);
}

// The media engine takes a leg's kind from the request that reserved it: UDP both ways (code 3)
// gives a udp leg, any other transport type a datagram leg, an external connection a stream
// leg; a reserved leg keeps its call id and media name for pairing.
TEST_F(TunnelServerRegistrationTest, ReservedLegsTakeTheirKindFromTheRequest)
{
    struct Case {
        std::string transport;
        std::string kind;
    };
    const std::vector<Case> cases = {{"0", "datagram"}, {"3", "udp"}, {"1", "datagram"}};
    int msgNo = 60;
    for (const Case& c : cases) {
        const Answer answer = ask(MsgType::RESERVE_LEG, ++msgNo,
                                  std::string(USER) + ";;bob;;" + c.transport + ";;video;;true;;false;;call-9");
        ASSERT_TRUE(answer.ok) << c.transport;
        const TunnelServerProcess::Leg leg = server->reservedLegs().back();
        EXPECT_EQ(leg.kind, c.kind) << c.transport;
        EXPECT_EQ(leg.callId, "call-9");
        EXPECT_EQ(leg.mediaName, "video");
    }
    ASSERT_TRUE(ask(MsgType::EXTERNAL_CONN_REQUEST, 70, "5;;create;;127.0.0.1;;9").ok);
    EXPECT_EQ(server->reservedLegs().back().kind, "stream");

    // A port that is none gets no leg.
    const size_t legs = server->reservedLegs().size();
    for (const char* port : {"70000", "0", "http"})
        EXPECT_EQ(ask(MsgType::EXTERNAL_CONN_REQUEST, 71, std::string("6;;create;;127.0.0.1;;") + port).fields,
                  (std::vector<std::string>{"6", "connDown", "Bad port"}))
            << port;
    EXPECT_EQ(server->reservedLegs().size(), legs);
}
