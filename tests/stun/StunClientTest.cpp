// NAT-type discovery against a STUN server the test plays on loopback: what the requests carry,
// how results reach the registered queries, and the runs that must end although nothing
// answers.

#include "stun/StunClient.h"

#include "BindingPeer.h"
#include "DiscoveryRecorders.h"
#include "StunBytes.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace stuntest;
using testsupport::runFor;
using testsupport::runUntil;

namespace {

using ClientPtr = std::unique_ptr<StunClient, StunClient::Release>;

// Every retransmission interval shrunk 20 times: a silent test gives up after 155 ms.
constexpr double FAST = 0.05;

// What Test II asks for: an answer from another address and another port.
constexpr std::uint32_t CHANGE_BOTH = ourstun::CHANGE_IP_FLAG | ourstun::CHANGE_PORT_FLAG;

class StunClientTest : public ::testing::Test {
protected:
    // Sets the shortened intervals before a run can start. Tests that must not see a
    // retransmission put the scale back to 1.0 themselves.
    ClientPtr makeClient(std::list<std::string> servers, const std::string& userName = "")
    {
        ClientPtr client(new StunClient(servers));
        client->setRetransmitScale(FAST);
        client->setUserName(userName);
        return client;
    }

    // Runs discovery until the recorder has seen one more result.
    bool runDiscovery(StunClient& client, const ResultRecorder& seen)
    {
        // Counted before discover(), because a run can report inside that call, as it does without
        // servers. Counting afterwards would miss that result and wait for another one.
        const std::size_t before = seen.types.size();
        client.discover();
        // Results that depend on the network arrive while the reactor runs. The limit of 3 seconds
        // turns a stalled run into a failed assertion instead of a test that hangs.
        return runUntil(
            reactor, [&] { return seen.types.size() > before; }, 3.0);
    }

    // A member of the fixture, so it outlives the clients, which are local to the test bodies.
    Reactor reactor;
};

TEST(UdpNatTypeTest, EveryTypeHasItsNameAndOtherValuesAreUnknown)
{
    // Kept as ints so that values without an enumerator, such as 8 and -1, can be cast and passed
    // too.
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "Unknown"},     {1, "UdpBlocked"},   {2, "OpenInternet"},  {3, "SymmetricUdpFirewall"},
        {4, "FullConeNat"}, {5, "SymmetricNat"}, {6, "RestrictedNat"}, {7, "PortRestrictedNat"},
        {8, "Unknown"},     {9, "Unknown"},      {-1, "Unknown"},
    };
    for (const auto& [value, name] : cases)
        EXPECT_EQ(StunClient::getNatTypeString(static_cast<UdpNatType>(value)), name) << value;
}

TEST(StunClientIdTest, TransactionIdsAreEqualOnlyByteForByte)
{
    ourstun::UInt128 a;
    ourstun::UInt128 b;
    EXPECT_TRUE(StunClient::sameMsgId(a, b));
    // The last byte, so that a comparison stopping short of all 16 would be caught.
    b.octet[15] = 1;
    EXPECT_FALSE(StunClient::sameMsgId(a, b));
    a.octet[15] = 1;
    // Now the last bytes agree again and the first ones differ, in the top bit.
    a.octet[0] = 0x80;
    EXPECT_FALSE(StunClient::sameMsgId(a, b));
}

TEST_F(StunClientTest, WithoutServersDiscoveryReportsUnknownAndNoUdp)
{
    // Set up before the client so that it sees the log from the start.
    testsupport::TraceCapture capture("STUN", "INFO");
    ClientPtr client = makeClient({});
    ResultRecorder results;
    ConnectivityRecorder connectivity;
    client->registerStunResultListener(&results, true, 0);
    client->registerUdpConnectivityListener(&connectivity, true, 0);

    // The reactor is not run in this test, so the checks below hold only if both listeners are
    // told within the call.
    client->discover();

    EXPECT_EQ(results.types, std::vector<UdpNatType>{Unknown});
    EXPECT_EQ(connectivity.results, std::vector<bool>{false});
    EXPECT_TRUE(capture.contains("Have no STUN servers to try, holding STUN detection."));
    EXPECT_EQ(client->getPublicAddress(), "0.0.0.0");
    EXPECT_FALSE(client->isUdpSupported());
    EXPECT_STREQ(client->stateName(), "StunDiscovery-Idle");
}

TEST_F(StunClientTest, RequestsCarryTheTestsChangeFlagsAndTheUserNameOnlyWhenThereIsOne)
{
    for (const std::string userName : {"", "olduser1"}) {
        SCOPED_TRACE("user name '" + userName + "'");
        // A new server for each user name, so its record contains the requests of this round
        // alone.
        BindingPeer server(BindingPeer::openInternet);
        ClientPtr client = makeClient({server.entry()}, userName);
        client->setRetransmitScale(1.0); // answered long before a retransmission
        ResultRecorder results;
        client->registerStunResultListener(&results, true, 0);
        ASSERT_TRUE(runDiscovery(*client, results));
        // The server answers requests with change flags as well, so Test II succeeds and the run
        // ends there with two requests.
        ASSERT_EQ(results.types, std::vector<UdpNatType>{OpenInternet});

        // A copy taken under the server's lock, so its thread cannot change the list while the
        // loop reads it.
        const std::vector<BindingRequest> requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].changeFlags, 0u) << "Test I";
        EXPECT_EQ(requests[1].changeFlags, CHANGE_BOTH) << "Test II";
        for (const BindingRequest& r : requests) {
            EXPECT_EQ(r.userName, userName);
            EXPECT_EQ(hex(r.id.substr(0, 4)), "21 12 a4 42") << "new-style id";
        }
        EXPECT_NE(requests[0].id, requests[1].id) << "each test has its own transaction";
    }
}

TEST_F(StunClientTest, OpenInternetReachesEveryListenerAndStaysForLaterReaders)
{
    BindingPeer server(BindingPeer::openInternet);
    ClientPtr client = makeClient({server.entry()});
    ResultRecorder first;
    ResultRecorder second;
    ConnectivityRecorder connectivity;
    client->registerStunResultListener(&first, true, 0);
    // Keep off with a five-second time-out. The result comes well before that, so this listener
    // hears the result and not the time-out.
    client->registerStunResultListener(&second, false, 5000);
    client->registerUdpConnectivityListener(&connectivity, true, 0);

    // Waits for the first listener only. The second is checked right afterwards, so both have to
    // be told in the same report.
    ASSERT_TRUE(runDiscovery(*client, first));

    EXPECT_EQ(first.types, std::vector<UdpNatType>{OpenInternet});
    EXPECT_EQ(second.types, std::vector<UdpNatType>{OpenInternet});
    // Told at Test I's answer and again at the result: only the change counts.
    EXPECT_EQ(connectivity.results, std::vector<bool>{true});
    EXPECT_EQ(client->getUdpNatType(), OpenInternet);
    EXPECT_TRUE(client->isUdpSupported());
    // The server reports the source address it saw, and without a NAT in between that is loopback
    // itself.
    EXPECT_EQ(client->getPublicAddress(), "127.0.0.1");
    EXPECT_LT(client->getRoundTripTimeToCurrentStunServer(), 100) << "measured on loopback";
    EXPECT_STREQ(client->stateName(), "StunDiscovery-Idle");
}

// Two clients at once (discovery beside an old-mode run, or a test tool): each line of a client,
// its discovery states' included, carries that client's id.
TEST_F(StunClientTest, EachClientsLinesCarryItsOwnId)
{
    testsupport::TraceCapture capture("STUN", "DEBUG");
    BindingPeer server(BindingPeer::openInternet);
    ClientPtr first = makeClient({server.entry()});
    ClientPtr second = makeClient({"127.0.0.1:0"}, "olduser1"); // unsendable: a warning
    ResultRecorder firstResults;
    ResultRecorder secondResults;
    first->registerStunResultListener(&firstResults, true, 0);
    second->registerStunResultListener(&secondResults, true, 0);
    // Both runs are started before the reactor turns, so their log lines can mix.
    first->discover();
    second->discover();
    ASSERT_TRUE(runUntil(reactor, [&] { return !firstResults.types.empty() && !secondResults.types.empty(); }));

    // Checked first: with equal ids the prefix tests below could not tell the clients apart.
    ASSERT_NE(first->logId(), second->logId());
    const std::vector<std::string> lines = capture.lines();
    for (const std::string& line : lines) {
        // Matches at position 0 only. An id further along in the line does not count.
        const bool ofFirst = line.rfind(first->logId() + ": ", 0) == 0;
        const bool ofSecond = line.rfind(second->logId() + ": ", 0) == 0;
        EXPECT_TRUE(ofFirst || ofSecond) << line;
    }
    EXPECT_GE(capture.count(first->logId() + ": "), 2);
    EXPECT_GE(capture.count(second->logId() + ": Failed to send STUN request to 127.0.0.1:0"), 1);
}

// A server that stays silent until told to answer.
class SwitchedServer {
public:
    SwitchedServer()
        : peer_([this](const BindingRequest& r) {
              // Decided for each request as it is read, so a switch takes effect from the next
              // request on, retransmissions included.
              return answering_ ? BindingPeer::openInternet(r) : BindingPeer::silent(r);
          })
    {
    }
    void answer() { answering_ = true; }
    std::string entry() const { return peer_.entry(); }

private:
    // Declared before peer_, whose thread reads it. It is therefore set before that thread starts,
    // and still exists while peer_'s destructor joins the thread.
    std::atomic<bool> answering_{false};
    BindingPeer peer_;
};

constexpr std::uint32_t LOOPBACK_IP = 0x7F000001;
constexpr std::uint32_t NAT_IP = 0xC6336407; // 198.51.100.7
// A fixed port, not the requester's own. The tests' alternate server reports the same address and
// port, which makes the mapping look independent of the destination.
constexpr std::uint16_t NAT_PORT = 40000;

// A server seen through a NAT that keeps its mapping but filters what comes from elsewhere: it
// answers Test I only and, while told to, names an alternate address in that answer.
class TestIServer {
public:
    // Port 0 stands for having no alternate to name.
    explicit TestIServer(int alternatePort = 0)
        : alternatePort_(alternatePort),
          peer_([this](const BindingRequest& r) { return answer(r); })
    {
    }
    // Called from the test's thread while the peer's thread is serving, so this flag and the next
    // are atomic.
    void stopNamingTheAlternate() { naming_ = false; }
    void fallSilent() { answering_ = false; }
    std::string entry() const { return peer_.entry(); }

private:
    std::optional<std::string> answer(const BindingRequest& r) const
    {
        // Change flags ask for an answer from elsewhere, which the NAT played here would filter
        // out. To the client that looks like silence.
        if (r.changeFlags != 0 || !answering_)
            return std::nullopt;
        std::string body = attr(ourstun::MAPPED_ADDRESS, addressValue(NAT_PORT, NAT_IP));
        if (alternatePort_ != 0 && naming_)
            body +=
                attr(ourstun::CHANGED_ADDRESS, addressValue(static_cast<std::uint16_t>(alternatePort_), LOOPBACK_IP));
        return message(ourstun::BindResponseMsg, body, r.id);
    }

    const int alternatePort_;
    std::atomic<bool> naming_{true};
    std::atomic<bool> answering_{true};
    // Last, for the same reason as in SwitchedServer: its thread calls answer(), which reads the
    // members above.
    BindingPeer peer_;
};

// A run learns the alternate address from its own Test I answer: without one there, a filtered
// Test II means a symmetric NAT, whichever server named an alternate before.
TEST_F(StunClientTest, ALaterRunNeverTriesTheAlternateAnEarlierAnswerNamed)
{
    enum Change { SAME_SERVER_NAMES_NONE, NEW_SERVER_LIST, FIRST_SERVER_FELL_SILENT };
    const struct {
        const char* what;
        Change change;
    } cases[] = {
        {"the same server names no alternate any more", SAME_SERVER_NAMES_NONE},
        {"a new server list", NEW_SERVER_LIST},
        {"the first server fell silent", FIRST_SERVER_FELL_SILENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Same mapping towards the alternate: a run that reaches it goes on to Test III.
        BindingPeer alternate([](const BindingRequest& r) { return bindingResponse(r.id, NAT_IP, NAT_PORT); });
        TestIServer first(alternate.port());
        // Built without an alternate port, so a run that ends at this server has none to try.
        TestIServer second;
        std::list<std::string> servers = {first.entry()};
        if (c.change == FIRST_SERVER_FELL_SILENT)
            servers.push_back(second.entry());
        ClientPtr client = makeClient(servers, "olduser1");
        ResultRecorder results;
        client->registerStunResultListener(&results, true, 0);
        ASSERT_TRUE(runDiscovery(*client, results));
        ASSERT_EQ(results.types, std::vector<UdpNatType>{PortRestrictedNat});
        // Transactions and not requests, since a slow machine may retransmit before the answer is
        // read.
        ASSERT_EQ(alternate.transactionCount(), 1u);

        if (c.change == SAME_SERVER_NAMES_NONE)
            first.stopNamingTheAlternate();
        // The same client gets the new list, so whatever it remembered from the first run is still
        // there to be misused.
        if (c.change == NEW_SERVER_LIST)
            client->setServers({second.entry()});
        if (c.change == FIRST_SERVER_FELL_SILENT)
            first.fallSilent();
        ASSERT_TRUE(runDiscovery(*client, results)) << "stalled in " << client->stateName();

        EXPECT_EQ(results.types, (std::vector<UdpNatType>{PortRestrictedNat, SymmetricNat}));
        EXPECT_EQ(alternate.transactionCount(), 1u) << "the earlier alternate was asked again";
    }
}

TEST_F(StunClientTest, ResultQueriesFollowTheirKeepFlagAndTimeOut)
{
    SwitchedServer server;
    ClientPtr client = makeClient({server.entry()}, "olduser1");
    ResultRecorder once;         // keep off, long time-out
    ResultRecorder onceTimedOut; // keep off, time-out before the first result
    ResultRecorder keptTimedOut; // keep on, time-out before the first result
    ResultRecorder kept;         // keep on, no time-out
    client->registerStunResultListener(&once, false, 5000);
    // 40 ms run out well before the 155 ms after which the silent server is given up, so this
    // listener hears the time-out first.
    client->registerStunResultListener(&onceTimedOut, false, 40);
    client->registerStunResultListener(&keptTimedOut, true, 40);
    client->registerStunResultListener(&kept, true, 0);

    ASSERT_TRUE(runDiscovery(*client, kept)) << "silent: given up after 155 ms";
    // From here on the same server answers, so the next run gives OpenInternet where the first
    // gave UdpBlocked.
    server.answer();
    ASSERT_TRUE(runDiscovery(*client, kept));

    ResultRecorder lateOnce;
    ResultRecorder lateKept;
    // A result exists by now, so the listener is told inside the registration; the check below
    // comes before the reactor runs again.
    client->registerStunResultListener(&lateOnce, false, 30);
    client->registerStunResultListener(&lateKept, true, 30);
    EXPECT_EQ(lateOnce.types, std::vector<UdpNatType>{OpenInternet}) << "answered at registration";
    EXPECT_EQ(lateKept.types, std::vector<UdpNatType>{OpenInternet});
    // 100 ms against time-outs of 30 ms: one still pending would add an Unknown to the lists
    // checked below.
    runFor(reactor, 0.1); // past the time-outs they were given: answered ones have none
    ASSERT_TRUE(runDiscovery(*client, kept));

    EXPECT_EQ(once.types, std::vector<UdpNatType>{UdpBlocked});
    EXPECT_EQ(onceTimedOut.types, std::vector<UdpNatType>{Unknown});
    // One entry from the time-out and one from each of the three runs: with the keep flag set, a
    // time-out does not end the registration.
    EXPECT_EQ(keptTimedOut.types, (std::vector<UdpNatType>{Unknown, UdpBlocked, OpenInternet, OpenInternet}));
    EXPECT_EQ(kept.types, (std::vector<UdpNatType>{UdpBlocked, OpenInternet, OpenInternet}));
    EXPECT_EQ(lateOnce.types, std::vector<UdpNatType>{OpenInternet});
    // The first entry is from the registration, the second from the third run.
    EXPECT_EQ(lateKept.types, (std::vector<UdpNatType>{OpenInternet, OpenInternet}));

    client->removeStunResultListener(&kept);
    // Waits on another listener, because the removed one can no longer show that the run has
    // ended.
    ASSERT_TRUE(runDiscovery(*client, lateKept));
    EXPECT_EQ(kept.types.size(), 3u) << "removed";
}

TEST_F(StunClientTest, ConnectivityQueriesTellOnlyChanges)
{
    SwitchedServer server;
    ClientPtr client = makeClient({server.entry()}, "olduser1");
    ResultRecorder results;
    ConnectivityRecorder kept;         // keep on, no time-out
    ConnectivityRecorder keptTimedOut; // keep on, time-out before the first result
    ConnectivityRecorder once;         // keep off, time-out before the first result
    // Marks the end of each run. The connectivity listeners cannot, since a run that changes
    // nothing adds no entry to them.
    client->registerStunResultListener(&results, true, 0);
    client->registerUdpConnectivityListener(&kept, true, 0);
    client->registerUdpConnectivityListener(&keptTimedOut, true, 40);
    client->registerUdpConnectivityListener(&once, false, 40);

    ASSERT_TRUE(runDiscovery(*client, results)); // UdpBlocked
    server.answer();
    ASSERT_TRUE(runDiscovery(*client, results)); // OpenInternet

    ConnectivityRecorder late;
    client->registerUdpConnectivityListener(&late, true, 0);
    EXPECT_EQ(late.results, std::vector<bool>{true}) << "answered at registration";
    ASSERT_TRUE(runDiscovery(*client, results)); // OpenInternet again

    // UdpBlocked gives false, the first OpenInternet true, and the second OpenInternet nothing
    // new.
    EXPECT_EQ(kept.results, (std::vector<bool>{false, true}));
    EXPECT_EQ(keptTimedOut.results, (std::vector<bool>{false, true})) << "the time-out's 'no' is not repeated";
    // The time-out tells it 'no' and, with keep off, ends the query, so the later change to true
    // does not reach it.
    EXPECT_EQ(once.results, std::vector<bool>{false});
    // Its query starts with nothing told: the next result is reported again, then only changes.
    EXPECT_EQ(late.results, (std::vector<bool>{true, true}));
}

TEST_F(StunClientTest, ListenersMayChangeTheRegistrationsOrReleaseTheClientInsideTheCall)
{
    BindingPeer server(BindingPeer::openInternet);
    ClientPtr client = makeClient({server.entry()});
    ResultRecorder leaving;
    ResultRecorder adding;
    ResultRecorder added;
    ResultRecorder after;
    ResultRecorder leavingAtTimeOut;
    // The actions hold the client pointer by reference. This one removes its own registration
    // while the report that called it is still going on.
    leaving.inside = [&](UdpNatType) { client->removeStunResultListener(&leaving); };
    // Registers a listener in the middle of a report. Keep is off here, so the action runs once
    // and added is registered once.
    adding.inside = [&](UdpNatType) { client->registerStunResultListener(&added, true, 0); };
    leavingAtTimeOut.inside = [&](UdpNatType) { client->removeStunResultListener(&leavingAtTimeOut); };
    client->registerStunResultListener(&leaving, true, 0);
    client->registerStunResultListener(&adding, false, 0);
    // Stands behind the two that alter the list, so it shows that the report goes on correctly
    // after the changes.
    client->registerStunResultListener(&after, true, 0);
    client->registerStunResultListener(&leavingAtTimeOut, false, 1);
    // No run has started yet. The 1 ms time-out passes here and its listener removes itself from
    // inside that call.
    runFor(reactor, 0.05);

    ASSERT_TRUE(runDiscovery(*client, after));
    ASSERT_TRUE(runDiscovery(*client, after));

    EXPECT_EQ(leaving.types, std::vector<UdpNatType>{OpenInternet});
    EXPECT_EQ(adding.types, std::vector<UdpNatType>{OpenInternet});
    // One entry from the registration inside the first run's report and one from the second run. A
    // third would mean the first report had also reached the new listener.
    EXPECT_EQ(added.types, (std::vector<UdpNatType>{OpenInternet, OpenInternet})) << "told at once, then kept";
    EXPECT_EQ(after.types, (std::vector<UdpNatType>{OpenInternet, OpenInternet}));
    EXPECT_EQ(leavingAtTimeOut.types, std::vector<UdpNatType>{Unknown});

    // The owner lets go of the client inside its own report; the rest of the report is safe.
    ResultRecorder releasing;
    ResultRecorder behind;
    client->registerStunResultListener(&releasing, true, 0);
    client->registerStunResultListener(&behind, true, 0);
    // Set after registering, because registration reports the known result at once and would
    // release the client before the run.
    releasing.inside = [&](UdpNatType) { client.reset(); };
    // The client is gone by the time this returns. runDiscovery does not touch it after
    // discover(); it goes on with the reactor and the recorder, which both still exist.
    ASSERT_TRUE(runDiscovery(*client, releasing));
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(behind.types, std::vector<UdpNatType>{OpenInternet}) << "only the answer at registration";
    // Gives the reactor time to run anything the released client might have left pending.
    runFor(reactor, 0.05);
}

// A request the socket refuses (port 0) must not leave the test waiting for ever.
TEST_F(StunClientTest, AnUnsendableRequestStillTimesOut)
{
    const struct {
        const char* what;
        bool secondServer;
        UdpNatType expected;
    } cases[] = {
        {"the next server is tried", true, OpenInternet},
        {"the last server gives up", false, UdpBlocked},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TraceCapture capture("STUN", "WARNING");
        BindingPeer server(BindingPeer::openInternet);
        // The unsendable address comes first, so a result other than UdpBlocked requires moving on
        // from it.
        std::list<std::string> servers = {"127.0.0.1:0"};
        if (c.secondServer)
            servers.push_back(server.entry());
        ClientPtr client = makeClient(servers, "olduser1");
        ResultRecorder results;
        client->registerStunResultListener(&results, true, 0);

        // The run has to end through the shortened intervals, about 155 ms for a silent test, well
        // within the limit of runDiscovery.
        ASSERT_TRUE(runDiscovery(*client, results)) << "stalled in " << client->stateName();
        EXPECT_EQ(results.types, std::vector<UdpNatType>{c.expected});
        EXPECT_TRUE(capture.contains("Failed to send STUN request to 127.0.0.1:0"));
    }
}

TEST_F(StunClientTest, ASocketErrorInTestIMovesOnToTheNextServerOrGivesUp)
{
    const struct {
        bool secondServer;
        UdpNatType expected;
        bool loggedGivingUp;
    } cases[] = {{true, OpenInternet, false}, {false, UdpBlocked, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secondServer ? "two servers" : "one server");
        testsupport::TraceCapture capture("STUN", "WARNING");
        BindingPeer silent(BindingPeer::silent);
        BindingPeer answering(BindingPeer::openInternet);
        std::list<std::string> servers = {silent.entry()};
        if (c.secondServer)
            servers.push_back(answering.entry());
        ClientPtr client = makeClient(servers, "olduser1");
        client->setRetransmitScale(1.0); // the error comes long before a retransmission
        ResultRecorder results;
        client->registerStunResultListener(&results, true, 0);
        client->discover();
        ASSERT_TRUE(runUntil(reactor, [&] { return silent.requestCount() > 0; }));

        // Handed to the client directly, as no real socket error can be provoked at a chosen
        // moment.
        client->onError("boom", NO_ICMP_ERROR);
        ASSERT_TRUE(runUntil(reactor, [&] { return !results.types.empty(); }));

        EXPECT_EQ(results.types, std::vector<UdpNatType>{c.expected});
        // Requests and not transactions: a retransmission carries the same id, so
        // transactionCount() would hide it.
        EXPECT_EQ(silent.requestCount(), 1u) << "no retransmission after the error";
        // Compared with the expected value so that the two-server case also checks that the line
        // is absent: with a server left to try, the error does not end the run.
        EXPECT_EQ(capture.contains("Error sending request to server in StunDiscovery-Test1: boom, ->UdpBlocked NAT"),
                  c.loggedGivingUp);
    }
}

TEST_F(StunClientTest, AClosedSocketEndsTheRunAndLaterRunsReportUnknown)
{
    testsupport::TraceCapture capture("STUN", "INFO");
    BindingPeer server(BindingPeer::silent);
    ClientPtr client = makeClient({server.entry()}, "olduser1");
    ResultRecorder results;
    client->registerStunResultListener(&results, true, 0);
    client->discover();
    ASSERT_TRUE(runUntil(reactor, [&] { return server.requestCount() > 0; }));

    client->onClosed("StunClientSocket");
    EXPECT_EQ(results.types, std::vector<UdpNatType>{UdpBlocked});
    EXPECT_TRUE(capture.contains("What? UdpSocket closed?"));
    EXPECT_TRUE(capture.contains("Socket-error in StunDiscovery-Test1: StunClientSocketserver's unreachable."));

    client->discover();
    // The second run has no socket left to send from, so it says nothing about UDP: Unknown, and
    // again within the call.
    EXPECT_EQ(results.types, (std::vector<UdpNatType>{UdpBlocked, Unknown}));
    EXPECT_TRUE(capture.contains("Failed binding to local port!!"));

    // Stopped: the queries go unnotified.
    client->stop();
    client->discover();
    // Still the two results from before. The listener was registered with keep on and not removed,
    // so it is the stop that silences it.
    EXPECT_EQ(results.types.size(), 2u);
}

} // namespace
