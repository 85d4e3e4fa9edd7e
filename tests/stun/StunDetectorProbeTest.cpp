// Probes: what goes on the wire, when it is resent, which answers end it and how.

#include "stun/StunDetectorHarness.h"
#include "stun/StunTransaction.h"

#include "net/NetUtil.h"

#include <optional>

namespace {

using namespace stuntest;

// Checks a probe from the request on the wire to the single callback that ends it, with the test
// playing the far end by hand. A request is read at the peer, answer() builds a reply with the
// same transaction id, and the agent's verdict lands in outcome. Retransmissions depend on the
// manual clock, so none happen unless a test advances it. Tests that probe repeatedly reset
// outcome before each round, since it keeps the last result.
class StunDetectorProbeTest : public AgentTest {
protected:
    // Installed before the first probe, so that no wait ever starts on real time.
    StunDetectorProbeTest() { host.agent->useClock(clock); }

    StunTransaction* probe(const std::string& password = "pwR", unsigned int priority = 0, bool useCandidate = false)
    {
        return host.agent->probe(&outcome, "R:L", password, peer.address(), priority, useCandidate);
    }

    // An answer to the request, as the far end keyed it (no integrity when key is null).
    static std::string answer(const std::string& request, std::uint16_t type, const char* key,
                              const std::function<void(ourstun::StunMessage&)>& fill)
    {
        ourstun::StunMessage msg;
        msg.header.type = type;
        std::copy(request.begin() + 4, request.begin() + 20, msg.header.transactionId.octet);
        // Runs before encoding, so the integrity and fingerprint cover whatever it adds.
        fill(msg);
        return encodeWith(msg, key);
    }

    static void xorMapped(ourstun::StunMessage& msg, const InetAddr& address)
    {
        msg.hasXorMappedAddress = true;
        msg.xorMappedAddress.family = 1;
        msg.xorMappedAddress.address = StunUtils::xorMapAddress(address);
    }

    ManualStunClock clock;
    AgentHost host{&reactor, "L", "pwL"};
    ProbeRecorder outcome;
};

TEST_F(StunDetectorProbeTest, TheRequestCarriesExactlyWhatWasAsked)
{
    using ourstun::FINGERPRINT, ourstun::MESSAGE_INTEGRITY, ourstun::PRIORITY, ourstun::USE_CANDIDATE,
        ourstun::USERNAME;
    // The second case shows what is left out: an empty password drops MESSAGE-INTEGRITY and
    // priority 0 drops PRIORITY.
    const struct {
        const char* password;
        unsigned int priority;
        bool useCandidate;
        std::vector<std::uint16_t> attributes;
    } cases[] = {
        {"pwR", 0x6e0001ff, true, {USERNAME, PRIORITY, USE_CANDIDATE, MESSAGE_INTEGRITY, FINGERPRINT}},
        {"", 0, false, {USERNAME, FINGERPRINT}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        ASSERT_NE(probe(c.password, c.priority, c.useCandidate), nullptr);
        const std::string request = atPeer();
        const ourstun::StunMessage msg = parsed(request);
        EXPECT_EQ(attributeTypes(request), c.attributes);
        EXPECT_EQ(msg.header.type, ourstun::BindRequestMsg);
        EXPECT_TRUE(msg.xorOnly) << "the id begins with the magic cookie";
        // The value is built with its length rather than read as a C string, since it is a counted
        // range.
        EXPECT_EQ(std::string(msg.username.value, msg.username.length), "R:L");
        EXPECT_EQ(msg.priority, c.priority);
        if (*c.password != '\0') {
            EXPECT_TRUE(ourstun::verifyIntegrity(request.data(), static_cast<unsigned int>(request.size()), "pwR", 3));
        }
        // Ends this round's unanswered probe; the agent can still start another one after close().
        host.agent->close();
    }
}

TEST_F(StunDetectorProbeTest, AnUnansweredProbeIsResentOnScheduleAndFailsAt9500Ms)
{
    ASSERT_NE(probe(), nullptr);
    const std::string first = atPeer();
    ASSERT_FALSE(first.empty());
    // The wait doubles from 100 to 1600 ms and then stays there: 100, +200 is 300, +400 is 700,
    // +800 is 1500, +1600 is 3100, then 1600 more each time. The ninth wait ends at 7900 + 1600 =
    // 9500.
    for (long at : {100, 300, 700, 1500, 3100, 4700, 6300, 7900}) {
        SCOPED_TRACE(at);
        // Stopping one millisecond short and then stepping on pins each resend to its exact
        // moment.
        clock.advanceTo(at - 1);
        EXPECT_TRUE(nothingAtPeer(0.0)) << "resent early";
        clock.advanceTo(at);
        EXPECT_EQ(atPeer(nullptr, 0.5), first) << "each resend is the same request, same id";
    }
    clock.advanceTo(9499);
    EXPECT_EQ(outcome.calls, 0);
    clock.advanceTo(9500);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.failure, STUN_NO_ANSWER);
    EXPECT_EQ(outcome.text, "No response to request.");
    EXPECT_TRUE(nothingAtPeer(0.0)) << "no tenth send";
    EXPECT_EQ(clock.armed(), 0u);
    // One wait for the first send and one for each of the eight resends.
    EXPECT_EQ(clock.names, std::vector<std::string>(9, "StunDetectorTransaction"));
}

TEST_F(StunDetectorProbeTest, AnAnswerToAResendEndsTheProbe)
{
    ASSERT_NE(probe(), nullptr);
    atPeer();
    // Passes the waits at 100 and 300, so three copies are queued: the first send and two resends.
    // The unchecked reads around this line discard the first two.
    clock.advanceTo(300);
    atPeer();
    const std::string resent = atPeer();
    ASSERT_FALSE(resent.empty());
    ASSERT_TRUE(peer.sendTo(host.address(), answer(resent, ourstun::BindResponseMsg, "pwR",
                                                   [&](auto& m) { xorMapped(m, host.address()); })));
    runUntil([&] { return outcome.calls > 0; });
    EXPECT_TRUE(outcome.succeeded);
    EXPECT_EQ(clock.armed(), 0u);
    // Far past 9500, when a wait left behind would have reported a second outcome.
    clock.advanceTo(20000);
    EXPECT_EQ(outcome.calls, 1);
}

TEST_F(StunDetectorProbeTest, EachKindOfAnswerEndsTheProbeItsOwnWay)
{
    // Neither address belongs to a socket of the test, so a match proves the result was read from
    // the answer.
    const InetAddr mapped(40000, 0x0a000001u);
    const InetAddr plain(40001, 0x0a000002u);
    const struct {
        const char* name;
        std::uint16_t type;
        std::function<void(ourstun::StunMessage&)> fill;
        std::optional<InetAddr> succeedsWith;
        int failure;
        const char* text;
    } cases[] = {
        {"xor-mapped", ourstun::BindResponseMsg, [&](auto& m) { xorMapped(m, mapped); }, mapped, -1, "R:L"},
        {"plain mapped", ourstun::BindResponseMsg,
         [&](auto& m) {
             m.hasMappedAddress = true;
             m.mappedAddress.address = StunUtils::mapToStunAddress(plain);
         },
         plain, -1, "R:L"},
        {"both: xor wins", ourstun::BindResponseMsg,
         [&](auto& m) {
             // Both attributes are present with different addresses, which makes it visible which
             // one was used.
             xorMapped(m, mapped);
             m.hasMappedAddress = true;
             m.mappedAddress.address = StunUtils::mapToStunAddress(plain);
         },
         mapped, -1, "R:L"},
        {"no address", ourstun::BindResponseMsg, [](auto&) {}, std::nullopt, 500,
         "Neither Xor-Mapped address nor Mapped address in STUN response??"},
        {"error 487", ourstun::BindErrorResponseMsg,
         [](auto& m) { ourstun::stunCreateErrorResponse(m, 4, 87, "Role Conflict"); }, std::nullopt, 487,
         "Role Conflict"},
        {"error without a code", ourstun::BindErrorResponseMsg, [](auto&) {}, std::nullopt, STUN_UNEXPECTED_REPLY,
         "Error response without error code"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        outcome = ProbeRecorder();
        ASSERT_NE(probe(), nullptr);
        // Reading the request here also empties the peer's queue for the next round, as the clock
        // stands still and nothing is resent.
        ASSERT_TRUE(peer.sendTo(host.address(), answer(atPeer(), c.type, "pwR", c.fill)));
        runUntil([&] { return outcome.calls > 0; });
        EXPECT_EQ(outcome.succeeded, c.succeedsWith.has_value());
        // On success the failure field keeps its initial -1, so the mapped address is the thing to
        // compare.
        if (c.succeedsWith) {
            EXPECT_EQ(outcome.mapped, *c.succeedsWith);
        } else {
            EXPECT_EQ(outcome.failure, c.failure);
        }
        EXPECT_EQ(outcome.text, c.text);
        EXPECT_EQ(clock.armed(), 0u);
    }
    // The trace is not cleared between cases, so the line from the 487 round is still there after
    // the loop.
    EXPECT_TRUE(trace.contains("Error-response (487 (Role Conflict) on my request!"));
}

// Only the far end the check went to, keyed with its password, may end a probe.
TEST_F(StunDetectorProbeTest, AnswersFromAnyoneElseAreIgnored)
{
    // A second socket has its own port, so its datagrams differ from the peer's in source address
    // alone.
    looptest::RawUdp intruder;
    const struct {
        const char* name;
        looptest::RawUdp& from;
        const char* key;
        bool sameId;
        std::string logLine;
    } spoofs[] = {
        {"unknown transaction", peer, "pwR", false, "No listener for response, ignoring "},
        {"another source", intruder, "pwR", true,
         "Response from " + NetUtil::dumpAdr(intruder.address()) + " to a request sent to " +
             NetUtil::dumpAdr(peer.address()) + ", ignoring "},
        {"keyed with a wrong password", peer, "guess", true, "Response with bad message-integrity from "},
        {"keyed with our own password", peer, "pwL", true, "Response with bad message-integrity from "},
    };
    // Unlike the host's address, so the mapped result tells a forged answer from the real one.
    const InetAddr forged(6666, 0x01020304u);
    for (const auto& s : spoofs) {
        SCOPED_TRACE(s.name);
        // The last two cases wait for the same log text, and a leftover line would satisfy the
        // second before its datagram was handled.
        trace.clear();
        outcome = ProbeRecorder();
        ASSERT_NE(probe(), nullptr);
        const std::string request = atPeer();
        std::string spoofed = request;
        // Flips one bit in the last byte of the id; the magic cookie at its start stays intact, so
        // the message is still well formed but matches no probe.
        if (!s.sameId)
            spoofed[19] = static_cast<char>(spoofed[19] ^ 1);
        ASSERT_TRUE(s.from.sendTo(
            host.address(), answer(spoofed, ourstun::BindResponseMsg, s.key, [&](auto& m) { xorMapped(m, forged); })));
        // Waiting for the log line shows the spoof was processed; without it, zero calls could
        // just mean it had not arrived.
        runUntil([&] { return trace.contains(s.logLine); });
        EXPECT_EQ(outcome.calls, 0);

        // The genuine answer must still work, so a rejected one may not end or damage the probe.
        ASSERT_TRUE(peer.sendTo(host.address(), answer(request, ourstun::BindResponseMsg, "pwR",
                                                       [&](auto& m) { xorMapped(m, host.address()); })));
        runUntil([&] { return outcome.calls > 0; });
        EXPECT_TRUE(outcome.succeeded);
        EXPECT_EQ(outcome.mapped, host.address());
    }
}

TEST_F(StunDetectorProbeTest, ACancelledProbeHearsNothingAndItsLateAnswerIsLogged)
{
    StunTransaction* probing = probe();
    ASSERT_NE(probing, nullptr);
    const std::string request = atPeer();
    probing->cancel();
    // Cancelling drops the pending wait at once, so no resend or timeout can follow.
    EXPECT_EQ(clock.armed(), 0u);
    ASSERT_TRUE(peer.sendTo(host.address(), answer(request, ourstun::BindResponseMsg, "pwR",
                                                   [&](auto& m) { xorMapped(m, host.address()); })));
    // Once cancelled, the id is unknown to the agent, and the late answer is treated like one to a
    // request never sent.
    runUntil([&] { return trace.contains("No listener for response, ignoring "); });
    EXPECT_EQ(outcome.calls, 0);
}

TEST_F(StunDetectorProbeTest, AnUnencodableRequestFailsAtOnceAndSendsNothing)
{
    EXPECT_EQ(host.agent->probe(&outcome, std::string(300, 'u'), "pwR", peer.address(), 0, false), nullptr);
    // The failure is reported from inside probe(), so there is no need to run the reactor first.
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.failure, 400);
    EXPECT_EQ(outcome.text, "Failed encoding request!");
    EXPECT_TRUE(trace.contains("Encoding failed, request not sent: "));
    EXPECT_TRUE(nothingAtPeer());
    EXPECT_EQ(clock.armed(), 0u);
}

TEST_F(StunDetectorProbeTest, ClosingEndsEveryOutstandingProbeWithReasonZero)
{
    ProbeRecorder second;
    ASSERT_NE(probe(), nullptr);
    ASSERT_NE(host.agent->probe(&second, "R:L", "pwR", peer.address(), 0, false), nullptr);
    // Destroying the agent closes it, and each listener is told before reset() returns.
    host.agent.reset();
    for (const ProbeRecorder* r : {&outcome, &second}) {
        EXPECT_EQ(r->calls, 1);
        EXPECT_EQ(r->failure, 0);
        EXPECT_EQ(r->text, "Dtor called while in active state");
    }
    EXPECT_EQ(clock.armed(), 0u);
}

// What an owner that lets its listeners go does before the agent closes: nobody hears anything.
TEST_F(StunDetectorProbeTest, CancellingAllEndsEveryProbeSilently)
{
    ProbeRecorder second;
    ASSERT_NE(probe(), nullptr);
    ASSERT_NE(host.agent->probe(&second, "R:L", "pwR", peer.address(), 0, false), nullptr);
    host.agent->cancelAll();
    EXPECT_EQ(clock.armed(), 0u);
    // With no probe left outstanding, the close has nobody to notify.
    host.agent.reset();
    EXPECT_EQ(outcome.calls, 0);
    EXPECT_EQ(second.calls, 0);
}

TEST_F(StunDetectorProbeTest, AnIndicationCarriesTheUserNameAndNoIntegrity)
{
    // The password is passed but leaves no trace in the message: the attribute list below has no
    // MESSAGE-INTEGRITY.
    host.agent->sendIndication("R:L", "pwR", peer.address());
    const std::string indication = atPeer();
    const ourstun::StunMessage msg = parsed(indication);
    EXPECT_EQ(msg.header.type, ourstun::BindIndicationMsg);
    EXPECT_EQ(attributeTypes(indication), (std::vector<std::uint16_t>{ourstun::USERNAME, ourstun::FINGERPRINT}));
    EXPECT_TRUE(msg.xorOnly);
}

TEST(StunDetectorServerTest, TheServerIsTheFirstEntryOfTheList)
{
    // An entry without a port gets 3478. In the last case port 9 belongs to the second entry and
    // must not be applied to the first.
    const struct {
        const char* list;
        InetAddr server;
    } cases[] = {
        {"127.0.0.5:5000,127.0.0.6:6000", InetAddr(5000, 0x7f000005u)},
        {"127.0.0.7", InetAddr(3478, 0x7f000007u)},
        {"127.0.0.8,127.0.0.9:9", InetAddr(3478, 0x7f000008u)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StunDetector(nullptr, c.list).stunServer(), c.server) << c.list;
}

} // namespace
