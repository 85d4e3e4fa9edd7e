// NAT-type discovery against STUN servers on loopback: a scripted responder that plays every
// kind of NAT by answering, dropping or rewriting each test, and a real classic STUN server.

#include "stun/StunClient.h"
#include "stun/StunManager.h"

#include "../DiscoveryRecorders.h"
#include "StunResponder.h"
#include "StundServer.h"
#include "sdk/core/Config.h"
#include "stun/StunUtils.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

using namespace stuntest;
using stunpeer::StunResponder;
using testsupport::runFor;
using testsupport::runUntil;

namespace {

using ClientPtr = std::unique_ptr<StunClient, StunClient::Release>;
using Tests = std::vector<std::string>;

// Every retransmission interval shrunk 10 times: a silent test gives up after 310 ms.
constexpr double FAST = 0.1;
// Both mappings share the address and differ only in the port, 40000 against 40001, so a case that
// uses the two tests that a change of port alone counts as another mapping.
const std::string NAT = "198.51.100.7:40000";
const std::string OTHER_NAT = "198.51.100.7:40001";

// Holds the reactor that drives the sockets and timers, and the recorder that each client from
// makeClient() reports to. Clients are locals of the tests, so they are gone before the recorder
// they point to.
class StunDiscoveryPeerTest : public ::testing::Test {
protected:
    ClientPtr makeClient(std::list<std::string> servers, double scale = FAST)
    {
        ClientPtr client(new StunClient(servers));
        client->setRetransmitScale(scale);
        client->setUserName("olduser1"); // a silent list ends in UdpBlocked, not in the old mode
        client->registerStunResultListener(&results, true, 0);
        return client;
    }

    // Runs discovery until the next result.
    bool runDiscovery(StunClient& client, double seconds = 5.0)
    {
        // The recorder keeps the results of earlier runs, so the wait is for growth and not for a
        // non-empty list. A second run in the same test starts at 1 and ends when there are 2.
        // False means the time ran out without a result.
        const std::size_t before = results.types.size();
        client.discover();
        return runUntil(
            reactor, [&] { return results.types.size() > before; }, seconds);
    }

    Reactor reactor;
    ResultRecorder results;
};

// Each case gives the responder its knobs and checks the type, the public address and the exact
// sequence of transactions. A plain word is an answered test; "test2*5" is one sent five times
// without an answer.
TEST_F(StunDiscoveryPeerTest, WhichTestsAreAnsweredAndWhatTheyMapTellTheNatType)
{
    const struct {
        const char* what;
        std::vector<std::string> knobs;
        UdpNatType expected;
        const char* publicAddress;
        Tests tests;
    } cases[] = {
        {"no NAT, everything answered", {}, OpenInternet, "127.0.0.1", {"test1", "test2"}},
        {"no NAT, Test II filtered", {"--drop", "test2"}, SymmetricUdpFirewall, "127.0.0.1", {"test1", "test2*5"}},
        {"NAT, Test II answered", {"--mapped", "test1=" + NAT}, FullConeNat, "198.51.100.7", {"test1", "test2"}},
        {"NAT, same mapping towards the other address, Test III answered",
         {"--mapped", "test1=" + NAT, "--mapped", "test1changed=" + NAT, "--drop", "test2"},
         RestrictedNat,
         "198.51.100.7",
         {"test1", "test2*5", "test1changed", "test3"}},
        {"NAT, same mapping towards the other address, Test III filtered",
         {"--mapped", "test1=" + NAT, "--mapped", "test1changed=" + NAT, "--drop", "test2", "--drop", "test3"},
         PortRestrictedNat,
         "198.51.100.7",
         {"test1", "test2*5", "test1changed", "test3*5"}},
        {"NAT, another mapping towards the other address",
         {"--mapped", "test1=" + NAT, "--mapped", "test1changed=" + OTHER_NAT, "--drop", "test2"},
         SymmetricNat,
         "198.51.100.7",
         {"test1", "test2*5", "test1changed"}},
        {"NAT, no changed address to try",
         {"--mapped", "test1=" + NAT, "--drop", "test2", "--no-changed-address"},
         SymmetricNat,
         "198.51.100.7",
         {"test1", "test2*5"}},
        {"NAT, the other address silent: three tries",
         {"--mapped", "test1=" + NAT, "--drop", "test2", "--drop", "test1changed"},
         SymmetricNat,
         "198.51.100.7",
         {"test1", "test2*5", "test1changed*3"}},
        {"mapped address only XOR-ed",
         {"--mapped", "test1=" + NAT, "--xor-only"},
         FullConeNat,
         "198.51.100.7",
         {"test1", "test2"}},
        {"stray answers and garbage before each answer",
         {"--stray-first", "--garbage-first"},
         OpenInternet,
         "127.0.0.1",
         {"test1", "test2"}},
        {"stray answers only: the retransmissions go on",
         {"--stray-first", "--drop", "all"},
         UdpBlocked,
         "0.0.0.0",
         {"test1*5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, made before the client, so the log checks below see the
        // lines of this case and no others.
        testsupport::TraceCapture capture("STUN", "INFO");
        StunResponder server(c.knobs);
        ASSERT_EQ(server.error(), "");
        ClientPtr client = makeClient({server.primary()});
        // The recorder is shared by all cases; without this the comparison with a one-element list
        // would fail from the second case on.
        results.types.clear();

        ASSERT_TRUE(runDiscovery(*client)) << "stalled in " << client->stateName();
        runFor(reactor, 0.05); // nothing more goes out once the result is in

        // Comparing the whole list also catches a second result that arrives during the extra 50
        // ms.
        EXPECT_EQ(results.types, std::vector<UdpNatType>{c.expected});
        EXPECT_EQ(client->getPublicAddress(), c.publicAddress);
        EXPECT_EQ(server.transactions(), c.tests);
        EXPECT_STREQ(client->stateName(), "StunDiscovery-Idle");
        // Without a changed address there is no Test I to it: nothing goes to an unset address.
        EXPECT_FALSE(capture.contains("STUN request to 0.0.0.0")) << ::testing::PrintToString(capture.lines());
        // The log line must be there exactly when the case's title contains "garbage", so the
        // wording of a title is part of the test: renaming a case can change what is expected
        // here.
        EXPECT_EQ(capture.contains("Bad STUN message received, ignoringnot a STUN message"),
                  std::string(c.what).find("garbage") != std::string::npos);
    }
}

// At the real intervals: a test sends at 0, 100, 300, 700 and 1500 ms and gives up at 3100 ms,
// when Test I moves on to the next server.
TEST_F(StunDiscoveryPeerTest, RetransmissionsFollowTheScheduleAndTheNextServerComesAt3100ms)
{
    StunResponder silent({"--drop", "all"});
    StunResponder second;
    ASSERT_EQ(silent.error(), "");
    ASSERT_EQ(second.error(), "");
    ClientPtr client = makeClient({silent.primary(), second.primary()}, 1.0);

    // The second server is first asked after 3.1 s, so the default limit of 5 s would leave little
    // room on a slow machine.
    ASSERT_TRUE(runDiscovery(*client, 6.0));
    EXPECT_EQ(results.types, std::vector<UdpNatType>{OpenInternet});

    const std::vector<StunResponder::Request> sent = silent.requests();
    const std::vector<StunResponder::Request> next = second.requests();
    // The loop below indexes the five expected times by transmission, and next[0] is read after
    // it, so both sizes must hold before going on.
    ASSERT_EQ(sent.size(), 5u);
    ASSERT_FALSE(next.empty());
    // The gaps double: 100, 200, 400 and 800 ms give the sums 0.1, 0.3, 0.7 and 1.5 s. A last wait
    // of 1600 ms after the fifth transmission gives the 3.1 s checked below.
    const double expected[] = {0.0, 0.1, 0.3, 0.7, 1.5};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // Times count from the first transmission, so the start-up time of client and responder
        // drops out. The 90 ms allowed for lateness is less than the shortest gap of 100 ms.
        const double at = sent[i].at - sent[0].at;
        EXPECT_GE(at, expected[i] - 0.005) << "transmission " << i;
        EXPECT_LT(at, expected[i] + 0.09) << "transmission " << i;
        EXPECT_EQ(sent[i].id, sent[0].id) << "a retransmission repeats the transaction";
    }
    // This subtracts times logged by two processes, which works because both log on the steady
    // clock and not from their own start.
    const double givenUp = next[0].at - sent[0].at;
    EXPECT_GE(givenUp, 3.1 - 0.005);
    EXPECT_LT(givenUp, 3.1 + 0.2);
    EXPECT_EQ(StunUtils::toString(client->getPrimaryServerAddress()), second.primary());
}

TEST_F(StunDiscoveryPeerTest, TheRoundTripAverageStartsAfreshWithTheNextServer)
{
    StunResponder first({"--answer-limit", "2"}); // one run, then silent
    StunResponder second({"--skip-first"});       // answers retransmissions only: no sample
    ASSERT_EQ(first.error(), "");
    ASSERT_EQ(second.error(), "");
    ClientPtr client = makeClient({first.primary(), second.primary()});

    ASSERT_TRUE(runDiscovery(*client));
    EXPECT_LT(client->getRoundTripTimeToCurrentStunServer(), 100) << "measured on loopback";
    ASSERT_TRUE(runDiscovery(*client));

    // Both runs end in the same type, so only the primary address shows that the second result
    // came from the other server.
    EXPECT_EQ(results.types, (std::vector<UdpNatType>{OpenInternet, OpenInternet}));
    EXPECT_EQ(StunUtils::toString(client->getPrimaryServerAddress()), second.primary());
    // The first run was checked to be below 100, so an average carried over to this server could
    // not give exactly 100.
    EXPECT_EQ(client->getRoundTripTimeToCurrentStunServer(), 100);
}

// In the new mode a silent list is not the end: the manager is asked for the old mode, reads its
// servers again and runs the tests with the old-mode user name, which these servers require.
TEST_F(StunDiscoveryPeerTest, SilenceInTheNewModeHandsOverToTheOldModeThroughTheManager)
{
    testsupport::TraceCapture capture("STUN", "INFO");
    StunResponder server({"--require-user", "oldname7"});
    ASSERT_EQ(server.error(), "");
    Config config(true);
    EXPECT_TRUE(config.setStunServers(server.primary()));
    EXPECT_TRUE(config.setOldStunUserName("oldname7"));
    StunManager manager(&config);
    ResultRecorder managerResults;
    manager.start();
    ASSERT_NE(manager.discoveryClient(), nullptr);
    manager.discoveryClient()->setRetransmitScale(FAST);
    manager.registerStunResultListener(&managerResults, true, 0);

    ASSERT_TRUE(runUntil(
        reactor, [&] { return !managerResults.types.empty(); }, 5.0));
    runFor(reactor, 0.05);

    // The listener sits on the manager and not on its client, so this shows that the silence of
    // the new mode did not reach it as a UdpBlocked result.
    EXPECT_EQ(managerResults.types, std::vector<UdpNatType>{OpenInternet}) << "nothing reported before";
    EXPECT_TRUE(manager.isOldStunMode());
    EXPECT_TRUE(capture.contains("Changed stun mode to old. Redo tests."));
    EXPECT_EQ(server.transactions(), (Tests{"test1*5", "test1", "test2"}));
    for (const StunResponder::Request& r : server.requests())
        EXPECT_EQ(r.user, r.answered ? "oldname7" : "-");
    manager.stop();
}

TEST_F(StunDiscoveryPeerTest, ARealStunServerAnswersTestIWithOurAddress)
{
    stunpeer::StundServer server;
    ASSERT_EQ(server.error(), "");
    ClientPtr client = makeClient({server.primary()});

    ASSERT_TRUE(runDiscovery(*client));

    // OpenInternet also needs an answer to Test II; with that one filtered the type would be
    // SymmetricUdpFirewall, as in the table of the first test.
    EXPECT_EQ(results.types, std::vector<UdpNatType>{OpenInternet});
    EXPECT_EQ(client->getPublicAddress(), "127.0.0.1");
    EXPECT_TRUE(client->isUdpSupported());
    const std::string primary = server.primary();
    const int port = std::stoi(primary.substr(primary.find(':') + 1));
    EXPECT_EQ(StunUtils::toString(client->getChangedServerAddress()), "127.0.0.2:" + std::to_string(port + 1));
}

} // namespace
