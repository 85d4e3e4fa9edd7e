// A user's registration on a connected control tunnel: the test hands the tunnel a fake
// established connection, reads the requests it writes and delivers the server's answers.

#include "tunnel/RegistrationImpl.h"

#include "sdk/core/CallEndReason.h"
#include "sdk/core/MediaTransportType.h"
#include "sdk/core/SimpleMap.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"
#include "tunnel/ConnectUsersHandler.h"
#include "tunnel/ControlTunnelImpl.h"
#include "tunnel/ControlTunnelInfo.h"
#include "tunnel/DisconnectUsersHandler.h"
#include "tunnel/JoinLegHandler.h"
#include "tunnel/RegResListenerHandler.h"
#include "tunnel/RegisterUserHandler.h"
#include "tunnel/ReleaseLegHandler.h"
#include "tunnel/ReserveLegHandler.h"
#include "tunnel/TunnelEngine.h"
#include "tunnel/UnregResListenerHandler.h"
#include "tunnel/UnregisterUserHandler.h"
#include "tunnel/base/FakeTunnelConnection.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using tunneltest::ClientFrame;
using tunneltest::readClientFrame;
using tunneltest::serverFrame;

// What the handlers hear, in words, in order; `then` runs inside each report.
struct RegistrationHeard {
    void add(std::string line)
    {
        // Stored before `then` runs, so code inside a report finds that report already in the list
        // and can tell by the count which one it is in.
        lines.push_back(std::move(line));
        if (then)
            then();
    }
    std::vector<std::string> lines;
    std::function<void()> then;
};

// This recorder and those below turn each call into one line of text. The error is put in quotes,
// so a failure without a text shows as ''. They hold a reference to the list, which must outlive
// them.
struct RegisterRecorder : RegisterUserHandler {
    explicit RegisterRecorder(RegistrationHeard& h) : heard(h) {}
    void registerUserFailed(std::string e) override { heard.add("registerUserFailed '" + e + "'"); }
    void registerUserOk() override { heard.add("registerUserOk"); }
    RegistrationHeard& heard;
};
struct UnregisterRecorder : UnregisterUserHandler {
    explicit UnregisterRecorder(RegistrationHeard& h) : heard(h) {}
    void unregisterUserFailed(std::string e) override { heard.add("unregisterUserFailed '" + e + "'"); }
    void unregisterUserOk() override { heard.add("unregisterUserOk"); }
    RegistrationHeard& heard;
};
struct ConnectRecorder : ConnectUsersHandler {
    explicit ConnectRecorder(RegistrationHeard& h) : heard(h) {}
    void connectUsersFailed(std::string e) override { heard.add("connectUsersFailed '" + e + "'"); }
    void connectUsersOk(std::string address, int port, bool relay) override
    {
        // The relay flag is written as a word, so a test comparing lines also checks how the
        // answer's last field was read.
        heard.add("connectUsersOk " + address + " " + std::to_string(port) + (relay ? " relay" : " direct"));
    }
    RegistrationHeard& heard;
};
struct DisconnectRecorder : DisconnectUsersHandler {
    explicit DisconnectRecorder(RegistrationHeard& h) : heard(h) {}
    void disconnectUsersFailed(std::string e) override { heard.add("disconnectUsersFailed '" + e + "'"); }
    void disconnectUsersOk() override { heard.add("disconnectUsersOk"); }
    RegistrationHeard& heard;
};
struct ReserveRecorder : ReserveLegHandler {
    explicit ReserveRecorder(RegistrationHeard& h) : heard(h) {}
    void reserveLegFailed(std::string e) override { heard.add("reserveLegFailed '" + e + "'"); }
    void reserveLegOk(std::string name, std::string address, int tcp, int udp, int leg, int challenge) override
    {
        // Writes the values in the order of the parameters, which is not the order of the answer's
        // fields: there the address comes last. A missing address leaves two spaces after the
        // name.
        heard.add("reserveLegOk " + name + " " + address + " " + std::to_string(tcp) + " " + std::to_string(udp) + " " +
                  std::to_string(leg) + " " + std::to_string(challenge));
    }
    RegistrationHeard& heard;
};
struct JoinRecorder : JoinLegHandler {
    explicit JoinRecorder(RegistrationHeard& h) : heard(h) {}
    void joinLegFailed(std::string e) override { heard.add("joinLegFailed '" + e + "'"); }
    void joinLegOk() override { heard.add("joinLegOk"); }
    RegistrationHeard& heard;
};
struct ReleaseRecorder : ReleaseLegHandler {
    explicit ReleaseRecorder(RegistrationHeard& h) : heard(h) {}
    void releaseLegFailed(std::string e) override { heard.add("releaseLegFailed '" + e + "'"); }
    void releaseLegOk() override { heard.add("releaseLegOk"); }
    RegistrationHeard& heard;
};
struct ListenerRecorder : RegResListenerHandler {
    explicit ListenerRecorder(RegistrationHeard& h) : heard(h) {}
    void regResListenerFailed(std::string e) override { heard.add("regResListenerFailed '" + e + "'"); }
    void regResListenerOk() override { heard.add("regResListenerOk"); }
    // Unlike the other reports this one answers no request; it may come any number of times while
    // the listener is registered.
    void legIsReserved(std::string remote, std::string media) override
    {
        heard.add("legIsReserved " + remote + " " + media);
    }
    RegistrationHeard& heard;
};
struct UnlistenRecorder : UnregResListenerHandler {
    explicit UnlistenRecorder(RegistrationHeard& h) : heard(h) {}
    void unregResListenerFailed(std::string e) override { heard.add("unregResListenerFailed '" + e + "'"); }
    void unregResListenerOk() override { heard.add("unregResListenerOk"); }
    RegistrationHeard& heard;
};

// One of each kind, all reporting to the same list.
struct Handlers {
    // Must stay the first member, because the recorders below are initialised with a reference to
    // it.
    RegistrationHeard heard;
    RegisterRecorder reg{heard};
    UnregisterRecorder unreg{heard};
    ConnectRecorder connect{heard};
    DisconnectRecorder disconnect{heard};
    ReserveRecorder reserve{heard};
    JoinRecorder join{heard};
    ReleaseRecorder release{heard};
    ListenerRecorder listener{heard};
    UnlistenRecorder unlisten{heard};
};

using Request = std::function<bool(Registration*, Handlers&)>;

// A connected control tunnel with alice's registration.
class ConnectedRegistration {
public:
    ConnectedRegistration()
    {
        // The engine's config is set up with the silent server before the control tunnel is asked
        // for, so the tunnel is made with that config in place.
        server_.serve(engine->config);
        tunnel = static_cast<ControlTunnelImpl*>(engine->tunnels->getControlTunnel(&listener));
        // The test plays the connection's part: it reports the fake connection as up, then
        // delivers the config answer, and only then makes the registration. Requests made by the
        // tests therefore find a tunnel that can send.
        tunnel->connIsUp(&connection);
        connection.deliver(serverFrame(MsgType::GET_CLIENT_CONFIG_RESP, 1, true, "a;;sip.example.org"));
        registration = tunnel->createRegistration("alice");
        // Drops what the set-up wrote, so counts of sends start at zero and the last send is the
        // test's own.
        connection.sends.clear();
    }
    ~ConnectedRegistration() = default;
    ConnectedRegistration(const ConnectedRegistration&) = delete;
    ConnectedRegistration& operator=(const ConnectedRegistration&) = delete;

    // The last request written, and its message number.
    ClientFrame lastSent() const { return readClientFrame(connection.sends.back()); }
    // Bytes 4 and 5 hold the number, high byte first: 01 2C gives 300. The casts keep bytes from
    // 0x80 up from turning negative. Something must have been sent, since back() has no meaning on
    // an empty list.
    int lastMsgNo() const
    {
        const std::string& bytes = connection.sends.back();
        return static_cast<unsigned char>(bytes[4]) << 8 | static_cast<unsigned char>(bytes[5]);
    }
    // Delivery is direct: the handler is called before this returns, so tests compare the list
    // right after it without running the reactor.
    void answer(MsgType* type, int msgNo, bool ok, const std::string& payload)
    {
        connection.deliver(serverFrame(type, msgNo, ok, payload));
    }
    // An unchecked cast, to be used while `registration` points to a live registration; several
    // tests set it to null after closing.
    RegistrationImpl* impl() { return static_cast<RegistrationImpl*>(registration); }

private:
    tunneltest::SilentTunnelServer server_;

public:
    // Members are destroyed in reverse order, so the engine goes before the connection, the
    // listener and the reactor it works with, and the server goes last.
    Reactor reactor;
    tunneltest::RecordingTunnelListener listener;
    tunneltest::FakeTunnelConnection connection;
    std::unique_ptr<tunneltest::TunnelEngine> engine = std::make_unique<tunneltest::TunnelEngine>();
    ControlTunnelImpl* tunnel = nullptr;
    // A plain pointer that is not deleted here. After close() the object goes on a later pass, so
    // tests that close it also clear this.
    Registration* registration = nullptr;
    Handlers handlers;
};

// The set-up is a class of its own so that a test can also create it as a local, once for each
// case, as the send-failure test does.
class RegistrationTest : public ::testing::Test, public ConnectedRegistration {};

TEST_F(RegistrationTest, EachRequestWritesItsFieldsInTheServersOrder)
{
    struct Case {
        const char* name;
        Request send;
        MsgType* type;
        std::string payload;
    };
    // Each payload begins with the registration's own user, which the caller never passes; the
    // fields are joined by ";;", flags are written as true or false and enumerated values as their
    // number.
    const Case cases[] = {
        {"register", [](Registration* r, Handlers& h) { return r->registerUser(&h.reg, "softphone"); },
         MsgType::REGISTER_USER, "alice;;softphone"},
        {"connect", [](Registration* r, Handlers& h) { return r->connectUsers(&h.connect, "bob", "c1"); },
         MsgType::CONNECT_USERS, "alice;;bob;;c1"},
        {"disconnect",
         [](Registration* r, Handlers& h) {
             return r->disconnectUsers(&h.disconnect, "bob", "c1", true, CallEndReason::NORMAL);
         },
         MsgType::DISCONNECT_USERS, "alice;;bob;;c1;;true;;" + std::to_string(CallEndReason::NORMAL->code)},
        {"reserve: media name third, call id last",
         [](Registration* r, Handlers& h) {
             // The call order differs from the written one: "c1" is passed before "audio" but goes
             // last, while "audio" moves up behind the transport type 3.
             return r->reserveLeg(&h.reserve, "bob", MediaTransportType::convert(3), true, false, "c1", "audio");
         },
         MsgType::RESERVE_LEG, "alice;;bob;;3;;audio;;true;;false;;c1"},
        {"join", [](Registration* r, Handlers& h) { return r->joinLeg(&h.join, "bob", "alice", "video", 17, "c1"); },
         MsgType::JOIN_LEG, "alice;;bob;;alice;;video;;17;;c1"},
        {"release", [](Registration* r, Handlers& h) { return r->releaseLeg(&h.release, "c1", 17); },
         MsgType::RELEASE_LEG, "alice;;c1;;17"},
        {"listen", [](Registration* r, Handlers& h) { return r->regResListener(&h.listener, "c1", "bob"); },
         MsgType::REG_RES_LISTENER, "alice;;c1;;bob"},
        {"unlisten", [](Registration* r, Handlers& h) { return r->unregResListener(&h.unlisten, "c1", "bob"); },
         MsgType::UNREG_RES_LISTENER, "alice;;c1;;bob"},
        {"unregister", [](Registration* r, Handlers& h) { return r->unregisterUser(&h.unreg); },
         MsgType::UNREGISTER_USER, "alice"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(c.send(registration, handlers)) << c.name;
        EXPECT_EQ(lastSent().type, c.type->getCode()) << c.name;
        EXPECT_EQ(lastSent().payload, c.payload) << c.name;
    }
    // None of the nine has been answered, so all are still pending, including the unregister,
    // which is written like the others.
    EXPECT_EQ(impl()->pendingRequests(), 9);
    // The second unregister is refused without a send, which the unchanged count of nine below
    // confirms.
    EXPECT_FALSE(registration->unregisterUser(&handlers.unreg)) << "only once";
    EXPECT_EQ(connection.sends.size(), 9u);
    // Failures to send are reported from a later pass, so the reactor runs before the list is
    // declared empty: the refused unregister must stay silent then too.
    testsupport::runFor(reactor, 0.05);
    EXPECT_TRUE(handlers.heard.lines.empty());
}

TEST_F(RegistrationTest, AnAnswerReachesTheHandlerOfItsNumberWithTheParsedValues)
{
    struct Case {
        const char* name;
        Request send;
        bool ok;
        std::string answerFields;
        std::string heard;
    };
    // Shared by four cases, so that the same request is seen with a full answer, a damaged one, a
    // refusal and a refusal without a text.
    const auto reserve = [](Registration* r, Handlers& h) {
        return r->reserveLeg(&h.reserve, "bob", MediaTransportType::UP_DOWN_UDP_UDP, true, true, "c1", "audio");
    };
    const auto connect = [](Registration* r, Handlers& h) { return r->connectUsers(&h.connect, "bob", "c1"); };
    // Field 0 is the user and the handler's values start at field 1. Numbers are read leniently:
    // 99999999999 is held at 2147483647, "x" becomes 0, "5060x" becomes 5060, and a missing
    // address is empty. For a connect, three fields mean relay; with a fourth, just the exact word
    // "true" does, so "TRUE" gives direct.
    const Case cases[] = {
        {"reserve ok", reserve, true, "alice;;me1;;4000;;4001;;17;;99;;10.0.0.5",
         "reserveLegOk me1 10.0.0.5 4000 4001 17 99"},
        {"reserve, numbers out of range or missing", reserve, true, "alice;;me1;;99999999999;;x;;-3;;7",
         "reserveLegOk me1  2147483647 0 -3 7"},
        {"reserve refused", reserve, false, "alice;;no engine free", "reserveLegFailed 'no engine free'"},
        {"refused without a text", reserve, false, "alice", "reserveLegFailed ''"},
        {"connect, three fields: relay", connect, true, "alice;;192.168.1.9;;5060",
         "connectUsersOk 192.168.1.9 5060 relay"},
        {"connect, fourth field true", connect, true, "alice;;192.168.1.9;;5060;;true",
         "connectUsersOk 192.168.1.9 5060 relay"},
        {"connect, fourth field not exactly true", connect, true, "alice;;192.168.1.9;;5060x;;TRUE",
         "connectUsersOk 192.168.1.9 5060 direct"},
        {"register", [](Registration* r, Handlers& h) { return r->registerUser(&h.reg, "x"); }, true, "alice",
         "registerUserOk"},
        {"join", [](Registration* r, Handlers& h) { return r->joinLeg(&h.join, "bob", "alice", "audio", 1, "c1"); },
         true, "alice", "joinLegOk"},
        {"release refused", [](Registration* r, Handlers& h) { return r->releaseLeg(&h.release, "c1", 1); }, false,
         "alice;;gone", "releaseLegFailed 'gone'"},
        {"disconnect",
         [](Registration* r, Handlers& h) {
             return r->disconnectUsers(&h.disconnect, "bob", "c1", false, CallEndReason::NORMAL);
         },
         true, "alice", "disconnectUsersOk"},
    };
    for (const Case& c : cases) {
        handlers.heard.lines.clear();
        // Sent anew for each case, as an answer uses its request up; lastMsgNo() below then gives
        // the number of this very request.
        ASSERT_TRUE(c.send(registration, handlers)) << c.name;
        // The handler's kind decides, not the answer's type.
        answer(MsgType::UNKNOWN, lastMsgNo(), c.ok, c.answerFields);
        EXPECT_EQ(handlers.heard.lines, std::vector<std::string>{c.heard}) << c.name;
        // The same answer again: the first one removed the request, so the number no longer
        // matches anything and the list keeps its one line.
        answer(MsgType::UNKNOWN, lastMsgNo(), c.ok, c.answerFields);
        EXPECT_EQ(handlers.heard.lines.size(), 1u) << c.name << ": a second answer finds no request";
    }
    EXPECT_EQ(impl()->pendingRequests(), 0);
}

TEST_F(RegistrationTest, AConnectWithoutHandlerAwaitsNoAnswer)
{
    // The request is still written, but nothing is kept to wait for its answer.
    EXPECT_TRUE(registration->connectUsers(nullptr, "bob", "c1"));
    EXPECT_EQ(impl()->pendingRequests(), 0);
    // An answer to that number finds no request and must be dropped without calling the null
    // handler.
    answer(MsgType::CONNECT_USERS_RESP, lastMsgNo(), true, "alice;;1.2.3.4;;5");
}

TEST_F(RegistrationTest, LegReservedNoticesReachTheListenerOfTheirCallAndUserUntilItLeaves)
{
    ASSERT_TRUE(registration->regResListener(&handlers.listener, "c1", "bob"));
    // This answer is matched by message number. The notices below carry numbers 9 to 13, which
    // belong to no request here, and are matched by their fields instead.
    answer(MsgType::REG_RES_LISTENER_RESP, lastMsgNo(), true, "alice;;;;c1;;bob;;10.0.0.5");
    answer(MsgType::LEG_RESERVED, 9, true, "alice;;c1;;bob;;audio");
    answer(MsgType::LEG_RESERVED, 10, true, "alice;;c1;;bob;;video");
    // Neither this notice nor the next is heard: carol is not the user listened for, and c2 is not
    // the call.
    answer(MsgType::LEG_RESERVED, 11, true, "alice;;c1;;carol;;audio");
    answer(MsgType::LEG_RESERVED, 12, true, "alice;;c2;;bob;;audio");
    // Asking to leave is enough. The request is not answered here, and still the notice after it
    // no longer reaches the listener.
    registration->unregResListener(&handlers.unlisten, "c1", "bob");
    answer(MsgType::LEG_RESERVED, 13, true, "alice;;c1;;bob;;audio");
    EXPECT_EQ(handlers.heard.lines,
              (std::vector<std::string>{"regResListenerOk", "legIsReserved bob audio", "legIsReserved bob video"}));
}

TEST_F(RegistrationTest, AnUnansweredRequestFailsAfterItsTimeOutAndALateAnswerIsOnlyLogged)
{
    // Shortened before the requests are made, so that both run out after 100 ms.
    impl()->setRequestTimeout(std::chrono::milliseconds(100));
    ASSERT_TRUE(registration->registerUser(&handlers.reg, "x"));
    // Kept now, because lastMsgNo() will give the join's number once that is sent.
    const int first = lastMsgNo();
    ASSERT_TRUE(registration->joinLeg(&handlers.join, "bob", "alice", "audio", 1, "c1"));
    // Half the time-out, so a failure reported inside the call or on the next pass would be caught
    // here.
    testsupport::runFor(reactor, 0.05);
    EXPECT_TRUE(handlers.heard.lines.empty()) << "not before the time-out";
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return handlers.heard.lines.size() == 2; }));
    // A time-out carries no text, which sets it apart from a failed send, and the requests fail in
    // the order they were made.
    EXPECT_EQ(handlers.heard.lines, (std::vector<std::string>{"registerUserFailed ''", "joinLegFailed ''"}));
    // The request left the table when it timed out, so its late answer, though a success, must not
    // produce a third report.
    answer(MsgType::REGISTER_USER_RESP, first, true, "alice");
    EXPECT_EQ(handlers.heard.lines.size(), 2u);
}

// Not built on the fixture, since each case breaks its tunnel and the next needs a working one.
TEST(RegistrationSendTest, ARequestThatCannotBeSentFailsFromTheNextPassNotInsideTheCall)
{
    struct Case {
        const char* name;
        std::function<void(ConnectedRegistration&)> breakTunnel;
    };
    // Two reasons for the same failure: the tunnel has lost its connection, or it has one that
    // does not accept the message. The caller must see no difference.
    const Case cases[] = {
        {"connecting", [](ConnectedRegistration& t) { t.tunnel->connIsDown(ConnectError::TCP_LOST); }},
        {"refused by the connection", [](ConnectedRegistration& t) { t.connection.acceptSends = false; }},
    };
    for (const Case& c : cases) {
        ConnectedRegistration t;
        c.breakTunnel(t);
        // The caller learns of the failure twice, from the false returned here and later from its
        // handler. The empty list checked next shows that the handler is not entered while the
        // caller is still inside this call.
        EXPECT_FALSE(t.registration->reserveLeg(&t.handlers.reserve, "bob", MediaTransportType::GUAR_INT_TCP, false,
                                                false, "c1", "app"))
            << c.name;
        EXPECT_TRUE(t.handlers.heard.lines.empty()) << c.name;
        ASSERT_TRUE(testsupport::runUntil(t.reactor, [&] { return !t.handlers.heard.lines.empty(); })) << c.name;
        EXPECT_EQ(t.handlers.heard.lines, std::vector<std::string>{"reserveLegFailed 'Failed to send request'"});
        // A request that was not sent leaves nothing behind that could time out later and report
        // again.
        EXPECT_EQ(t.impl()->pendingRequests(), 0);
    }
}

TEST_F(RegistrationTest, AGoneHandlerIsNeverCalled)
{
    auto doomed = std::make_unique<ReserveRecorder>(handlers.heard);
    impl()->setRequestTimeout(std::chrono::milliseconds(20));
    // Two reports are left owing to the same handler: this request is sent and will time out after
    // 20 ms, while the next cannot be sent and has its failure waiting for the next pass.
    ASSERT_TRUE(
        registration->reserveLeg(doomed.get(), "bob", MediaTransportType::GUAR_INT_TCP, false, false, "c1", "a"));
    connection.acceptSends = false;
    EXPECT_FALSE(
        registration->reserveLeg(doomed.get(), "bob", MediaTransportType::GUAR_INT_TCP, false, false, "c1", "a"));
    // Destroyed before the reactor has run, so both reports find their handler gone. The 0.1 s
    // after it covers the next pass as well as the time-out.
    doomed.reset();
    testsupport::runFor(reactor, 0.1);
    EXPECT_TRUE(handlers.heard.lines.empty());
}

TEST_F(RegistrationTest, ARequestThatCouldNotBeSentIsReportedEvenWhenTheRegistrationClosesAtOnce)
{
    connection.acceptSends = false;
    EXPECT_FALSE(registration->joinLeg(&handlers.join, "bob", "alice", "audio", 1, "c1"));
    // Closes before the pass that would report the failure. The report must survive that and keep
    // its own text, not the one for requests pending at the close.
    registration->close();
    registration = nullptr;
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return !handlers.heard.lines.empty(); }));
    EXPECT_EQ(handlers.heard.lines, std::vector<std::string>{"joinLegFailed 'Failed to send request'"});
}

TEST_F(RegistrationTest, AClosedRegistrationFailsItsPendingRequestsFromALaterPassSkippingGoneHandlers)
{
    auto doomed = std::make_unique<ReserveRecorder>(handlers.heard);
    // Three requests are pending at the close, and the handler of the first will be gone by the
    // time they are told. The other two must still hear, in their order.
    ASSERT_TRUE(
        registration->reserveLeg(doomed.get(), "bob", MediaTransportType::GUAR_INT_TCP, false, false, "c1", "a"));
    ASSERT_TRUE(registration->releaseLeg(&handlers.release, "c1", 7));
    ASSERT_TRUE(registration->joinLeg(&handlers.join, "bob", "alice", "audio", 1, "c1"));
    registration->close();
    registration = nullptr;
    EXPECT_TRUE(handlers.heard.lines.empty()) << "never inside close()";
    // Destroyed after close() but before the reports, so whether a handler still exists has to be
    // asked when it is told, not when the registration closes.
    doomed.reset();
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return handlers.heard.lines.size() == 2; }));
    EXPECT_EQ(handlers.heard.lines,
              (std::vector<std::string>{"releaseLegFailed 'Registration closed before the answer came'",
                                        "joinLegFailed 'Registration closed before the answer came'"}));
}

// A media session closed while joining answers the join's failure by releasing its leg through
// the registration it holds: the closed registration must still be there to refuse it.
TEST_F(RegistrationTest, AHandlerToldOfTheCloseMayStillCallTheRegistrationAndHearsItRefused)
{
    ASSERT_TRUE(registration->joinLeg(&handlers.join, "bob", "alice", "audio", 1, "c1"));
    const std::size_t sentBeforeClose = connection.sends.size();
    // A second pointer to the registration, since the member is cleared below while the callback
    // still needs the object.
    Registration* closed = registration;
    handlers.heard.then = [&] {
        // The refused release reports a failure of its own, which runs this code again with two
        // lines in the list; the test on the count keeps it from asking a third time.
        if (handlers.heard.lines.size() == 1) {
            EXPECT_FALSE(closed->releaseLeg(&handlers.release, "c1", 1));
        }
    };
    registration->close();
    registration = nullptr;
    // Two reports, not one: the release fails as a request that cannot be sent, with that text,
    // after the join has been told of the close.
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return handlers.heard.lines.size() == 2; }));
    EXPECT_EQ(handlers.heard.lines,
              (std::vector<std::string>{"joinLegFailed 'Registration closed before the answer came'",
                                        "releaseLegFailed 'Failed to send request'"}));
    EXPECT_EQ(connection.sends.size(), sentBeforeClose) << "nothing goes out for a closed registration";
}

TEST_F(RegistrationTest, TheTunnelGoingDownFailsEveryRequestInOrderEvenWhenAHandlerClosesTheRegistration)
{
    ASSERT_TRUE(registration->registerUser(&handlers.reg, "x"));
    ASSERT_TRUE(
        registration->reserveLeg(&handlers.reserve, "bob", MediaTransportType::GUAR_INT_TCP, false, false, "c1", "a"));
    ASSERT_TRUE(registration->joinLeg(&handlers.join, "bob", "alice", "audio", 1, "c1"));
    // A second registration on the same tunnel with a list of its own, to show what closing does
    // to one that has not been told yet.
    Registration* other = tunnel->createRegistration("bob");
    RegistrationHeard otherHeard;
    RegisterRecorder otherHandler(otherHeard);
    ASSERT_TRUE(other->registerUser(&otherHandler, "y"));
    // The first failure closes both registrations: alice's while it is telling, bob's before it is told.
    handlers.heard.then = [&] {
        handlers.heard.then = nullptr;
        registration->close();
        other->close();
    };
    // The pending requests are failed inside this call: the list is compared directly below,
    // without a pass of the reactor.
    tunnel->connIsDown(ConnectError::TCP_LOST);
    // All three lines are there although the registration was closed during the first, and all
    // have the empty text of a lost tunnel, not the text given for a close.
    EXPECT_EQ(handlers.heard.lines,
              (std::vector<std::string>{"registerUserFailed ''", "reserveLegFailed ''", "joinLegFailed ''"}));
    EXPECT_TRUE(otherHeard.lines.empty()) << "closed before it was told: its failure comes from a later pass";
    // Closing takes a registration out of the table at once, even while the tunnel is still going
    // through its requests.
    EXPECT_EQ(engine->tunnels->getRegistrationTable()->size(), 0);
    EXPECT_EQ(listener.reports, (std::vector<std::string>{"up", "down TCP_LOST"}));
}

TEST_F(RegistrationTest, ARegistrationMadeAgainInsideTheOldOnesCallbackKeepsTheUserForTheSameLanProbe)
{
    testsupport::TraceCapture log("TUNNEL", "INFO");
    ASSERT_TRUE(registration->registerUser(&handlers.reg, "x"));
    Registration* again = nullptr;
    // Makes a new registration for the same user while the old one is still calling its handler.
    // The old one is replaced but cannot be deleted until that call has returned.
    handlers.heard.then = [&] {
        handlers.heard.then = nullptr;
        again = tunnel->createRegistration("alice");
    };
    answer(MsgType::REGISTER_USER_RESP, lastMsgNo(), false, "alice;;refused");
    registration = nullptr;
    ASSERT_NE(again, nullptr);
    testsupport::runFor(reactor, 0.02); // the old registration goes once its call has returned
    EXPECT_EQ(log.count("Delete tunnel-registration"), 1);
    // The user id is shared by both registrations. Had the old one removed it on its way out, the
    // new one would be left without it and the same-LAN probe would answer no for alice.
    EXPECT_EQ(log.count("Remove local user-id = alice"), 0);
    again->close(); // goes on the next pass, once whatever it had to tell has been told
    testsupport::runFor(reactor, 0.02);
    // Now the last registration for alice is gone, and the id goes with it, exactly once.
    EXPECT_EQ(log.count("Remove local user-id = alice"), 1);
}

TEST_F(RegistrationTest, MessagesGoToTheRegistrationOfField0AndANewOneReplacesTheOld)
{
    EXPECT_TRUE(tunnel->getTunnelInfo()->hasUsers());
    ASSERT_TRUE(registration->registerUser(&handlers.reg, "x"));
    Registration* again = tunnel->createRegistration("alice");
    EXPECT_EQ(engine->tunnels->getRegistrationTable()->size(), 1);
    // The number is that of the old registration's request. The message goes to alice's new
    // registration, which has no such request, so nobody hears it.
    answer(MsgType::REGISTER_USER_RESP, lastMsgNo(), true, "alice");
    EXPECT_TRUE(handlers.heard.lines.empty()) << "the old registration is gone with its requests";
    ASSERT_TRUE(again->registerUser(&handlers.reg, "x"));
    // The number is right but the user has no registration, so the message is dropped. The same
    // answer with "alice" then succeeds, which shows that the request was still waiting.
    answer(MsgType::REGISTER_USER_RESP, lastMsgNo(), true, "nobody");
    answer(MsgType::REGISTER_USER_RESP, lastMsgNo(), true, "alice");
    EXPECT_EQ(handlers.heard.lines, std::vector<std::string>{"registerUserOk"});
    again->close();
    // Holds directly after close(), before any pass of the reactor, though the object itself goes
    // later.
    EXPECT_FALSE(tunnel->getTunnelInfo()->hasUsers());
    registration = nullptr;
}

TEST_F(RegistrationTest, RequestsOfARegistrationWhoseTunnelIsGoneFailAsWithoutATunnel)
{
    // With its listener removed the tunnel goes away, while the registration stays a valid object
    // that its user may still call. The short run of the reactor lets that finish first.
    engine->tunnels->removeTunnelListener(&listener);
    testsupport::runFor(reactor, 0.05);
    // Treated like any request that cannot be sent: false now, and the failure reported to the
    // handler from a later pass.
    EXPECT_FALSE(registration->registerUser(&handlers.reg, "x"));
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return !handlers.heard.lines.empty(); }));
    EXPECT_EQ(handlers.heard.lines, std::vector<std::string>{"registerUserFailed 'Failed to send request'"});
}

} // namespace
