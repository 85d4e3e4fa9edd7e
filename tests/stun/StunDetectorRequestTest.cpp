// The far end's checks as the agent answers them: response, reject or drop, and who hears of it.

#include "stun/StunDetectorHarness.h"

#include "net/NetUtil.h"

#include <cstring>
#include <optional>

namespace {

using namespace stuntest;

// One row holds the agent's credentials, the request sent to it and what must come back. A
// rejectCode of 0 selects the Binding Response checks, any other value the error response checks.
// A row with rejectCode 0 must have a username, because the test dereferences it when it checks
// the echoed name.
struct RequestCase {
    const char* name;
    // An empty user and password make an agent without credentials: it takes any user name, but
    // still rejects integrity made with a non-empty key.
    const char* agentUser;
    const char* agentPassword;
    std::optional<std::string> username; // none: no USERNAME
    const char* key;                     // of the request's MESSAGE-INTEGRITY; null: none
    int rejectCode;                      // 0: answered with a Binding Response
    const char* reason;                  // of the reject
    const char* logLine;                 // a line the agent writes, or null
    bool toCheckList;                    // registered under the exact user name
};

const char* const BAD_INTEGRITY = "Received STUN request with bad message-integrity from ";
// The peer's address follows this text in the log. Rows must use this constant and not a copy of
// its text, because the test compares the pointers.
const char* const ACCEPTED = "Accepted incoming request from ";

// The rows fix the order of judgement: integrity first, then whether a user name is there, then
// whether it starts with the agent's fragment. A request with a wrong key and no name therefore
// gets 431 and not 432.
const RequestCase REQUEST_CASES[] = {
    {"our user with our key", "L", "pwL", "L:R", "pwL", 0, "", nullptr, true},
    {"our user without integrity", "L", "pwL", "L:R", nullptr, 0, "", nullptr, true},
    {"another fragment after ours", "L", "pwL", "L:X", "pwL", 0, "", ACCEPTED, false},
    {"wrong key", "L", "pwL", "L:R", "pwR", 431, "Integrity Check Failure", BAD_INTEGRITY, false},
    {"wrong key is judged before the user name", "L", "pwL", std::nullopt, "pwR", 431, "Integrity Check Failure",
     BAD_INTEGRITY, false},
    {"no username", "L", "pwL", std::nullopt, nullptr, 432, "Missing username",
     "Got bind request without username, rejecting ", false},
    {"our fragment second", "L", "pwL", "R:L", "pwL", 436, "Unknown Username",
     "Got bind request with unknown username R:L, rejecting. Known would start with L", false},
    // A line feed in the peer's name must not forge a log line of its own.
    {"unknown user with a line feed", "L", "pwL", "R\nFORGED", "pwL", 436, "Unknown Username",
     "Got bind request with unknown username R.FORGED, rejecting. Known would start with L", false},
    {"no credentials: any name without integrity", "", "", "anyone", nullptr, 0, "", ACCEPTED, false},
    {"no credentials: integrity keyed with nothing", "", "", "anyone", "", 0, "", ACCEPTED, false},
    {"no credentials: integrity keyed with something", "", "", "anyone", "x", 431, "Integrity Check Failure",
     BAD_INTEGRITY, false},
};

class StunDetectorRequestTest : public AgentTest {
protected:
    // The flags set after the build decide what is encoded. A row without a name leaves an empty
    // text in the username slot, and the cleared hasUsername keeps the attribute off the wire.
    std::string request(const RequestCase& c)
    {
        ourstun::StunMessage msg;
        ourstun::stunBuildReqSimple(&msg, text(c.username.value_or("")), false, false);
        msg.hasChangeRequest = false;
        msg.hasUsername = c.username.has_value();
        msg.hasPriority = true;
        msg.priority = 0x6e0001ff;
        msg.hasUseCandidate = true;
        return encodeWith(msg, c.key);
    }
};

TEST_F(StunDetectorRequestTest, EachRequestGetsItsAnswerAndOnlyAcceptedOnesAreReported)
{
    for (const RequestCase& c : REQUEST_CASES) {
        SCOPED_TRACE(c.name);
        // Without this, a line left by an earlier row could satisfy the searches below.
        trace.clear();
        AgentHost host(&reactor, c.agentUser, c.agentPassword);
        CheckRecorder checks;
        host.agent->addServerListener("L:R", &checks);
        const std::string sent = request(c);
        ASSERT_TRUE(peer.sendTo(host.address(), sent));

        const std::string answer = atPeer();
        ASSERT_FALSE(answer.empty()) << "no answer";
        const ourstun::StunMessage msg = parsed(answer);
        EXPECT_EQ(transactionId(answer), transactionId(sent));
        EXPECT_TRUE(msg.hasFingerprint);
        if (c.rejectCode != 0) {
            EXPECT_EQ(msg.header.type, ourstun::BindErrorResponseMsg);
            // The code travels as class and number: 431 is class 4, number 31.
            EXPECT_EQ(msg.errorCode.errorClass * 100 + msg.errorCode.number, c.rejectCode);
            // Only the length of the expected text is compared, so padding after the reason does
            // not fail the row.
            EXPECT_EQ(std::string(msg.errorCode.reason, msg.errorCode.reasonLength).substr(0, strlen(c.reason)),
                      c.reason);
            EXPECT_FALSE(msg.hasMessageIntegrity);
            EXPECT_FALSE(msg.hasUsername);
        } else {
            EXPECT_EQ(msg.header.type, ourstun::BindResponseMsg);
            EXPECT_EQ(StunUtils::mapToAceAddress(StunUtils::decodeXorMappedAddress(msg.xorMappedAddress.address)),
                      peer.address());
            EXPECT_EQ(std::string(msg.username.value, msg.username.length), *c.username);
            const std::string password = c.agentPassword;
            // Whether the response is signed depends on the agent's password, not on the request:
            // the second row sends no integrity and still expects an answer signed with pwL.
            EXPECT_EQ(msg.hasMessageIntegrity, !password.empty());
            if (!password.empty()) {
                EXPECT_TRUE(ourstun::verifyIntegrity(answer.data(), static_cast<unsigned int>(answer.size()),
                                                     password.data(), static_cast<int>(password.size())));
            }
        }
        EXPECT_EQ(checks.checks.size(), c.toCheckList ? 1u : 0u);
        // A request handed to a listener must not leave the accepted line. "L:R" expects one check
        // and no line, "L:X" the line and no check.
        EXPECT_EQ(trace.contains(ACCEPTED), c.logLine == ACCEPTED);
        if (c.logLine == ACCEPTED) {
            EXPECT_TRUE(trace.contains(ACCEPTED + NetUtil::dumpAdr(peer.address()) + ", uid= " + *c.username));
        } else if (c.logLine != nullptr) {
            EXPECT_TRUE(trace.contains(c.logLine));
        }
    }
}

// Removal needs both the user name and the registered pointer to match. The first request proves
// that removing with another pointer changed nothing, the second that the real removal took
// effect.
TEST_F(StunDetectorRequestTest, AServerListenerIsRemovedOnlyByItself)
{
    AgentHost host(&reactor, "L", "pwL");
    CheckRecorder first;
    CheckRecorder other;
    host.agent->addServerListener("L:R", &first);
    host.agent->removeServerListener("L:R", &other);
    ASSERT_TRUE(peer.sendTo(host.address(), request(REQUEST_CASES[0])));
    runUntil([&] { return first.checks.size() == 1; });

    host.agent->removeServerListener("L:R", &first);
    ASSERT_TRUE(peer.sendTo(host.address(), request(REQUEST_CASES[0])));
    // The first request went to the listener and logs no such line, so this one can only come from
    // the second. Waiting for it matters: the count is 1 already, and checking it earlier would
    // prove nothing.
    runUntil([&] { return trace.contains("Accepted incoming request from "); });
    EXPECT_EQ(first.checks.size(), 1u);
}

TEST_F(StunDetectorRequestTest, IndicationsUnknownTypesAndGarbageGetNoAnswer)
{
    AgentHost host(&reactor, "L", "pwL");
    CheckRecorder checks;
    // The listener has the very name the indication carries, so an empty check list shows that the
    // message type kept it out and not the name.
    host.agent->addServerListener("L:R", &checks);
    ourstun::StunMessage indication;
    ourstun::stunBuildReqSimple(&indication, text("L:R"), false, false);
    indication.header.type = ourstun::BindIndicationMsg;
    ourstun::StunMessage sharedSecret = indication;
    sharedSecret.header.type = ourstun::SharedSecretRequestMsg;
    // The cookie, then an attribute longer than the message.
    const std::string garbage = message(ourstun::BindRequestMsg, attr(ourstun::USERNAME, "L\n:R").substr(0, 7));

    // Anyone can send these to a public socket: the first is logged, the rest only counted.
    for (const std::string& datagram :
         {encodeWith(indication, "pwL"), encodeWith(sharedSecret, "pwL"), garbage, garbage, garbage})
        ASSERT_TRUE(peer.sendTo(host.address(), datagram));
    testing::internal::CaptureStderr(); // the parser's own diagnostics
    EXPECT_TRUE(nothingAtPeer(0.3));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(checks.checks.empty());
    int dropped = 0;
    for (const std::string& line : trace.lines()) {
        if (line.find("Bad STUN message received, ignoring") != std::string::npos) {
            ++dropped;
            EXPECT_EQ(line.find('\n'), std::string::npos) << "peer bytes must not break the log line";
        }
    }
    EXPECT_EQ(dropped, 1);
    EXPECT_EQ(host.agent->badMessages(), 4u) << "the shared-secret request and the garbage; the indication silently";
    // The agent writes the total when it is destroyed, so the counter has to be read before this
    // and the trace searched after it.
    host.agent.reset();
    EXPECT_TRUE(trace.contains("Ignored 4 bad STUN messages in all"));
}

} // namespace
