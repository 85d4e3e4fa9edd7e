// Look-ups against a real dnsmasq on a loopback port, and against a scripted responder for the
// answers no well-behaved server gives.
#include "net/LoopbackPeer.h"
#include "net/peer/DnsmasqServer.h"
#include "net/peer/PeerUtil.h"
#include "net/peer/ScriptedDnsResponder.h"
#include "support/ReactorLoop.h"
#include "support/TraceCapture.h"
#include "util/DnsListener.h"
#include "util/DnsResolver.h"

#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace netpeer;
using namespace netpeer::dnswire;
using testsupport::runFor;
using testsupport::runUntil;

namespace {

const unsigned TYPE_A = 1;
const unsigned TYPE_CNAME = 5;
const unsigned TYPE_SRV = 33;

// Keeps every outcome of a lookup. The hook runs after the outcome is stored, so it may delete the
// resolver and the test can still read what came.
class RecordingListener : public DnsListener {
public:
    void lookupResult(std::list<HostEntry>& hosts) override
    {
        // Copied into a vector, so that the entries can be indexed and outlast the callback.
        results.emplace_back(hosts.begin(), hosts.end());
        if (whenDone)
            whenDone();
    }
    void lookupFailed(std::string reason) override
    {
        failures.push_back(reason);
        if (whenDone)
            whenDone();
    }
    // Counts successes and failures together: a wait ends on either, and a second callback for the
    // same lookup shows.
    int callbacks() const { return static_cast<int>(results.size() + failures.size()); }

    std::vector<std::vector<HostEntry>> results;
    std::vector<std::string> failures;
    std::function<void()> whenDone;
};

std::string serverOn(int port)
{
    return "127.0.0.1:" + std::to_string(port);
}

// One dnsmasq serves the whole suite, while each test has a reactor and a resolver of its own. The
// resolver is declared last, so it is destroyed before the reactor.
class DnsResolverPeerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The service priorities are 10, 5 and 20, deliberately not in ascending order: a resolver
        // that sorted by priority would give ports 3479, 3478, 3480. Address, port, priority and
        // weight differ in each record, so mixed-up fields show.
        dnsmasq = std::make_unique<DnsmasqServer>(
            "test", std::vector<std::string>{"--local-ttl=120", "--host-record=a.test,10.1.2.3",
                                             "--host-record=two.test,10.1.2.4", "--host-record=two.test,10.1.2.5",
                                             "--srv-host=_stun._udp.test,10.0.0.1,3478,10,20",
                                             "--srv-host=_stun._udp.test,10.0.0.2,3479,5,30",
                                             "--srv-host=_stun._udp.test,10.0.0.3,3480,20,40"});
    }
    // Ends the server with the suite instead of leaving it to the destruction of static objects at
    // program exit.
    static void TearDownTestSuite() { dnsmasq.reset(); }

    void pointAt(int port) { ASSERT_TRUE(resolver->setServers(serverOn(port))); }

    // Returns at the first callback of either kind. False means that the listener heard nothing at
    // all, not that the lookup failed.
    bool waitFor(RecordingListener& listener, double seconds = 3.0)
    {
        return runUntil(
            reactor, [&] { return listener.callbacks() > 0; }, seconds);
    }

    static std::unique_ptr<DnsmasqServer> dnsmasq;
    Reactor reactor;
    std::unique_ptr<DnsResolver> resolver = std::make_unique<DnsResolver>(nullptr);
};

std::unique_ptr<DnsmasqServer> DnsResolverPeerTest::dnsmasq;

// A response that answers the query with these records (owner: the question's name).
ScriptedDnsResponder::Script answering(std::vector<Bytes> records, unsigned rcode = 0)
{
    // The records are captured by copy, because the script runs when a query comes in, long after
    // this function has returned.
    return [records, rcode](const Bytes& q) {
        // The count in the header must match the records appended below, since a reader of the
        // answer relies on it.
        Bytes out = responseHeader(q, rcode, static_cast<unsigned>(records.size()));
        for (const Bytes& r : records)
            out.insert(out.end(), r.begin(), r.end());
        return out;
    };
}

// Takes every free handle below `above` (copies of /dev/null), with the descriptor limit raised
// to leave room beyond it; gives both back when it goes. ok() is false when the limit cannot be
// raised that far.
class LowHandlesTaken {
public:
    explicit LowHandlesTaken(int above)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit raised = saved_;
        // For 1023 this asks for a limit of 1087, which leaves 64 numbers for the sockets the test
        // still has to open.
        const rlim_t needed = static_cast<rlim_t>(above) + 64;
        // Only the soft limit is raised, and only within the hard one, which needs no privilege.
        // Where that is not enough, the loop below ends early and lowestFree() tells the test so.
        if (raised.rlim_cur < needed && raised.rlim_max >= needed) {
            raised.rlim_cur = needed;
            ::setrlimit(RLIMIT_NOFILE, &raised);
        }
        const int null = ::open("/dev/null", O_RDONLY);
        // dup returns the lowest free number, so the copies fill each gap from the bottom up. The
        // loop ends once a handle at or above the limit is held, or when no more can be had.
        for (int h = null; h != -1; h = ::dup(null)) {
            taken_.push_back(h);
            if (h >= above)
                break;
        }
    }
    ~LowHandlesTaken()
    {
        for (int h : taken_)
            ::close(h);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    LowHandlesTaken(const LowHandlesTaken&) = delete;
    LowHandlesTaken& operator=(const LowHandlesTaken&) = delete;

    // The handle the next socket gets.
    static int lowestFree()
    {
        // The number is given back at once, so the next descriptor opened gets it. Descriptor 0
        // must be open for this to work.
        const int h = ::dup(0);
        ::close(h);
        return h;
    }

private:
    rlimit saved_{};
    std::vector<int> taken_;
};

} // namespace

TEST_F(DnsResolverPeerTest, DnsmasqAnswersAddressRecords)
{
    // A server that did not start is reported here with its own reason, instead of as a lookup
    // that timed out.
    ASSERT_EQ(dnsmasq->error(), "");
    pointAt(dnsmasq->port());
    RecordingListener listener;
    resolver->lookupHost(&listener, "two.test");
    ASSERT_TRUE(waitFor(listener)) << "no answer";
    // The text after << is evaluated only when the check fails. If there is no result by then, the
    // callback was a failure, so front() has an entry.
    ASSERT_EQ(listener.results.size(), 1u) << listener.failures.front();
    const std::vector<HostEntry>& hosts = listener.results[0];
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0].address.get_host_addr(), "10.1.2.4");
    EXPECT_EQ(hosts[1].address.get_host_addr(), "10.1.2.5");
    EXPECT_EQ(hosts[0].ttl, 120u);
    // An address record carries no port, so the entry must leave it at 0.
    EXPECT_EQ(hosts[0].address.hport(), 0);
}

TEST_F(DnsResolverPeerTest, DnsmasqServiceRecordsComeInTheOrderServed)
{
    ASSERT_EQ(dnsmasq->error(), "");
    // The server may order its records differently each time: look at the very answer the
    // resolver got, through a relay that keeps it.
    std::mutex mutex;
    Bytes relayed;
    // The relay's script does not run on the test's thread, hence the lock around the stored
    // answer. The mutex and the bytes are declared before the relay, so they outlive it.
    ScriptedDnsResponder relay([&](const Bytes& q) {
        Bytes answer = ask(dnsmasq->port(), q, 1000);
        std::lock_guard<std::mutex> lock(mutex);
        relayed = answer;
        return answer;
    });
    pointAt(relay.port());
    RecordingListener listener;
    resolver->lookupSRV(&listener, "stun", "udp", "test");
    ASSERT_TRUE(waitFor(listener));
    std::vector<unsigned> served;
    {
        std::lock_guard<std::mutex> lock(mutex);
        served = srvPortsInOrder(relayed);
    }
    ASSERT_EQ(served.size(), 3u);
    ASSERT_EQ(listener.results.size(), 1u) << listener.failures.front();
    const std::vector<HostEntry>& hosts = listener.results[0];
    ASSERT_EQ(hosts.size(), 3u);
    for (size_t i = 0; i < hosts.size(); ++i) {
        unsigned port = hosts[i].address.hport();
        EXPECT_EQ(port, served[i]) << "entry " << i;
        // Each entry keeps its own record's fields.
        unsigned n = port - 3478; // 0, 1, 2 for 10.0.0.1, .2, .3
        EXPECT_EQ(hosts[i].address.get_host_addr(), "10.0.0." + std::to_string(n + 1));
        EXPECT_EQ(hosts[i].priority, (std::vector<unsigned>{10, 5, 20}[n]));
        EXPECT_EQ(hosts[i].weight, (std::vector<unsigned>{20, 30, 40}[n]));
    }
}

TEST_F(DnsResolverPeerTest, NameThatDoesNotExist)
{
    ASSERT_EQ(dnsmasq->error(), "");
    pointAt(dnsmasq->port());
    RecordingListener listener;
    resolver->lookupHost(&listener, "nowhere.test");
    ASSERT_TRUE(waitFor(listener));
    // Comparing the whole list checks the text and also that the failure was reported exactly
    // once.
    EXPECT_EQ(listener.failures, std::vector<std::string>{"Domain name not found"});
}

TEST_F(DnsResolverPeerTest, SilentServerTimesOutAfterHalfASecond)
{
    looptest::RawUdp silent; // takes queries and never answers
    pointAt(silent.address().hport());
    RecordingListener listener;
    auto started = std::chrono::steady_clock::now();
    resolver->lookupHost(&listener, "a.test");
    ASSERT_TRUE(waitFor(listener));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(listener.failures, std::vector<std::string>{"Query timed out."});
    // The lower bound leaves 50 ms of slack for the timer, the upper one a second for a busy
    // machine. As waitFor allows 3 seconds, a time-out that is somewhat too long fails here with
    // its duration.
    EXPECT_GE(waited, 0.45);
    EXPECT_LT(waited, 1.5);
}

TEST_F(DnsResolverPeerTest, MalformedOrEmptyAnswersFailThatLookupWithAReason)
{
    Bytes truncated = record(TYPE_A, 60, aData(192, 0, 2, 1));
    truncated.resize(truncated.size() - 2); // RDLENGTH says 4, the message ends after 2
    struct Case {
        const char* what;
        ScriptedDnsResponder::Script script;
        std::string reason;
    } cases[] = {
        {"record data cut off", answering({truncated}),
         "Failed parsing record: Record data runs past the end of the answer"},
        {"no answers", answering({}), "DNS server returned answer with no data"},
        {"class other than IN",
         [](const Bytes& q) {
             // The header promises two answers. The first is good, so this case shows that one bad
             // record discards the whole list.
             Bytes out = responseHeader(q, 0, 2);
             const Bytes good = record(TYPE_A, 1, aData(192, 0, 2, 1));
             out.insert(out.end(), good.begin(), good.end());
             out.insert(out.end(), good.begin(), good.end());
             // A record starts with a two-byte pointer to the name, then two bytes of type and two
             // of class, so offset 5 is the low byte of the class.
             out[out.size() - good.size() + 5] = 3; // the second record's class: CHAOS
             return out;
         },
         "Failed parsing record: Really expected class 1 (IN Addresses), not 3"},
    };
    for (const Case& c : cases) {
        ScriptedDnsResponder responder(c.script);
        // Each round has a responder on its own port, so the same resolver is pointed at a new
        // server between lookups.
        pointAt(responder.port());
        RecordingListener listener;
        resolver->lookupHost(&listener, "bad.test");
        ASSERT_TRUE(waitFor(listener)) << c.what;
        EXPECT_TRUE(listener.results.empty()) << c.what << ": no partial list";
        EXPECT_EQ(listener.failures, std::vector<std::string>{c.reason}) << c.what;
    }
}

TEST_F(DnsResolverPeerTest, NameRefusedAtOnceFailsAfterTheCallReturns)
{
    looptest::RawUdp silent; // takes queries and never answers
    pointAt(silent.address().hport());
    RecordingListener listener;
    resolver->lookupHost(&listener, std::string(70, 'x') + ".test"); // a label longer than 63
    // The listener must not be called from inside lookupHost(), even though the name is refused
    // without a query.
    EXPECT_EQ(listener.callbacks(), 0);
    // 0.3 seconds is less than the query time-out of half a second, so a callback by then comes
    // from the refusal itself.
    ASSERT_TRUE(waitFor(listener, 0.3));
    EXPECT_EQ(listener.failures, std::vector<std::string>{"Misformatted domain name"});
    // Runs past the time-out, which must not report the same lookup a second time.
    runFor(reactor, 0.6);
    EXPECT_EQ(listener.callbacks(), 1);
}

TEST_F(DnsResolverPeerTest, UncompressedOwnerNamesAndLeadingCnamesAreRead)
{
    ScriptedDnsResponder responder([](const Bytes& q) {
        Bytes out = responseHeader(q, 0, 3);
        Bytes cname = record(TYPE_CNAME, 30, encodeName("real.test"));
        // Written out, the name takes 1 + 3 + 1 + 4 + 1 = 10 bytes instead of the 2 of a pointer.
        // A parser that assumed a fixed size would read the type from the wrong place.
        Bytes full = encodeName("www.test"); // the owner written out, not pointed to
        // The fixed fields follow the name in wire order: type, class 1 (IN), time to live, and a
        // data length of 4 for the address.
        put16(full, TYPE_A);
        put16(full, 1);
        put32(full, 30);
        put16(full, 4);
        Bytes address = aData(192, 0, 2, 10);
        full.insert(full.end(), address.begin(), address.end());
        Bytes second = record(TYPE_A, 30, aData(192, 0, 2, 11));
        for (const Bytes* r : {&cname, &full, &second})
            out.insert(out.end(), r->begin(), r->end());
        return out;
    });
    pointAt(responder.port());
    RecordingListener listener;
    resolver->lookupHost(&listener, "www.test");
    ASSERT_TRUE(waitFor(listener));
    ASSERT_EQ(listener.results.size(), 1u) << listener.failures.front();
    // Three records were sent, but the alias holds no address and must be passed over without
    // failing the lookup.
    ASSERT_EQ(listener.results[0].size(), 2u);
    EXPECT_EQ(listener.results[0][0].address.get_host_addr(), "192.0.2.10");
    EXPECT_EQ(listener.results[0][1].address.get_host_addr(), "192.0.2.11");
}

TEST_F(DnsResolverPeerTest, CancelledOrTimedOutQueriesIgnoreLateAnswers)
{
    // The first query is answered late; every later one at once, with another address.
    std::atomic<int> seen{0};
    ScriptedDnsResponder responder([&seen](const Bytes& q) {
        if (seen++ == 0) {
            // 700 ms is past the time-out of half a second, so this answer arrives about 200 ms
            // after its lookup has already failed.
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            return answering({record(TYPE_A, 1, aData(192, 0, 2, 1))})(q);
        }
        return answering({record(TYPE_A, 1, aData(192, 0, 2, 2))})(q);
    });
    pointAt(responder.port());
    RecordingListener listener;
    resolver->lookupHost(&listener, "slow.test");
    ASSERT_TRUE(waitFor(listener));
    EXPECT_EQ(listener.failures, std::vector<std::string>{"Query timed out."});

    // Asked again at once: the late answer to the first query must not pass for this one.
    listener.failures.clear();
    // The responder is still asleep at this point and sends the late answer first. Were it taken
    // for this query, the address would end in .1 instead of .2.
    resolver->lookupHost(&listener, "fast.test");
    ASSERT_TRUE(waitFor(listener));
    ASSERT_EQ(listener.results.size(), 1u);
    EXPECT_EQ(listener.results[0].at(0).address.get_host_addr(), "192.0.2.2");
    runFor(reactor, 0.3);
    EXPECT_EQ(listener.callbacks(), 1);

    RecordingListener cancelled;
    resolver->lookupHost(&cancelled, "c.test");
    cancelled.cancel();
    // Long enough for both the answer and the time-out to come due; a cancelled listener must hear
    // of neither.
    runFor(reactor, 0.8);
    EXPECT_EQ(cancelled.callbacks(), 0);
}

TEST_F(DnsResolverPeerTest, ResolverMayBeDeletedInsideACallback)
{
    ScriptedDnsResponder responder(answering({record(TYPE_A, 1, aData(192, 0, 2, 3))}));
    pointAt(responder.port());
    RecordingListener first;
    RecordingListener second;
    // The resolver is destroyed while its own code is still on the call stack, with the second
    // lookup possibly still open.
    first.whenDone = [&] { resolver.reset(); };
    resolver->lookupHost(&first, "one.test");
    resolver->lookupHost(&second, "two.test");
    ASSERT_TRUE(waitFor(first));
    EXPECT_EQ(first.results.size(), 1u);
    // Outlasts the second query's time-out, so a timer that survived the resolver would fire
    // within this run.
    runFor(reactor, 0.7);
    // The other query ended with the resolver: told so, or by its own time-out.
    ASSERT_LE(second.callbacks(), 1);
    if (second.callbacks() == 1 && second.results.empty()) {
        EXPECT_TRUE(second.failures[0] == "Destructing" || second.failures[0] == "Query timed out.")
            << second.failures[0];
    }
}

TEST_F(DnsResolverPeerTest, PendingQueriesEndWhenTheResolverGoes)
{
    looptest::RawUdp silent; // takes queries and never answers
    pointAt(silent.address().hport());
    RecordingListener listener;
    resolver->lookupHost(&listener, "a.test");
    // Gives the query time to go out, so that the resolver is destroyed with a lookup under way.
    runFor(reactor, 0.05);
    resolver.reset();
    // The reactor has not run since reset(), so the failure must have been reported from within
    // the destructor.
    EXPECT_EQ(listener.failures, std::vector<std::string>{"Destructing"});
    runFor(reactor, 0.7);
    EXPECT_EQ(listener.callbacks(), 1);
}

// Past the numbers select could watch, the library's socket must still be reported ready, or
// every lookup of a busy engine only times out.
TEST_F(DnsResolverPeerTest, SocketNumberedAbove1023IsWatched)
{
    ScriptedDnsResponder responder(answering({record(TYPE_A, 1, aData(192, 0, 2, 7))}));
    pointAt(responder.port());
    // Taken after the responder has its socket, so the high number goes to the one the resolver
    // opens for the lookup.
    LowHandlesTaken taken(1023);
    // Without room above 1023 the lookup would use an ordinary number and pass without testing
    // anything, so the test is skipped.
    if (LowHandlesTaken::lowestFree() <= 1023)
        GTEST_SKIP() << "the descriptor limit of this process cannot reach past 1023";
    RecordingListener listener;
    resolver->lookupHost(&listener, "high.test");
    ASSERT_TRUE(waitFor(listener)) << "no answer";
    ASSERT_EQ(listener.results.size(), 1u) << listener.failures.front();
    EXPECT_EQ(listener.results[0].at(0).address.get_host_addr(), "192.0.2.7");
    EXPECT_GE(responder.queriesSeen(), 1);
}
