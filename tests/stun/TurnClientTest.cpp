// The TURN client against a relay the test plays on loopback: the Allocate's outcomes and
// redirects, the refresh, relayed data with Set Active Destination, framed and raw sends, which
// answers it must not believe, and ending the client in every state and from inside every
// callback. The protocol's waits run ten times faster than in the engine.

#include "stun/TurnClientSocketListener.h"
#include "stun/TurnClientTransactionInitialAllocate.h"
#include "stun/TurnClientUdpSocket.h"

#include "sdk/core/Config.h"
#include "sdk/core/Subsystems.h"
#include "stun/StunManager.h"
#include "stun/TurnClientScriptedRelay.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace turnwire;
using testsupport::runFor;
using testsupport::runUntil;
using Clock = std::chrono::steady_clock;

// Runs the TURN client over real UDP on loopback, with client and relays on one reactor in one
// thread. The fixture's steps build on each other: create opens a client, start sends its
// Allocate, establish answers that, and activate goes on to a confirmed active destination. Tests
// then send datagrams, run the reactor until something shows, and compare what the relay received
// with what the listener and the data sink recorded. The client deletes itself after kill, so the
// fixture keeps a plain pointer together with a flag that tells whether it still exists.
const std::string USER = "alice";
// 32 hex digits that stand for the 16 bytes of KEY below. The client is configured with this form
// and the relay signs with the other, so the two must change together.
const std::string KEY_HEX = "0123456789abcdef0123456789abcdef";
const std::string KEY("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef", 16);
// The relayed, mapped and peer addresses differ from each other, so a test that compares one of
// them also shows which attribute it was taken from.
const InetAddr RELAYED(40000, 0xC0000201u); // 192.0.2.1
const InetAddr MAPPED(50000, 0xC6336401u);  // 198.51.100.1
const InetAddr PEER(6000, 0xCB007101u);     // 203.0.113.1
const InetAddr OTHER_PEER(6002, 0xCB007102u);

double msSince(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The engine as the client reaches it: a configuration that holds the TURN account, and a STUN
// manager when the test makes one.
class TestEngine : public Subsystems::Engine {
public:
    // The account is set before the engine is attached, so whoever reaches the engine through
    // Subsystems finds it complete.
    explicit TestEngine(const std::string& hash)
    {
        EXPECT_TRUE(config.setTurnCredentials(USER, "realm", hash));
        Subsystems::attach(this);
    }
    ~TestEngine() { Subsystems::detach(this); }
    TestEngine(const TestEngine&) = delete;
    TestEngine& operator=(const TestEngine&) = delete;

    // Hands out a non-const pointer from a const method, which is why config is declared mutable.
    Config* getConfig() const override { return &config; }
    // Null until a test makes a manager; the client has to work in both cases.
    StunManager* getStunMgr() const override { return stunManager.get(); }
    UdpPortManager* getUdpPortManager() const override { return nullptr; }
    LogHandler* getLogHandler() const override { return nullptr; }
    TunnelMgr* getTunnelMgr() const override { return nullptr; }
    SignalHandler* getSignalHandler() const override { return nullptr; }
    SipManager* getSipMgr() const override { return nullptr; }
    EventManager* getEventMgr() const override { return nullptr; }
    Commands* getCommandHandler() const override { return nullptr; }
    bool isLocked() const override { return false; }
    std::string getActiveLocalAddress() const override { return std::string(); }
    int stopEngine(int) override { return 0; }

    mutable Config config{true};
    std::unique_ptr<StunManager> stunManager;
};

// What the owner is told; a hook may act inside the call.
struct RelayOutcome : TurnClientSocketListener {
    void onRelayEstablished() override
    {
        // Recorded before the hook runs, so a hook that kills the client counts this call among
        // those already made.
        ++established;
        establishedAt = Clock::now();
        if (whenEstablished)
            whenEstablished();
    }
    void onRelayFailed(StunFailureReason reason) override
    {
        // As above, the reason is stored first. Keeping a list rather than one value lets a second
        // report for the same relay show up as an extra entry.
        failures.push_back(reason);
        failedAt = Clock::now();
        if (whenFailed)
            whenFailed();
    }
    // True as soon as the owner has heard either result. Tests wait for this and then check which
    // of the two it was.
    bool decided() const { return established > 0 || !failures.empty(); }

    // A count and not a flag, so that being told twice would fail a test.
    int established = 0;
    std::vector<int> failures;
    Clock::time_point establishedAt;
    Clock::time_point failedAt;
    std::function<void()> whenEstablished;
    std::function<void()> whenFailed;
};

// The relayed datagrams the user receives.
struct DataSink : UdpListener {
    void onInput(char* data, int length, const InetAddr& from) override
    {
        // Copies the bytes, so the record does not depend on the receive buffer once the call is
        // over. It is stored before the hook, which may kill the client.
        got.emplace_back(std::string(data, static_cast<std::size_t>(length)), from);
        if (whenInput)
            whenInput();
    }
    void onError(std::string, QoxIcmpError) override {}
    void onClosed(std::string) override {}

    std::vector<std::pair<std::string, InetAddr>> got;
    std::function<void()> whenInput;
};

// Reports its own end, which only the client itself brings about.
class WatchedTurnSocket : public TurnClientUdpSocket {
public:
    WatchedTurnSocket(bool& gone, TurnClientSocketListener* listener, const InetAddr& server, UdpListener* data,
                      int requestedPort, unsigned int speedUp)
        : TurnClientUdpSocket(listener, server, data, 0, requestedPort, speedUp),
          gone_(gone)
    {
    }
    // Runs when the client deletes itself, and tells the fixture that its pointer must no longer
    // be used.
    ~WatchedTurnSocket() override { gone_ = true; }

private:
    // Refers to the fixture's flag, which has to outlive the client.
    bool& gone_;
};

bool isClose(const std::string& msg)
{
    const std::optional<std::string> lifetime = attribute(msg, LIFETIME);
    // The client closes a relay by sending an Allocate with LIFETIME 0. The attribute is tested
    // for presence before it is read, so an Allocate without one does not count as a close.
    return type(msg) == ALLOCATE && lifetime && read32(*lifetime, 0) == 0;
}

// A signed success with all that the client needs. The mapped address goes in its XOR form only,
// so a client reporting MAPPED must have undone the XOR.
Message allocateSuccess(const std::string& id, std::uint32_t lifetime = 600)
{
    return Message(ALLOCATE_OK, id)
        .address(RELAY_ADDRESS, RELAYED)
        .u32(LIFETIME, lifetime)
        .add(XOR_MAPPED_ADDRESS, xorAddressValue(MAPPED))
        .sign(KEY);
}

Message redirectTo(const std::string& id, const InetAddr& server)
{
    // Code 300 goes out as class 3 and number 0. The id must be that of the Allocate, or the
    // client drops the redirect.
    return Message(ALLOCATE_ERROR, id).error(300, "Try Alternate").address(ALTERNATE_SERVER, server).sign(KEY);
}

Message dataIndication(const InetAddr& from, const std::string& data)
{
    // Carries no integrity and an id of the cookie plus 12 zero bytes, as it answers no request.
    // DATA comes last because its value is written without padding.
    return Message(DATA_INDICATION, COOKIE + std::string(12, '\0')).address(REMOTE_ADDRESS, from).add(DATA, data);
}

// Holds one client at a time. Tests that loop over rows call end() or kill the client before the
// next create, which would otherwise lose the pointer to a live one.
class TurnClientTest : public ::testing::Test {
protected:
    // The members still exist while this body runs, so the close can be answered over the relay
    // and the reactor.
    ~TurnClientTest() override { end(); }

    // A client towards the relay, its local socket open on 127.0.0.1; no request sent yet.
    WatchedTurnSocket* create(int requestedPort = 0)
    {
        // Must be false before the new client exists, because its destructor is what sets it to
        // true.
        gone = false;
        // Clears the records together with their hooks. A hook therefore has to be set after
        // create, start or establish, or it is lost here.
        outcome = RelayOutcome();
        sink = DataSink();
        // Nothing in the fixture deletes this object; it goes by itself after kill. The listener
        // and the sink are passed by address and stay in place between clients.
        client = new WatchedTurnSocket(gone, &outcome, relay.address(), &sink, requestedPort, speedUp);
        // Port 0 lets the system choose a free port, which clientAddress() then reports.
        client->setLocalAddr(InetAddr(0, 0x7f000001u));
        EXPECT_TRUE(client->open(false));
        return client;
    }

    // The Allocate has gone out.
    void start(int requestedPort = 0)
    {
        create(requestedPort);
        // getRelay sends the Allocate and returns false if that fails.
        ASSERT_TRUE(client->getRelay());
        // Index 0 counts from the last clear of relay.received, so a test that starts several
        // clients has to empty the list first.
        ASSERT_TRUE(relay.await(0));
    }

    // The relay answered the Allocate with success: LIFETIME 600 unless given.
    void establish(std::uint32_t lifetime = 600)
    {
        // An ASSERT inside start only returns from start; this wrapper makes its failure end
        // establish as well.
        ASSERT_NO_FATAL_FAILURE(start());
        // The id is copied from the request, because the client matches answers by it.
        relay.reply(allocateSuccess(transactionId(relay.received[0].bytes), lifetime));
        ASSERT_TRUE(runUntil(reactor, [this] { return outcome.decided(); }));
        ASSERT_EQ(outcome.established, 1);
    }

    // The first media from PEER has started Set Active Destination, and the relay confirmed it.
    void activate()
    {
        ASSERT_NO_FATAL_FAILURE(establish());
        // Media rather than a connectivity check: the client reacts to its sender by asking the
        // relay to make PEER the active destination.
        relay.send(dataIndication(PEER, "media").bytes(), clientAddress());
        ASSERT_TRUE(runUntil(reactor, [this] { return !relay.ofType(SET_ACTIVE_DESTINATION).empty(); }));
        const std::string sad = relay.ofType(SET_ACTIVE_DESTINATION).front().bytes;
        // Sent to the client's address directly and not through reply, which would depend on which
        // datagram came last.
        relay.send(Message(SET_ACTIVE_DESTINATION_OK, transactionId(sad)).sign(KEY).bytes(), clientAddress());
        // The client gives no sign when the confirmation is read, so the reactor simply runs for a
        // short, unscaled 20 ms.
        runFor(reactor, 0.02);
    }

    // The qualified call is needed: once the relay is established, getLocalAddr() on the client
    // gives the relayed address, while the relay must send to the real local socket.
    InetAddr clientAddress() { return client->UdpSocket::getLocalAddr(); }

    // The Allocates sent after the relay was established: retransmissions of the first one
    // still under way then are left out.
    std::vector<ScriptedTurnRelay::Datagram> refreshes() const
    {
        std::vector<ScriptedTurnRelay::Datagram> out;
        for (const ScriptedTurnRelay::Datagram& d : relay.ofType(ALLOCATE)) {
            // 500 ms of the engine's time is the gap between two sends of the first Allocate, 50
            // ms at the usual speed. A refresh comes much later and carries the same bytes, so
            // only its time tells it apart.
            if (msSince(outcome.establishedAt, d.at) > ms(500))
                out.push_back(d);
        }
        return out;
    }

    // Ends a client the test left running, answering its close.
    void end()
    {
        // The order of use matters: once gone is true the pointer dangles, so it may be compared
        // but not followed.
        if (client == nullptr || gone)
            return;
        // Installed before the kill so that the close finds an answer; without one the client
        // would go through its whole schedule of repeats first.
        relay.script = [this](const ScriptedTurnRelay::Datagram& d) {
            if (isClose(d.bytes))
                relay.reply(Message(ALLOCATE_OK, transactionId(d.bytes)).sign(KEY));
        };
        client->kill();
        // A client without an established relay goes without a close, so this also ends for those
        // that failed or were never started.
        EXPECT_TRUE(runUntil(reactor, [this] { return gone; }));
        relay.script = nullptr;
    }

    // A wait of the engine's schedule as the test runs it, in seconds or in ms.
    double seconds(double engineMs) const { return engineMs / 1000.0 / speedUp; }
    // For example, 500 ms of the engine's schedule become 50 ms at a speed-up of 10 and 250 ms at
    // 2.
    double ms(double engineMs) const { return engineMs / speedUp; }

    // The protocol's waits run this many times faster than in the engine.
    unsigned int speedUp = 10;
    Reactor reactor; // first: the STUN manager's resolver lives on it
    // Declared before the relay and the client pointer, so the engine is attached before any
    // client is made.
    TestEngine engine{KEY_HEX};
    // Holds a reference to the reactor and therefore has to be declared after it, which also means
    // it is destroyed first.
    ScriptedTurnRelay relay{reactor};
    RelayOutcome outcome;
    DataSink sink;
    // True stands for no live client, which is the state before the first create.
    bool gone = true;
    WatchedTurnSocket* client = nullptr;
};

// ---- The Allocate ---------------------------------------------------------------------------

TEST_F(TurnClientTest, AllocateAnswersDecideTheRelay)
{
    ScriptedTurnRelay alternate(reactor);
    // Answers the close as well as the Allocate. After a redirect the close goes to this relay,
    // and the script that end() installs works only on the first one.
    alternate.script = [&alternate](const ScriptedTurnRelay::Datagram& d) {
        if (type(d.bytes) == ALLOCATE)
            alternate.reply(isClose(d.bytes) ? Message(ALLOCATE_OK, transactionId(d.bytes)).sign(KEY)
                                             : allocateSuccess(transactionId(d.bytes)));
    };
    struct Row {
        const char* name;
        std::function<Message(const std::string& id)> answer;
        int failure; // 0: established
        InetAddr mapped;
        bool redirected;
    };
    // Codes 300, 401 and 486 reach the owner as they came. Codes 700, 180 and 200, answers that
    // lack a needed attribute and an answer to another kind of request are all reported as
    // STUN_UNEXPECTED_REPLY instead.
    const Row rows[] = {
        {"success", [](const std::string& id) { return allocateSuccess(id); }, 0, MAPPED, false},
        {"success with MAPPED-ADDRESS only",
         [](const std::string& id) {
             // PEER serves as the mapped address here because it differs from MAPPED, so the
             // result can only come from the plain attribute.
             return Message(ALLOCATE_OK, id)
                 .address(RELAY_ADDRESS, RELAYED)
                 .u32(LIFETIME, 600)
                 .address(MAPPED_ADDRESS, PEER);
         },
         0, PEER, false},
        {"success without any mapped address",
         [](const std::string& id) {
             // Without either mapped attribute the relay is still established, and the mapped
             // address stays a default InetAddr.
             return Message(ALLOCATE_OK, id).address(RELAY_ADDRESS, RELAYED).u32(LIFETIME, 600).sign(KEY);
         },
         0, InetAddr(), false},
        {"300 with ALTERNATE-SERVER", [&](const std::string& id) { return redirectTo(id, alternate.address()); }, 0,
         MAPPED, true},
        {"300 without ALTERNATE-SERVER",
         [](const std::string& id) { return Message(ALLOCATE_ERROR, id).error(300).sign(KEY); }, 300, InetAddr(),
         false},
        {"401", [](const std::string& id) { return Message(ALLOCATE_ERROR, id).error(401, "Unauthorized"); }, 401,
         InetAddr(), false},
        {"another kind of error response",
         [](const std::string& id) { return Message(SET_ACTIVE_DESTINATION_ERROR, id).error(486).sign(KEY); }, 486,
         InetAddr(), false},
        {"an error code that would pass for one of our own reasons",
         [](const std::string& id) { return Message(ALLOCATE_ERROR, id).error(700).sign(KEY); }, STUN_UNEXPECTED_REPLY,
         InetAddr(), false},
        {"an error code of class 1",
         [](const std::string& id) { return Message(ALLOCATE_ERROR, id).error(180).sign(KEY); }, STUN_UNEXPECTED_REPLY,
         InetAddr(), false},
        {"an error code of class 2",
         [](const std::string& id) { return Message(ALLOCATE_ERROR, id).error(200).sign(KEY); }, STUN_UNEXPECTED_REPLY,
         InetAddr(), false},
        {"error response without ERROR-CODE",
         [](const std::string& id) { return Message(ALLOCATE_ERROR, id).sign(KEY); }, STUN_UNEXPECTED_REPLY, InetAddr(),
         false},
        {"success without RELAY-ADDRESS",
         [](const std::string& id) { return Message(ALLOCATE_OK, id).u32(LIFETIME, 600); }, STUN_UNEXPECTED_REPLY,
         InetAddr(), false},
        {"success without LIFETIME",
         [](const std::string& id) { return Message(ALLOCATE_OK, id).address(RELAY_ADDRESS, RELAYED); },
         STUN_UNEXPECTED_REPLY, InetAddr(), false},
        {"LIFETIME 1 leaves no time to refresh", [](const std::string& id) { return allocateSuccess(id, 1); },
         STUN_SEND_FAILED, InetAddr(), false},
        {"a Set Active Destination answer",
         [](const std::string& id) { return Message(SET_ACTIVE_DESTINATION_OK, id).sign(KEY); }, STUN_UNEXPECTED_REPLY,
         InetAddr(), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        relay.received.clear();
        alternate.received.clear();
        ASSERT_NO_FATAL_FAILURE(start());
        // A copy, because the vector may move its elements when more datagrams arrive.
        const std::string allocate = relay.received[0].bytes;
        relay.reply(row.answer(transactionId(allocate)));
        ASSERT_TRUE(runUntil(reactor, [this] { return outcome.decided(); }));
        // Lets a send that was already under way arrive before the count is taken.
        runFor(reactor, seconds(250));
        const std::size_t settled = relay.received.size() + alternate.received.size();
        // Twice the 500 ms between two sends of an Allocate, so a retransmission that was not
        // cancelled would show.
        runFor(reactor, seconds(1000));
        EXPECT_EQ(relay.received.size() + alternate.received.size(), settled) << "nothing is repeated once decided";

        if (row.failure == 0) {
            EXPECT_EQ(outcome.established, 1);
            EXPECT_TRUE(outcome.failures.empty());
            EXPECT_EQ(client->getRelayAddress(), RELAYED);
            EXPECT_EQ(client->getLocalAddr(), RELAYED) << "the socket presents the relayed address";
            EXPECT_EQ(client->getMappedAddress(), row.mapped);
        } else {
            EXPECT_EQ(outcome.established, 0);
            // Comparing the whole list also proves that the failure was reported exactly once.
            EXPECT_EQ(outcome.failures, std::vector<int>{row.failure});
        }
        // The client must name the server it ended up with, which after a redirect is the
        // alternate one.
        ScriptedTurnRelay& server = row.redirected ? alternate : relay;
        EXPECT_EQ(client->getServerAddress(), server.address());
        if (row.redirected) {
            ASSERT_FALSE(alternate.received.empty());
            EXPECT_EQ(alternate.received[0].bytes, allocate) << "the same request goes to the new server";
            // No destination is active yet, so this goes out wrapped in a Send indication, and the
            // count below can find it by type.
            client->sendTo("after redirect", 14, PEER);
            runFor(reactor, 0.02);
            EXPECT_EQ(alternate.ofType(SEND_INDICATION).size(), 1u) << "later sends go to the new server";
        }
        // Ends this row's client here; the next start would overwrite the pointer while the client
        // still held its socket and timers.
        end();
    }
}

// Relays of several calls run at once: each line of a relay and of its transactions carries the
// relay's id.
TEST_F(TurnClientTest, EveryLineOfARelayCarriesItsId)
{
    // Created before the client sends anything, so the lines about the Allocate are captured too.
    testsupport::TraceCapture trace("STUN", "DEBUG");
    ASSERT_NO_FATAL_FAILURE(establish());
    ScriptedTurnRelay stranger(reactor);
    // Provokes a line of its own kind, for a datagram dropped because of its sender.
    stranger.send("not from the server", clientAddress());
    ASSERT_TRUE(runUntil(reactor, [&] { return trace.contains("not the TURN server"); }));
    const std::string id = client->logId() + ": ";
    const std::vector<std::string> lines = trace.lines();
    // Keeps the loop below from passing on an empty or nearly empty list.
    EXPECT_GE(lines.size(), 4u) << "moves, the request, its answer and the drop";
    for (const std::string& line : lines)
        EXPECT_EQ(line.rfind(id, 0), 0u) << line;
}

TEST_F(TurnClientTest, EveryRequestIsSignedForTheConfiguredUserWithAFingerprintLast)
{
    ASSERT_NO_FATAL_FAILURE(activate());
    client->kill();
    // Nobody answers the close, so the client leaves only after the full schedule of 10900 ms,
    // about 1.09 s at this speed. The limit of 2 s leaves room for that.
    ASSERT_TRUE(runUntil(
        reactor, [this] { return gone; }, 2.0));
    for (const ScriptedTurnRelay::Datagram& d : relay.received) {
        // Send indications are not requests and are therefore left out of the checks on user name
        // and signature.
        if (type(d.bytes) == SEND_INDICATION)
            continue;
        SCOPED_TRACE(type(d.bytes));
        EXPECT_EQ(attribute(d.bytes, USERNAME).value_or(""), USER);
        // signedWith computes the HMAC over the bytes before MESSAGE-INTEGRITY, with the length
        // field as sent. The header must therefore already count the FINGERPRINT that follows when
        // the client signs.
        EXPECT_TRUE(signedWith(d.bytes, KEY));
        EXPECT_EQ(attributeTypes(d.bytes).back(), FINGERPRINT);
        EXPECT_EQ(read16(d.bytes, 2), d.bytes.size() - 20) << "the header counts the whole body";
    }
    // The last Allocate received is the close and the first datagram is the opening request; the
    // relay finds its allocation by the id they share.
    EXPECT_EQ(transactionId(relay.ofType(ALLOCATE).back().bytes), transactionId(relay.received[0].bytes))
        << "the close repeats the Allocate's id";
    EXPECT_EQ(relay.received[0].bytes.substr(4, 4), COOKIE);
}

TEST_F(TurnClientTest, UnansweredAllocateIsSentSixTimesHalfASecondApartAndFailsAtThreeSeconds)
{
    // Taken before the first send, so the measured times can only be longer than the client's own,
    // and the lower bounds below hold.
    const Clock::time_point startedAt = Clock::now();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(runUntil(reactor, [this] { return outcome.decided(); }));
    // Runs on for two more gaps to show that no seventh send and no second failure follow.
    runFor(reactor, seconds(1000));

    EXPECT_EQ(outcome.failures, std::vector<int>{STUN_NO_ANSWER});
    ASSERT_EQ(relay.received.size(), 6u);
    for (std::size_t i = 0; i < relay.received.size(); ++i) {
        EXPECT_EQ(relay.received[i].bytes, relay.received[0].bytes) << "a retransmission is the same message";
        // The sends are due at 0, 500, 1000, 1500, 2000 and 2500 ms; at a speed-up of 10 the last
        // one may not come before 250 ms.
        EXPECT_GE(msSince(startedAt, relay.received[i].at), ms(i * 500.0)) << "send " << i;
    }
    EXPECT_GE(msSince(startedAt, outcome.failedAt), ms(3000));
    // The 1500 ms of slack are not scaled, as they allow for a slow machine and not for the
    // protocol.
    EXPECT_LT(msSince(startedAt, outcome.failedAt), ms(3000) + 1500) << "given up on time";
}

TEST_F(TurnClientTest, RequestedPortTakesTheOldOrTheNewForm)
{
    struct Row {
        std::uint16_t port;
        bool oldForm;
        std::uint32_t wire;
    };
    // The old form puts the port in the upper 16 bits with 12 below, and sends 11 for no
    // particular port. The new form holds the port in the lower half, and 0x00030000 for none.
    const Row rows[] = {
        {5000, true, 5000u * 65536 + 12},
        {0, true, 11},
        {5000, false, 5000},
        {0, false, 0x00030000},
    };
    // An open client that has asked for nothing: the transactions below borrow it for sending.
    create();
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "port " << row.port << (row.oldForm ? " old" : " new"));
        relay.received.clear();
        // Lives for one pass of the loop only, so it is destroyed long before its first
        // retransmission would be due.
        TurnClientTransactionInitialAllocate allocate(nullptr, *client, row.port, row.oldForm);
        ASSERT_TRUE(allocate.start());
        ASSERT_TRUE(relay.await(0));
        // The word absent has six characters and cannot equal a four-byte value, so a request
        // without the attribute fails the comparison.
        EXPECT_EQ(attribute(relay.received[0].bytes, REQUESTED_PORT).value_or("absent"), be32(row.wire));
    }
    client->kill();
    // Checked without running the reactor: an idle client has to go during the kill call itself.
    ASSERT_TRUE(gone);

    // The client asks in the form the STUN manager names, the new one when there is no manager.
    engine.stunManager = std::make_unique<StunManager>(&engine.config);
    struct Asked {
        bool manager;
        bool oldForm;
        std::uint32_t wire;
    };
    // For port 7000 the old form is 7000 * 65536 + 12; the new form is the plain number.
    for (const Asked& asked :
         {Asked{false, false, 7000}, Asked{true, false, 7000}, Asked{true, true, 7000u * 65536 + 12}}) {
        SCOPED_TRACE(testing::Message() << (asked.manager ? "manager" : "no manager")
                                        << (asked.oldForm ? ", old" : ""));
        // Keeps the manager alive while the engine has none, so getStunMgr() returns null for this
        // row and the next row can have it back.
        std::unique_ptr<StunManager> absent;
        if (!asked.manager)
            absent = std::move(engine.stunManager);
        else
            engine.stunManager->oldRequestedPortFormat(asked.oldForm);
        relay.received.clear();
        ASSERT_NO_FATAL_FAILURE(start(7000));
        EXPECT_EQ(attribute(relay.received[0].bytes, REQUESTED_PORT).value_or("absent"), be32(asked.wire));
        // The client is ended before the manager returns, so it sees the same engine from start to
        // end.
        end();
        if (absent)
            engine.stunManager = std::move(absent);
    }
}

// Each of the first four redirects gives the Allocate a fresh schedule; later ones share what is
// left of it, so a server that keeps redirecting is given up.
TEST_F(TurnClientTest, RedirectsRestartTheScheduleFourTimesAtMost)
{
    speedUp = 2; // a retransmission that overtook a redirect would spend the schedule
    ScriptedTurnRelay other(reactor);
    struct Row {
        int redirects;
        std::size_t sendsToLastServer;
        std::size_t sendsInAll;
    };
    // With one redirect the first server gets 1 send and the second a full schedule of 6, 7 in
    // all. Four redirects cost 4 sends, and 6 follow. A fifth comes out of the last schedule and
    // leaves 5. With 1000, each of the 10 sends meets a redirect, so the last server sees a single
    // one.
    const Row rows[] = {{1, 6, 7}, {4, 6, 10}, {5, 5, 10}, {1000, 1, 10}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.redirects << " redirects");
        int redirected = 0;
        std::vector<InetAddr> servers;
        // Each relay sends the client on to the other one, as often as the row says.
        auto redirector = [&](ScriptedTurnRelay& self, ScriptedTurnRelay& next) {
            return [&](const ScriptedTurnRelay::Datagram& d) {
                // Noted for each datagram, redirected or not, so the list gives the order in which
                // the servers were tried.
                servers.push_back(self.address());
                // Redirects only while the number of datagrams is one more than the redirects
                // sent. If a retransmission slipped in, the counts would part and no further
                // redirect would go out, so a delay shows as a wrong total.
                if (redirected < row.redirects && servers.size() == static_cast<std::size_t>(redirected) + 1) {
                    ++redirected;
                    self.reply(redirectTo(transactionId(d.bytes), next.address()));
                }
            };
        };
        relay.received.clear();
        other.received.clear();
        relay.script = redirector(relay, other);
        other.script = redirector(other, relay);
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_TRUE(runUntil(reactor, [this] { return outcome.decided(); }));
        // A little longer than the 500 ms gap, so a send after the failure would still be counted.
        runFor(reactor, seconds(600));

        EXPECT_EQ(outcome.failures, std::vector<int>{STUN_NO_ANSWER});
        EXPECT_EQ(servers.size(), row.sendsInAll);
        std::size_t last = 0;
        // Walks back from the end while the server stays the same, which counts the sends after
        // the final redirect.
        for (auto it = servers.rbegin(); it != servers.rend() && *it == servers.back(); ++it)
            ++last;
        EXPECT_EQ(last, row.sendsToLastServer);
        // The scripts hold references to variables of this pass of the loop, so they must be gone
        // before it ends.
        relay.script = nullptr;
        other.script = nullptr;
        end();
    }
}

// ---- Answers the client must not believe ----------------------------------------------------

TEST_F(TurnClientTest, AnswersWithAnotherIdFromAnotherAddressOrForgedAreIgnored)
{
    ScriptedTurnRelay stranger(reactor);
    testsupport::TraceCapture trace("STUN", "DEBUG");
    const char* const WRONG_ID = "Ignoring TURN message due invalid TID: ";
    const char* const NOT_THE_SERVER = "Dropping datagram from 127.0.0.1:";
    const char* const BAD_INTEGRITY = "Bad Message-Integrity in TURN message!";
    struct Row {
        const char* name;
        // Receives the id of the real Allocate, which lets a row send an answer that is right in
        // everything but one point.
        std::function<void(const std::string& id)> send;
        const char* why; // the line that tells the drop
    };
    // Each answer is wrong in one respect: id, sender, integrity value, key or format. The last
    // one is the cookie six times over, 24 bytes whose header reads as type 0x2112 and announces
    // 42050 bytes of body where 4 follow.
    const Row rows[] = {
        {"success with another id",
         [&](const std::string&) { relay.send(allocateSuccess(COOKIE + "another-id!!").bytes(), clientAddress()); },
         WRONG_ID},
        {"success from another address",
         [&](const std::string& id) { stranger.send(allocateSuccess(id).bytes(), clientAddress()); }, NOT_THE_SERVER},
        {"redirect from another address",
         [&](const std::string& id) { stranger.send(redirectTo(id, stranger.address()).bytes(), clientAddress()); },
         NOT_THE_SERVER},
        {"401 from another address",
         [&](const std::string& id) { stranger.send(Message(ALLOCATE_ERROR, id).error(401).bytes(), clientAddress()); },
         NOT_THE_SERVER},
        {"success with a forged MESSAGE-INTEGRITY",
         [&](const std::string& id) { relay.send(allocateSuccess(id).sign(KEY, true).bytes(), clientAddress()); },
         BAD_INTEGRITY},
        {"success signed with another key",
         [&](const std::string& id) { relay.send(allocateSuccess(id).sign("other key").bytes(), clientAddress()); },
         BAD_INTEGRITY},
        {"not a message at all",
         [&](const std::string&) { relay.send(COOKIE + COOKIE + COOKIE + COOKIE + COOKIE + COOKIE, clientAddress()); },
         "Failed to parse TURN message!"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        relay.received.clear();
        stranger.received.clear();
        ASSERT_NO_FATAL_FAILURE(start());
        const std::string id = transactionId(relay.received[0].bytes);
        // Earlier rows log some of the same lines, and without this the wait below could end on
        // one of those.
        trace.clear();
        row.send(id);
        // The drop is logged when the datagram is read: wait for that, not for a fixed time.
        EXPECT_TRUE(runUntil(reactor, [&] { return trace.contains(row.why); }));
        EXPECT_FALSE(outcome.decided());
        // Shows that the stranger's redirect has not moved the client to another server.
        EXPECT_EQ(client->getServerAddress(), relay.address());

        // Uses the same id after the false answer, which proves that the drop left the transaction
        // open. It has to arrive before the Allocate's schedule of 3000 ms runs out.
        relay.send(allocateSuccess(id).bytes(), clientAddress());
        ASSERT_TRUE(runUntil(reactor, [this] { return outcome.decided(); }));
        EXPECT_EQ(outcome.established, 1) << "the real answer still counts";
        // Had the client followed the stranger's redirect or answered it, a datagram would have
        // arrived there.
        EXPECT_TRUE(stranger.received.empty());
        end();
    }
}

TEST_F(TurnClientTest, AfterARedirectTheFirstServerIsNoLongerBelieved)
{
    ScriptedTurnRelay alternate(reactor);
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string id = transactionId(relay.received[0].bytes);
    relay.reply(redirectTo(id, alternate.address()));
    // Waits until the new server has the request, so the client has certainly moved before the old
    // one speaks again.
    ASSERT_TRUE(alternate.await(0));

    // Id and signature are both right; the sender's address is the only reason to drop it.
    relay.send(allocateSuccess(id).bytes(), clientAddress());
    runFor(reactor, 0.01);
    EXPECT_FALSE(outcome.decided());

    alternate.reply(allocateSuccess(id));
    ASSERT_TRUE(runUntil(reactor, [this] { return outcome.decided(); }));
    EXPECT_EQ(outcome.established, 1);
}

TEST_F(TurnClientTest, TurnInputBeforeTheAllocateFailsTheRelayOnlyFromTheServer)
{
    ScriptedTurnRelay stranger(reactor);
    // Opened but without getRelay, so no transaction exists that an answer could belong to.
    create();
    // The same bytes are sent twice, first by the stranger and then by the relay, so the sender
    // makes the whole difference.
    stranger.send(allocateSuccess(COOKIE + "unasked-for!").bytes(), clientAddress());
    runFor(reactor, 0.02);
    EXPECT_FALSE(outcome.decided());

    relay.send(allocateSuccess(COOKIE + "unasked-for!").bytes(), clientAddress());
    ASSERT_TRUE(runUntil(reactor, [this] { return outcome.decided(); }));
    // Input from the server in a state that expects none is reported as a failure and not ignored.
    EXPECT_EQ(outcome.failures, std::vector<int>{STUN_BAD_STATE});
}

TEST_F(TurnClientTest, WithoutAValidKeyNothingIsSentAndInputIsDropped)
{
    // The first key has 31 digits, one too few, and the second has 32 characters of which the last
    // is no hex digit. The configuration accepts both, so it is the client that must refuse them.
    for (const char* hash : {"0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdeg"}) {
        SCOPED_TRACE(hash);
        EXPECT_TRUE(engine.config.setTurnCredentials(USER, "realm", hash));
        testsupport::TraceCapture trace("STUN", "WARNING");
        create();
        EXPECT_FALSE(client->getRelay());
        relay.send(allocateSuccess(COOKIE + "whatever-id!").bytes(), clientAddress());
        // Three times the gap between retransmissions, enough for one to show if the refused
        // request had left a timer behind.
        runFor(reactor, seconds(1500));
        EXPECT_TRUE(relay.received.empty());
        EXPECT_FALSE(outcome.decided()) << "neither the answer nor a retransmission may fail it";
        EXPECT_TRUE(trace.contains("Failed to parse TURN message!"));
        client->kill();
        EXPECT_TRUE(gone);
    }
}

TEST_F(TurnClientTest, AFirstSendThatFailsIsAnsweredFalseAndNothingFollows)
{
    gone = false;
    // Built by hand because create() aims at the relay, and this client needs a server address
    // with port 0.
    client = new WatchedTurnSocket(gone, &outcome, InetAddr(0, 0x7f000001u), &sink, 0, speedUp);
    client->setLocalAddr(InetAddr(0, 0x7f000001u));
    ASSERT_TRUE(client->open(false));
    EXPECT_FALSE(client->getRelay()); // nobody can be sent to at port 0
    // Longer than the Allocate's whole schedule of 3000 ms, so a transaction left running would
    // have reported its timeout by now.
    runFor(reactor, seconds(3500));
    EXPECT_FALSE(outcome.decided()) << "no retransmission goes on behind the owner's back";
}

// ---- The refresh ----------------------------------------------------------------------------

TEST_F(TurnClientTest, RefreshResendsTheAllocateThreeQuartersIntoItsLifetime)
{
    // Three quarters of 4 s are 3 s, which pass in 300 ms here; the usual 600 s would take far too
    // long to wait for.
    ASSERT_NO_FATAL_FAILURE(establish(4)); // refreshed every 3 s
    const std::string allocate = relay.received[0].bytes;

    ASSERT_TRUE(runUntil(reactor, [this] { return refreshes().size() == 1; }));
    // A copy of the datagram, as refreshes() builds a new vector on each call.
    const ScriptedTurnRelay::Datagram refresh = refreshes()[0];
    EXPECT_EQ(refresh.bytes, allocate) << "the refresh is the first Allocate, byte for byte";
    EXPECT_GE(msSince(outcome.establishedAt, refresh.at), ms(3000));
    // Answers with the lifetime of 4 again, so the next refresh is due 3 s after this one.
    relay.reply(allocateSuccess(transactionId(allocate), 4));

    ASSERT_TRUE(runUntil(reactor, [this] { return refreshes().size() == 2; }))
        << "an answered refresh waits for the next round";
    const ScriptedTurnRelay::Datagram second = refreshes()[1];
    EXPECT_GE(msSince(refresh.at, second.at), ms(3000));
    EXPECT_EQ(second.bytes, allocate);
    relay.reply(Message(ALLOCATE_ERROR, transactionId(allocate)).error(401));
    ASSERT_TRUE(runUntil(reactor, [this] { return !outcome.failures.empty(); }));
    // An error in answer to a refresh reaches the owner as STUN_UNEXPECTED_REPLY, while the same
    // 401 in answer to the first Allocate is passed on as 401.
    EXPECT_EQ(outcome.failures, std::vector<int>{STUN_UNEXPECTED_REPLY});
}

TEST_F(TurnClientTest, UnansweredRefreshIsSentNineTimesAndFailsTheRelay)
{
    ASSERT_NO_FATAL_FAILURE(establish(4));
    // Nothing answers here: the relay has no script, so the client runs through all its repeats.
    ASSERT_TRUE(runUntil(reactor, [this] { return !outcome.failures.empty(); }));

    EXPECT_EQ(outcome.failures, std::vector<int>{STUN_NO_ANSWER});
    EXPECT_EQ(refreshes().size(), 9u);
    // Both ends are stamped by the test after the reactor dispatched them, so the span may come out
    // up to a reactor tick short of the timers' own.
    const double stampSlackMs = 20;
    // 3000 + 10900 = 13900 ms of the engine's time, which is 1390 ms at a speed-up of 10, less the
    // 20 ms of slack.
    EXPECT_GE(msSince(outcome.establishedAt, outcome.failedAt), ms(3000 + 10900) - stampSlackMs)
        << "the wait for the refresh, then its whole schedule";
}

// ---- Relayed data ---------------------------------------------------------------------------

TEST_F(TurnClientTest, FirstMediaFromAPeerStartsSetActiveDestinationOnce)
{
    ASSERT_NO_FATAL_FAILURE(establish());
    const std::string check = bindingRequest();
    relay.send(dataIndication(PEER, check).bytes(), clientAddress());
    // Longer than the second between two Set Active Destination requests, so even a late one would
    // show.
    runFor(reactor, seconds(1500));
    ASSERT_EQ(sink.got.size(), 1u);
    EXPECT_EQ(sink.got[0].first, check);
    EXPECT_EQ(sink.got[0].second, PEER);
    EXPECT_TRUE(relay.ofType(SET_ACTIVE_DESTINATION).empty()) << "a connectivity check is not media";

    relay.send(dataIndication(PEER, "rtp 1").bytes(), clientAddress());
    // A second peer sends right behind the first; its data must be delivered without changing
    // which peer the request names.
    relay.send(dataIndication(OTHER_PEER, "rtp 2").bytes(), clientAddress());
    // Room for sends at 0, 1000 and 2000 ms. The check below asks for two of them only, to allow
    // for delays.
    runFor(reactor, seconds(2500));
    ASSERT_EQ(sink.got.size(), 3u);
    EXPECT_EQ(sink.got[2].second, OTHER_PEER);
    const std::vector<ScriptedTurnRelay::Datagram> sads = relay.ofType(SET_ACTIVE_DESTINATION);
    ASSERT_GE(sads.size(), 2u) << "repeated every second until answered";
    // A set, so repeats of one request collapse into a single id and a second request would add
    // another.
    std::set<std::string> ids;
    for (const ScriptedTurnRelay::Datagram& sad : sads) {
        ids.insert(transactionId(sad.bytes));
        // The eight zero bytes stand in for an absent attribute, so that address() has enough to
        // read and the comparison fails in the ordinary way.
        EXPECT_EQ(address(attribute(sad.bytes, REMOTE_ADDRESS).value_or(std::string(8, '\0'))), PEER);
    }
    EXPECT_EQ(ids.size(), 1u) << "one request, for the first peer only";

    relay.send(Message(SET_ACTIVE_DESTINATION_OK, *ids.begin()).sign(KEY).bytes(), clientAddress());
    runFor(reactor, 0.02);
    const std::size_t sent = relay.ofType(SET_ACTIVE_DESTINATION).size();
    // Two and a half repeat intervals, in which a request that was not cancelled would be sent
    // again.
    runFor(reactor, seconds(2500));
    EXPECT_EQ(relay.ofType(SET_ACTIVE_DESTINATION).size(), sent) << "an answered request is not repeated";
}

TEST_F(TurnClientTest, OnlyTheAnswerToItsOwnRequestMakesTheDestinationActive)
{
    ScriptedTurnRelay stranger(reactor);
    ASSERT_NO_FATAL_FAILURE(establish());
    relay.send(dataIndication(PEER, "rtp").bytes(), clientAddress());
    ASSERT_TRUE(runUntil(reactor, [this] { return !relay.ofType(SET_ACTIVE_DESTINATION).empty(); }));
    const std::string id = transactionId(relay.ofType(SET_ACTIVE_DESTINATION).front().bytes);

    // The right sender with a wrong id, and then the right id from a wrong sender: neither may
    // confirm the request.
    relay.send(Message(SET_ACTIVE_DESTINATION_OK, COOKIE + "another-id!!").sign(KEY).bytes(), clientAddress());
    stranger.send(Message(SET_ACTIVE_DESTINATION_OK, id).sign(KEY).bytes(), clientAddress());
    runFor(reactor, 0.02);
    // Raw sending is the visible effect of an active destination, so this send tells whether one
    // of the false answers was believed.
    client->sendTo("still framed", 12, PEER);
    runFor(reactor, 0.02);
    // got() compares whole datagrams, so text wrapped in a Send indication does not count as
    // found.
    EXPECT_FALSE(relay.got("still framed"));
    EXPECT_EQ(relay.ofType(SEND_INDICATION).size(), 1u);

    relay.send(Message(SET_ACTIVE_DESTINATION_OK, id).sign(KEY).bytes(), clientAddress());
    runFor(reactor, 0.02);
    client->sendTo("raw now", 7, PEER);
    runFor(reactor, 0.02);
    EXPECT_TRUE(relay.got("raw now"));
    // Still the one indication from before, so the second send was not framed in addition to going
    // out raw.
    EXPECT_EQ(relay.ofType(SEND_INDICATION).size(), 1u);
}

TEST_F(TurnClientTest, ActiveDestinationTravelsRawBothWaysAndOnlyThroughTheServer)
{
    ScriptedTurnRelay stranger(reactor);
    ASSERT_NO_FATAL_FAILURE(activate());
    // Removes what activate() left in the records, so the counts below start from zero.
    sink.got.clear();
    relay.received.clear();

    client->sendTo("to the active peer", 18, PEER);
    // OTHER_PEER is not the active destination, so its data still needs the indication that names
    // the receiver.
    client->sendTo("to another peer", 15, OTHER_PEER);
    runFor(reactor, 0.02);
    EXPECT_TRUE(relay.got("to the active peer"));
    // The raw text is 18 bytes long and ofType() skips anything shorter than a 20-byte header, so
    // only the framed send is found.
    const std::vector<ScriptedTurnRelay::Datagram> framed = relay.ofType(SEND_INDICATION);
    ASSERT_EQ(framed.size(), 1u);
    EXPECT_EQ(attribute(framed[0].bytes, DATA).value_or("absent"), "to another peer");

    relay.send("media from the active peer", clientAddress());
    // Raw media carries no sign of its origin, so the sender's address is all the client can judge
    // it by.
    stranger.send("media from someone else", clientAddress());
    relay.send(dataIndication(OTHER_PEER, "framed media").bytes(), clientAddress());
    runFor(reactor, 0.05);
    ASSERT_EQ(sink.got.size(), 2u);
    EXPECT_EQ(sink.got[0].first, "media from the active peer");
    // The datagram itself names no peer; the client has to supply the address of the active
    // destination.
    EXPECT_EQ(sink.got[0].second, PEER);
    EXPECT_EQ(sink.got[1].first, "framed media");
    EXPECT_EQ(sink.got[1].second, OTHER_PEER);
}

TEST_F(TurnClientTest, SendIndicationFramesUpTo4096Bytes)
{
    ASSERT_NO_FATAL_FAILURE(establish());
    relay.received.clear();
    struct Row {
        std::size_t length;
        bool sent;
    };
    // An empty payload is allowed, 4096 bytes is the last length that goes, and 4097 must be
    // refused without sending anything. The length 5 is not a multiple of 4 and tests DATA without
    // padding: its value starts at byte 36 and FINGERPRINT at 41.
    for (const Row& row : {Row{0, true}, Row{5, true}, Row{4096, true}, Row{4097, false}}) {
        SCOPED_TRACE(row.length);
        const std::string data(row.length, 'm');
        relay.received.clear();
        EXPECT_EQ(client->sendTo(data.data(), static_cast<int>(data.size()), PEER), row.sent);
        runFor(reactor, 0.02);
        ASSERT_EQ(relay.received.size(), row.sent ? 1u : 0u);
        // A refused send leaves the list empty, and received[0] below may not be read then.
        if (!row.sent)
            continue;
        const std::string& msg = relay.received[0].bytes;
        EXPECT_EQ(type(msg), SEND_INDICATION);
        // Twelve zero bytes behind the cookie: an indication gets no answer, so no id is needed to
        // match one.
        EXPECT_EQ(transactionId(msg), COOKIE + std::string(12, '\0'));
        EXPECT_EQ(attributeTypes(msg), (std::vector<std::uint16_t>{REMOTE_ADDRESS, DATA, FINGERPRINT}));
        EXPECT_EQ(address(attribute(msg, REMOTE_ADDRESS).value_or(std::string(8, '\0'))), PEER);
        EXPECT_EQ(attribute(msg, DATA).value_or("absent"), data);
    }
    // A negative length must be refused too and not be taken for a very large one.
    EXPECT_FALSE(client->sendTo("negative", -1, PEER));
}

TEST_F(TurnClientTest, SendGoesToTheRemoteAddressOnlyWhenThereIsOne)
{
    ASSERT_NO_FATAL_FAILURE(establish());
    relay.received.clear();
    // Without a remote address there is no peer to name in the indication, so send has to report
    // failure.
    EXPECT_FALSE(client->send("nowhere", 7));
    client->setRemoteAddrPort(PEER);
    EXPECT_TRUE(client->send("somewhere", 9));
    // The list was cleared before both calls, and the first datagram must name PEER, so the
    // refused send left nothing on the wire.
    ASSERT_TRUE(relay.await(0));
    EXPECT_EQ(address(attribute(relay.received[0].bytes, REMOTE_ADDRESS).value_or(std::string(8, '\0'))), PEER);
}

// ---- Ending the client ----------------------------------------------------------------------

// The owner ends the client in each state, directly or from inside the calls it receives; the
// client goes without touching freed memory, tells nobody anything afterwards, and closes an
// established relay first.
TEST_F(TurnClientTest, KillEndsTheClientInEveryState)
{
    // One way of reaching the kill, with what the relay should see afterwards and how it answers.
    struct Row {
        const char* name;
        // Brings the client to the state and kills it there, or arranges for a callback to.
        std::function<void()> reachAndKill;
        bool closes; // a close with LIFETIME 0 goes out
        // Called only for rows with closes set, once the close has arrived; it may do nothing.
        std::function<void()> answerClose;
    };
    // Killed from inside the Data indication that would have started it.
    const std::string NO_SET_ACTIVE_DESTINATION = "inside the data listener, for a Data indication";
    int toldAtKill = 0;
    std::size_t deliveredAtKill = 0;
    auto killNow = [&] {
        // Counts what the owner has been told up to the kill. Inside a callback this includes the
        // call that is running, as the recorders count before they call the hook.
        toldAtKill = outcome.established + static_cast<int>(outcome.failures.size());
        deliveredAtKill = sink.got.size();
        client->kill();
    };
    auto answerOk = [this] { relay.reply(Message(ALLOCATE_OK, transactionId(relay.received.back().bytes)).sign(KEY)); };
    // The close is refused, here with 437; the client must go all the same, since there is nothing
    // left to keep.
    auto answerError = [this] {
        relay.reply(Message(ALLOCATE_ERROR, transactionId(relay.received.back().bytes)).error(437));
    };
    auto noAnswer = [] {};
    // In the rows that kill from a callback, the hook is set after start, establish or activate,
    // because create() inside those replaces the recorders. Failed relays expect no close, since
    // the server has nothing to release for them.
    const Row rows[] = {
        {"idle, never opened",
         [&] {
             gone = false;
             outcome = RelayOutcome();
             // Like create(), but without a local address or open, so the client is killed before
             // it has a socket to use.
             client = new WatchedTurnSocket(gone, &outcome, relay.address(), &sink, 0, speedUp);
             killNow();
         },
         false, noAnswer},
        {"idle", [&] { create(), killNow(); }, false, noAnswer},
        {"allocating", [&] { start(), killNow(); }, false, noAnswer},
        {"established, close answered", [&] { establish(), killNow(); }, true, answerOk},
        {"established, close refused", [&] { establish(), killNow(); }, true, answerError},
        {"established, close unanswered", [&] { establish(), killNow(); }, true, noAnswer},
        {"failed",
         [&] {
             start();
             relay.reply(Message(ALLOCATE_ERROR, transactionId(relay.received[0].bytes)).error(401));
             runUntil(reactor, [this] { return outcome.decided(); });
             killNow();
         },
         false, noAnswer},
        {"closing, killed again",
         [&] {
             establish();
             killNow();
             // The second kill must meet a client that has already sent its close, so the reactor
             // runs until that one has arrived.
             runUntil(reactor, [this] { return isClose(relay.received.back().bytes); });
             client->kill();
         },
         false, noAnswer},
        {"inside onRelayEstablished",
         [&] {
             start();
             outcome.whenEstablished = killNow;
             relay.reply(allocateSuccess(transactionId(relay.received[0].bytes)));
         },
         true, answerOk},
        {"inside onRelayFailed for an answer",
         [&] {
             start();
             outcome.whenFailed = killNow;
             relay.reply(Message(ALLOCATE_ERROR, transactionId(relay.received[0].bytes)).error(401));
         },
         false, noAnswer},
        {"inside onRelayFailed for LIFETIME 1",
         [&] {
             start();
             outcome.whenFailed = killNow;
             relay.reply(allocateSuccess(transactionId(relay.received[0].bytes), 1));
         },
         false, noAnswer},
        {"inside onRelayFailed for no answer",
         [&] {
             start();
             outcome.whenFailed = killNow;
         },
         false, noAnswer},
        {"inside onRelayFailed for an unanswered refresh",
         [&] {
             // With LIFETIME 4 the failure comes after 3000 ms of waiting and 10900 ms of repeats,
             // about 1.39 s here.
             establish(4);
             outcome.whenFailed = killNow;
         },
         false, noAnswer},
        {NO_SET_ACTIVE_DESTINATION.c_str(),
         [&] {
             establish();
             sink.whenInput = killNow;
             // The sink's hook runs inside the delivery of this datagram, so the client is killed
             // before it gets to ask for an active destination.
             relay.send(dataIndication(PEER, "rtp").bytes(), clientAddress());
         },
         true, answerOk},
        {"inside the data listener, for raw media",
         [&] {
             activate();
             sink.whenInput = killNow;
             relay.send("rtp", clientAddress());
         },
         true, answerOk},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        relay.received.clear();
        row.reachAndKill();
        // An ASSERT that fails in start or establish only leaves that function and the lambda goes
        // on; this stops the test before it uses a half-built state.
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        // Either end is accepted here: the client has gone at once, or its close is the last thing
        // the relay received.
        ASSERT_TRUE(runUntil(
            reactor, [&] { return gone || (!relay.received.empty() && isClose(relay.received.back().bytes)); }));
        if (row.closes) {
            ASSERT_FALSE(gone) << "an established relay is closed before the client goes";
            // received was cleared at the top of the loop, so its first entry is this row's
            // Allocate.
            EXPECT_EQ(transactionId(relay.received.back().bytes), transactionId(relay.received[0].bytes));
            if (row.name == NO_SET_ACTIVE_DESTINATION) {
                EXPECT_TRUE(relay.ofType(SET_ACTIVE_DESTINATION).empty()) << "nothing starts after the kill";
            }
            row.answerClose();
        }
        // 3 s cover the longest case, a close that nobody answers, which takes about 1.09 s.
        ASSERT_TRUE(runUntil(
            reactor, [this] { return gone; }, 3.0));
        runFor(reactor, 0.02); // what was under way when it went
        const std::size_t sent = relay.received.size();
        runFor(reactor, seconds(1500));
        EXPECT_EQ(relay.received.size(), sent) << "nothing is sent once the client has gone";
        // Equality also catches a report made during the kill call or by a timer that outlived it.
        EXPECT_EQ(outcome.established + static_cast<int>(outcome.failures.size()), toldAtKill)
            << "the owner is told nothing after the kill";
        EXPECT_EQ(sink.got.size(), deliveredAtKill);
        // The client has deleted itself, so the pointer is cleared and not deleted.
        client = nullptr;
    }
}

TEST_F(TurnClientTest, UnansweredCloseIsSentNineTimes)
{
    ASSERT_NO_FATAL_FAILURE(establish());
    // Drops the Allocate that opened the relay, so what follows is the closing alone.
    relay.received.clear();
    const Clock::time_point killedAt = Clock::now();
    client->kill();
    ASSERT_TRUE(runUntil(
        reactor, [this] { return gone; }, 3.0));
    // The full schedule for an unanswered close is 10900 ms, 1.09 s here; leaving sooner would
    // mean that the repeats were cut short.
    EXPECT_GE(msSince(killedAt, Clock::now()), ms(10900));
    std::size_t closes = 0;
    for (const ScriptedTurnRelay::Datagram& d : relay.received)
        closes += isClose(d.bytes) ? 1 : 0;
    EXPECT_EQ(closes, 9u);
    client = nullptr;
}

} // namespace

TEST_F(TurnClientTest, ASetActiveDestinationUnderWayStopsWhenTheRelayCloses)
{
    ASSERT_NO_FATAL_FAILURE(establish());
    relay.send(dataIndication(PEER, "rtp").bytes(), clientAddress());
    ASSERT_TRUE(runUntil(reactor, [this] { return !relay.ofType(SET_ACTIVE_DESTINATION).empty(); }));
    client->kill(); // the close goes unanswered for a while
    // Taken right after the kill, without running the reactor in between, so it holds the sends
    // received up to then.
    const std::size_t sentAtKill = relay.ofType(SET_ACTIVE_DESTINATION).size();
    // Three of the one-second repeats would fit in this time, while the unanswered close, with its
    // 10900 ms, is still running. The fixture's end() then answers a close so that the client can
    // go.
    runFor(reactor, seconds(3000));
    EXPECT_EQ(relay.ofType(SET_ACTIVE_DESTINATION).size(), sentAtKill) << "nothing to activate while closing";
}
