// The call outcomes a softphone meets, played by a sipp caller and a sipp callee with the engine's
// proxy between them on loopback and the media left direct: each road's states in order, how the
// call ended, and what each side saw.

#include "sip/UdpRegistration.h"
#include "sip/peer/EngineLikeCallEnvironment.h"
#include "sip/peer/ProxiedRoad.h"
#include "sip/peer/SippTrace.h"
#include "stun/StunReactorClock.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using proxiedsipp::ProxiedRoad;

// One row of the table the parameterised test runs over. Rows are filled by position, so a new
// field belongs at the end with a default, as the last two have.
struct Road {
    const char* name;
    const char* caller;
    const char* callee;
    // The call's states, from its first to its last.
    std::string states;
    // The end reason's name in the call's last line.
    std::string endReason;
    std::vector<std::string> callerArguments = {};
    // The call's timers run twenty times faster.
    bool fastTimers = false;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing row's name instead of
// the struct's bytes.
void PrintTo(const Road& road, std::ostream* os)
{
    *os << road.name;
}

// Each states string is compared whole with what statePath builds, so the names need exactly one
// space between them and none at either end.
const Road roads[] = {
    {"Success", "uac-proxied-call-info.xml", "uas-proxied-call-info.xml", "Idle Proceeding Answered Active Ending Idle",
     "NORMAL"},
    {"ChallengedThenAnswered",
     "uac-proxied-call-auth.xml",
     "uas-invite-401.xml",
     "Idle Proceeding Challenged Proceeding Answered Active Ending Idle",
     "NORMAL",
     {"-au", "sipp", "-ap", "secret"}},
    {"Busy", "uac-invite-486.xml", "uas-invite-486.xml", "Idle Proceeding Ending Idle", "USER_BUSY"},
    {"CancelBeforeTheAnswer", "uac-invite-cancel.xml", "uas-invite-cancel.xml",
     "Idle Proceeding Cancelling Ending Idle", "UNKNOWN"},
    {"AnswerCrossesTheCancel", "uac-invite-cancel.xml", "uas-invite-cancel-crossed.xml",
     "Idle Proceeding Cancelling Ending Idle", "UNKNOWN"},
    {"ByeChallenged",
     "uac-proxied-bye-auth.xml",
     "uas-invite-bye-401.xml",
     "Idle Proceeding Answered Active Ending Idle",
     "NORMAL",
     {"-au", "sipp", "-ap", "secret"}},
    {"ReInviteFromTheCaller", "uac-proxied-reinvite.xml", "uas-invite-reinvited.xml",
     "Idle Proceeding Answered Active ReProceeding ReAnswered Active Ending Idle", "NORMAL"},
    {"ReInviteFromTheCallee", "uac-proxied-reinvited.xml", "uas-proxied-reinvite.xml",
     "Idle Proceeding Answered Active ReProceeding ReAnswered Active Ending Idle", "NORMAL"},
    {"NoAckForTheAnswer",
     "uac-invite-no-ack.xml",
     "uas-invite-unacked.xml",
     "Idle Proceeding Answered Idle",
     "NO_RESPONSE_TO_OK",
     {},
     true},
    {"CrossingReInvitesThenARetry", "uac-proxied-glare.xml", "uas-proxied-glare.xml",
     "Idle Proceeding Answered Active ReProceeding Active ReProceeding ReAnswered Active Ending Idle", "NORMAL"},
};

// The engine's environment, but a clock on which a second lasts 50 ms.
class FastCallEnvironment : public proxiedsipp::EngineLikeCallEnvironment {
public:
    StunClock& clock() override { return fast; }

private:
    class FastClock : public StunClock {
    public:
        std::unique_ptr<Wait> startWait(TimeoutListener& listener, int ms, const std::string& name) override
        {
            // Integer division: a wait of 32000 ms lasts 1600 ms, and one below 20 ms becomes 0.
            return reactorClock.startWait(listener, ms / 20, name);
        }

    private:
        StunReactorClock reactorClock;
    };

    FastClock fast;
};

// "Idle Proceeding ..." from the call's "OLD -> NEW" lines.
std::string statePath(const std::vector<std::string>& lines)
{
    // The end anchor means that a line with text after the new state adds nothing to the path.
    static const std::regex move("(\\w+) -> (\\w+)$");
    std::string path;
    for (const std::string& line : lines) {
        std::smatch m;
        if (std::regex_search(line, m, move)) {
            // The old state is written only for the first move: "Idle -> Proceeding", then
            // "Proceeding -> Ending" gives "Idle Proceeding Ending". Later old states are dropped
            // unchecked, and the moves of a second call would run on in the same path.
            path += (path.empty() ? m[1].str() : std::string()) + " " + m[2].str();
        }
    }
    return path;
}

// Returns the first matching line, or an empty string when no call ended; the search for the
// reason then finds nothing, so a missing end fails the test too.
std::string endLine(const std::vector<std::string>& lines)
{
    for (const std::string& line : lines) {
        if (line.find("Call ended(") != std::string::npos) {
            return line;
        }
    }
    return std::string();
}

class CallStatesSippTest : public testing::TestWithParam<Road> {};

TEST_P(CallStatesSippTest, TheCallFollowsItsRoad)
{
    const Road& row = GetParam();
    // Made before the road so that it is already capturing when the proxy starts; the states and
    // the end reason are read from these lines alone.
    testsupport::TraceCapture trace("SIP", "DEBUG");
    ProxiedRoad road(proxiedsipp::sippServer(row.callee));
    road.keepSoftphoneMedia();
    ASSERT_TRUE(road.start()) << road.server.error();
    FastCallEnvironment fast;
    if (row.fastTimers) {
        road.proxy->setCallEnvironment(&fast);
    }

    std::vector<std::string> arguments = {"-s", "bob"};
    arguments.insert(arguments.end(), row.callerArguments.begin(), row.callerArguments.end());
    sippeer::SippProcess::Options caller = proxiedsipp::sippClient(row.caller, arguments);
    // The port is chosen here because the registration has to name it before sipp starts. The test
    // puts the caller straight into the proxy's table, with no REGISTER.
    caller.port = siptest::ProxyEngine::freePort();
    UdpRegistration* registration = road.proxy->getRegistrations().create(
        "sipp@127.0.0.1", sipstack::NameAddr("<sip:sipp@127.0.0.1:" + std::to_string(caller.port) + ">"), 3600, false,
        false);
    ASSERT_NE(registration, nullptr);
    road.run(std::move(caller));

    EXPECT_TRUE(road.clientOutcome.allSucceeded()) << road.clientReport;
    EXPECT_TRUE(road.serverOutcome.allSucceeded()) << road.server.report();
    const std::vector<std::string> lines = trace.lines();
    EXPECT_EQ(statePath(lines), row.states);
    // Only the start of the reason is matched: NORMAL would also accept a longer name that begins
    // with it.
    EXPECT_NE(endLine(lines).find("Call ended(" + row.endReason), std::string::npos) << endLine(lines);
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Roads, CallStatesSippTest, testing::ValuesIn(roads),
                         [](const testing::TestParamInfo<Road>& info) { return std::string(info.param.name); });

} // namespace
