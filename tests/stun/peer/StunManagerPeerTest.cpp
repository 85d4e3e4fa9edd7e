// The STUN manager's server lists resolved through SRV records: the merge of several entries'
// answers, the fall-back to an entry itself when its query fails, and where the names to ask
// for come from.

#include "stun/StunManager.h"

#include "net/peer/DnsWire.h"
#include "net/peer/DnsmasqServer.h"
#include "net/peer/ScriptedDnsResponder.h"
#include "sdk/core/Config.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"
#include "util/DnsResolver.h"
#include "util/Reactor.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace netpeer;
using testsupport::runUntil;

namespace {

using Texts = std::vector<std::string>;

const unsigned TYPE_SRV = 33;
const unsigned NXDOMAIN = 3;

struct Srv {
    unsigned priority;
    unsigned port;
};

// The dotted name a query asks for.
std::string queriedName(const Bytes& query)
{
    std::string name;
    // The question starts after the 12 bytes of the DNS header. Its name is a row of labels, each
    // led by its length, up to a zero byte: 4 "prio" 4 "test" 0 becomes "prio.test". Each step
    // skips the length byte and the label.
    for (std::size_t at = 12; at < query.size() && query[at] != 0; at += query[at] + 1u) {
        name += name.empty() ? "" : ".";
        name.append(query.begin() + static_cast<long>(at) + 1, query.begin() + static_cast<long>(at) + 1 + query[at]);
    }
    return name;
}

// Answers each name with its records in exactly this order (targets on 127.0.0.1); any other
// name does not exist.
ScriptedDnsResponder::Script serving(std::map<std::string, std::vector<Srv>> records)
{
    // The map is captured by value because the responder calls the script long after serving() has
    // returned.
    return [records](const Bytes& query) {
        const auto found = records.find(queriedName(query));
        if (found == records.end())
            return dnswire::responseHeader(query, NXDOMAIN, 0);
        // The header announces the number of answers, so it must equal the number of records
        // appended below.
        Bytes out = dnswire::responseHeader(query, 0, static_cast<unsigned>(found->second.size()));
        for (const Srv& srv : found->second) {
            const Bytes r = dnswire::record(TYPE_SRV, 60, dnswire::srvData(srv.priority, 0, srv.port, "127.0.0.1"));
            out.insert(out.end(), r.begin(), r.end());
        }
        return out;
    };
}

// Turns addresses into "address:port" texts, which compare directly with the expected lists and
// are readable when a check fails.
Texts texts(const std::vector<InetAddr>& addresses)
{
    Texts out;
    for (const InetAddr& a : addresses)
        out.push_back(a.get_host_addr_port());
    return out;
}

// The tests make the config, the log capture and the manager themselves; the fixture adds the
// reactor and the two waits. The capture must exist before startResolvingAt(), which recognises
// the end of the merge by a log line.
class StunManagerPeerTest : public ::testing::Test {
protected:
    // Starts a manager resolving through the DNS server on the port and waits for its STUN
    // list to be merged; answers the merged STUN list.
    Texts startResolvingAt(StunManager& manager, int dnsPort, const testsupport::TraceCapture& capture)
    {
        // Must come before start(), so that the look-ups started there go to the test's DNS server
        // and not to the one of the host.
        EXPECT_TRUE(manager.resolver().setServers("127.0.0.1:" + std::to_string(dnsPort)));
        manager.start();
        // One of two log lines ends the wait: the probing line when the merged list has servers,
        // the "zero STUN" line when it is empty. Without the second, a case that expects no
        // servers would run into the 3 s limit.
        EXPECT_TRUE(runUntil(
            reactor, [&] { return capture.contains("Probing NAT type towards") || capture.contains("zero STUN"); },
            3.0));
        return manager.discoveryClient()->getServers();
    }

    // Their look-ups may still be under way.
    void expectTurnServers(StunManager& manager, const Texts& expected)
    {
        // The wait in startResolvingAt() covers the STUN list only, so the TURN list is polled
        // until it matches. After 2 s the check fails and prints the list as it stands.
        EXPECT_TRUE(runUntil(
            reactor, [&] { return texts(manager.getTurnServers()) == expected; }, 2.0))
            << "TURN servers " << ::testing::PrintToString(texts(manager.getTurnServers()));
    }

    Reactor reactor;
};

TEST_F(StunManagerPeerTest, EntriesAndTheirServiceRecordsMergeInPriorityOrder)
{
    // The records are deliberately not in priority order, so a list that comes out sorted was
    // sorted by the manager. Port 4001 is in both a.test and dup.test for the case of the repeated
    // record, and localhost has no entry and so gets NXDOMAIN.
    ScriptedDnsResponder dns(serving({
        {"_stun._udp.prio.test", {{10, 4010}, {5, 4005}}},
        {"_stun._udp.a.test", {{1, 4001}}},
        {"_stun._udp.dup.test", {{1, 4001}, {1, 4002}}},
        {"_stun._udp.one.test", {{5, 4101}, {5, 4102}}},
        {"_stun._udp.two.test", {{5, 4201}, {1, 4200}}},
        {"_stun-relay._udp.relay.test", {{2, 5002}, {1, 5001}}},
    }));
    // An empty reply means that nothing is sent back, so each query to this server has to end by
    // its time-out.
    ScriptedDnsResponder silentDns([](const Bytes&) { return Bytes{}; });
    // In the case of equal priorities, 4200 has priority 1 and leads; 4101, 4102 and 4201 all have
    // 5 and stay in the order of their entries. In the case of dup.test, its first record 4001 is
    // already in the list from a.test, so its 4002 is left out too. A name that stands for itself
    // gets the default port: 3478 for STUN in the new mode, 34501 in the old mode and 3560 for
    // relays. A null log text means no log check.
    const struct {
        const char* what;
        const char* stun;
        const char* turn;
        bool oldMode;
        bool dnsSilent;
        Texts stunList;
        Texts turnList;
        const char* logged;
    } cases[] = {
        {"a direct entry before the answer's priorities 5 and 10",
         "prio.test,127.0.0.9:4999",
         "",
         false,
         false,
         {"127.0.0.9:4999", "127.0.0.1:4005", "127.0.0.1:4010"},
         {},
         nullptr},
        {"an entry whose first record is taken adds nothing; merged once after the last answer",
         "a.test,dup.test,127.0.0.9:4999",
         "",
         false,
         false,
         {"127.0.0.9:4999", "127.0.0.1:4001"},
         {},
         nullptr},
        {"equal priorities keep the order they came in",
         "one.test,two.test",
         "",
         false,
         false,
         {"127.0.0.1:4200", "127.0.0.1:4101", "127.0.0.1:4102", "127.0.0.1:4201"},
         {},
         nullptr},
        {"a name without records stands for itself, new mode",
         "localhost",
         "",
         false,
         false,
         {"127.0.0.1:3478"},
         {},
         "Failed querying SRV for localhost, using it directly due "},
        {"a name without records stands for itself, old mode",
         "localhost",
         "",
         true,
         false,
         {"127.0.0.1:34501"},
         {},
         "Failed querying SRV for localhost, using it directly due "},
        {"a silent server: the query times out",
         "localhost",
         "localhost",
         false,
         true,
         {"127.0.0.1:3478"},
         {"127.0.0.1:3560"},
         "Failed querying SRV for localhost, using it directly due Query timed out."},
        {"relays: service records and a name without them",
         "127.0.0.1:4999",
         "relay.test,localhost",
         false,
         false,
         {"127.0.0.1:4999"},
         {"127.0.0.1:3560", "127.0.0.1:5001", "127.0.0.1:5002"},
         "Failed querying TURN SRV for localhost, using it directly due "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case; the count of merges below would otherwise include lines of
        // earlier cases.
        testsupport::TraceCapture capture("STUN", "INFO");
        Config config(true);
        EXPECT_TRUE(config.setStunServers(c.stun));
        EXPECT_TRUE(config.setTurnServers(c.turn));
        EXPECT_TRUE(config.setUseOldStunMode(c.oldMode));
        StunManager manager(&config);

        EXPECT_EQ(startResolvingAt(manager, c.dnsSilent ? silentDns.port() : dns.port(), capture), c.stunList);
        expectTurnServers(manager, c.turnList);
        // Each merge logs the server it starts with, so the number of such lines is the number of
        // merges. A merge after every single answer would log more than one. The use of front()
        // needs a non-empty STUN list in every case of this table.
        int merges = 0;
        for (const std::string& line : capture.lines())
            merges += line.find("Probing NAT type towards STUN server " + c.stunList.front()) != line.npos;
        EXPECT_EQ(merges, 1);
        if (c.logged != nullptr) {
            EXPECT_TRUE(capture.contains(c.logged));
        }
        manager.stop();
    }
}

TEST_F(StunManagerPeerTest, NamesWithAPortOrDottedAddressesAreNeverAskedFor)
{
    // Serves no names at all, but still counts queries, and that count is what this test is about.
    ScriptedDnsResponder dns(serving({}));
    testsupport::TraceCapture capture("STUN", "INFO");
    Config config(true);
    EXPECT_TRUE(config.setStunServers("localhost:4300,127.0.0.5"));
    EXPECT_TRUE(config.setTurnServers("127.0.0.6,localhost:5300"));
    StunManager manager(&config);

    // The entries keep the order of the configuration, and the one without a port gets the default
    // 3478. The name localhost with a port is resolved without a query to the test's DNS server.
    EXPECT_EQ(startResolvingAt(manager, dns.port(), capture), (Texts{"127.0.0.1:4300", "127.0.0.5:3478"}));
    // Compared at once and not through expectTurnServers(), since these entries have no SRV
    // look-up to wait for.
    EXPECT_EQ(texts(manager.getTurnServers()), (Texts{"127.0.0.6:3560", "127.0.0.1:5300"}));
    // Gives a late query time to arrive before the count is read.
    testsupport::runFor(reactor, 0.1);
    EXPECT_EQ(dns.queriesSeen(), 0);
    manager.stop();
}

// With no STUN or TURN list configured the tunnel servers' names are asked for, and without
// those the domain of the user id.
TEST_F(StunManagerPeerTest, WithoutAConfiguredListTheTunnelServersAndThenTheUsersDomainAreAskedFor)
{
    // The fields after the name are target, port, priority and weight. Each source has its own
    // ports, so a port in a result tells where it came from: 4301 the configured name, 4311 and
    // 4312 the tunnel servers, 4321 the user's domain, and the same endings from 5311 on for
    // relays.
    DnsmasqServer dns(
        "test",
        {"--srv-host=_stun._udp.cfg.test,127.0.0.1,4301,1,0", "--srv-host=_stun._udp.t1.test,127.0.0.1,4311,1,0",
         "--srv-host=_stun._udp.t2.test,127.0.0.1,4312,2,0", "--srv-host=_stun-relay._udp.t1.test,127.0.0.1,5311,1,0",
         "--srv-host=_stun-relay._udp.t2.test,127.0.0.1,5312,2,0", "--srv-host=_stun._udp.svc.test,127.0.0.1,4321,1,0",
         "--srv-host=_stun-relay._udp.svc.test,127.0.0.1,5321,1,0"});
    ASSERT_EQ(dns.error(), "");
    // The two lists fall back separately. In the first case STUN comes from cfg.test although
    // t1.test has a STUN record too, while the TURN list, which no case sets, comes from t1.test.
    // The last user id has no domain, so there is nothing left to ask for and both lists stay
    // empty.
    const struct {
        const char* stun;
        const char* tunnel;
        const char* userId;
        Texts stunList;
        Texts turnList;
    } cases[] = {
        {"cfg.test", "t1.test", "alice@svc.test", {"127.0.0.1:4301"}, {"127.0.0.1:5311"}},
        {"",
         "t1.test,t2.test",
         "alice@svc.test",
         {"127.0.0.1:4311", "127.0.0.1:4312"},
         {"127.0.0.1:5311", "127.0.0.1:5312"}},
        {"", "", "alice@svc.test", {"127.0.0.1:4321"}, {"127.0.0.1:5321"}},
        {"", "", "alice", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("stun '") + c.stun + "', tunnel '" + c.tunnel + "', user '" + c.userId + "'");
        testsupport::TraceCapture capture("STUN", "INFO");
        Config config(true);
        EXPECT_TRUE(config.setStunServers(c.stun));
        EXPECT_TRUE(config.setProxyServerAddresses(c.tunnel));
        EXPECT_TRUE(config.setUserId(c.userId));
        StunManager manager(&config);

        EXPECT_EQ(startResolvingAt(manager, dns.port(), capture), c.stunList);
        expectTurnServers(manager, c.turnList);
        // The message must appear exactly when the list is empty, so a needless warning fails the
        // test as well as a missing one.
        EXPECT_EQ(capture.contains("Got zero STUN servers!"), c.stunList.empty());
        manager.stop();
    }
}

} // namespace
