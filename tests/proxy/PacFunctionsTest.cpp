// The native PAC functions, called from small scripts on the engine with a clock the test sets.

#include "proxy/PacFunctions.h"

#include "PacTestSupport.h"
#include "proxy/PacScriptEngine.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using pactest::utc;

// Local Wednesday 13 March 2024, 10:15:30.5 (04:45:30 UTC).
const TimeValue WEDNESDAY_MORNING = [] {
    // The half second is added so that a range ending at 10:15:30 can be shown to hold 10:15:30.5
    // as well.
    TimeValue t = utc(2024, 3, 13, 4, 45, 30);
    t.usec(500000);
    return t;
}();
// Local Thursday 14 March 2024, 02:00:00; still Wednesday 13 March, 20:30, in UTC.
const TimeValue THURSDAY_NIGHT = utc(2024, 3, 13, 20, 30, 0);
// The last local second of 2023.
const TimeValue NEW_YEARS_EVE = utc(2023, 12, 31, 18, 29, 59);

// Stands for an evaluation that ended in an outcome other than STRING.
const char* const FAILS = "<failed>";

// Evaluates one expression at a time on a started engine, with the local zone and the clock under
// the test's control. GoogleTest builds a new fixture for each test, so engines are not shared
// between tests, but the rows of one check call do share one.
class PacFunctionsTest : public ::testing::Test {
protected:
    // What the expression gives as text, or FAILS.
    std::string value(const std::string& expression, const TimeValue& now = WEDNESDAY_MORNING)
    {
        // Must be set before evaluate, because the engine's clock reads now_ while the script
        // runs.
        now_ = now;
        // String() turns true into "true" and -1 into "-1", so boolean and number results also
        // arrive as text and can be told from a failure.
        const PacScriptEngine::Result result = engine_.evaluate("String(" + expression + ")", "test.pac");
        return result.outcome == PacScriptEngine::Outcome::STRING ? result.text : FAILS;
    }

    // Rows that leave out now run at WEDNESDAY_MORNING.
    struct Case {
        const char* expression;
        const char* expected;
        TimeValue now = WEDNESDAY_MORNING;
    };
    void check(const std::vector<Case>& cases)
    {
        for (const Case& c : cases)
            EXPECT_EQ(value(c.expression, c.now), c.expected) << c.expression;
    }

    // A fatal failure here makes GoogleTest skip the test body, so no case runs on an engine that
    // did not start.
    void SetUp() override { ASSERT_TRUE(engine_.start()); }

    // Members are built in this order and destroyed in reverse: the zone is in place before the
    // engine exists and outlasts it, and now_ exists before the clock that reads it.
    pactest::ZoneForTest zone_{pactest::ZONE};
    TimeValue now_;
    PacScriptEngine engine_{[this] { return now_; }};
};

// One number is an hour, two are hours from and to, four are hour and minute pairs, six add
// seconds; a closing GMT in either case is not counted and switches to UTC, where the hour is 4.
// With the current second 30 on both ends, (10, 15, 10, 15) is the single moment 10:15:30 and
// holds, while (8, 30, 10, 14) ends at 10:14:30, a minute too early.
TEST_F(PacFunctionsTest, TimeRange)
{
    check({
        {"timeRange(10)", "true"},
        {"timeRange(9)", "false"},
        {"timeRange(9, 17)", "true"},
        {"timeRange(11, 17)", "false"},
        {"timeRange(8, 10)", "true"},  // the whole end hour belongs to the range
        {"timeRange(22, 6)", "false"}, // never passes midnight
        {"timeRange(4, 'GMT')", "true"},
        {"timeRange(10, 'gmt')", "false"},
        {"timeRange(4, 45, 5, 0, 'GMT')", "true"},
        // Minutes: both ends carry the current second, so the end minute is inside.
        {"timeRange(10, 15, 10, 15)", "true"},
        {"timeRange(8, 30, 10, 14)", "false"},
        {"timeRange(10, 16, 17, 45)", "false"},
        {"timeRange(9, 75, 17, 45)", "true"},          // 9:75 rolls over to 10:15
        {"timeRange(10, 15, 30, 10, 15, 30)", "true"}, // to the second, the half second aside
        {"timeRange(10, 15, 31, 11, 0, 0)", "false"},
        {"timeRange(10, 0, 0, 10, 15, 29)", "false"},
        {"timeRange(23, 59, 59, 23, 59, 59)", "true", NEW_YEARS_EVE},
        // A count the function has no meaning for answers true.
        {"timeRange('GMT')", "true"},
        {"timeRange(1, 2, 3)", "true"},
        {"timeRange(1, 2, 3, 4, 5)", "true"},
        {"timeRange(1, 2, 3, 4, 5, 6, 7)", "true"},
        {"timeRange()", FAILS},
        {"timeRange('9')", FAILS},
        {"timeRange(9.5)", FAILS},
        {"timeRange(9, null)", FAILS},
    });
}

// Days count from SUN as 0 to SAT as 6, and two names are put in rising order: ('FRI', 'MON')
// becomes 1 to 5 and holds Wednesday, 3. By the same rule ('SAT', 'SUN') becomes 0 to 6, the whole
// week. An unknown word answers false, whereas an argument that is not a string fails the
// evaluation.
TEST_F(PacFunctionsTest, WeekdayRange)
{
    check({
        {"weekdayRange('WED')", "true"},
        {"weekdayRange('THU')", "false"},
        {"weekdayRange('wed')", "false"}, // upper case only
        {"weekdayRange('MON', 'FRI')", "true"},
        {"weekdayRange('FRI', 'MON')", "true"}, // either order, no wrap past Saturday
        {"weekdayRange('THU', 'SAT')", "false"},
        {"weekdayRange('SAT', 'SUN')", "true"},
        {"weekdayRange('WED', 'GMT')", "true"},
        {"weekdayRange('GMT')", "false"},
        {"weekdayRange('THU')", "true", THURSDAY_NIGHT},
        {"weekdayRange('THU', 'GMT')", "false", THURSDAY_NIGHT},
        {"weekdayRange('WED', 'gmt')", "true", THURSDAY_NIGHT},
        {"weekdayRange('MON', 'WED', 'GMT')", "true", THURSDAY_NIGHT},
        {"weekdayRange('MON', 'WED', 'XYZ')", "false", THURSDAY_NIGHT}, // a third word that is not GMT is ignored
        {"weekdayRange()", FAILS},
        {"weekdayRange(3)", FAILS},
        {"weekdayRange('MON', 'FRI', 1)", FAILS},
    });
}

// A lone number is taken as a day or a year by its size, as 13 and 2024 show. A day past the end
// of its month rolls over: February 2024 has 29 days, so 31 FEB is 2 March, which leaves out noon
// on 1 March and takes in noon on 2 March. The cases at THURSDAY_NIGHT differ with GMT because it
// is the 14th locally and the 13th in UTC.
TEST_F(PacFunctionsTest, DateRange)
{
    check({
        {"dateRange(13)", "true"},
        {"dateRange(14)", "false"},
        {"dateRange(2024)", "true"},
        {"dateRange(2010)", "false"},
        {"dateRange('MAR')", "true"},
        {"dateRange('mar')", "false"},
        {"dateRange(true)", "false"}, // one value of no meaning
        {"dateRange('JAN', 'MAR')", "true"},
        {"dateRange('APR', 'DEC')", "false"},
        {"dateRange(1, 15)", "true"}, // days of the current month
        {"dateRange(14, 31)", "false"},
        {"dateRange(2023, 2025)", "true"},
        {"dateRange(2009, 2011)", "false"},
        {"dateRange(1, 'MAR', 13, 'MAR')", "true"},
        {"dateRange(14, 'MAR', 2024, 20, 'MAR', 2024)", "false"},
        {"dateRange(29, 'FEB', 13, 'MAR')", "true"},
        {"dateRange(31, 'FEB', 2024, 20, 'MAR', 2024)", "false", utc(2024, 3, 1, 12, 0, 0)}, // starts on 2 March
        {"dateRange(31, 'FEB', 2024, 20, 'MAR', 2024)", "true", utc(2024, 3, 2, 12, 0, 0)},
        {"dateRange('NOV', 'FEB')", "false"}, // no wrap past the end of the year
        {"dateRange(14)", "true", THURSDAY_NIGHT},
        {"dateRange(14, 'GMT')", "false", THURSDAY_NIGHT},
        {"dateRange(13, 'GMT')", "true", THURSDAY_NIGHT},
        {"dateRange(2023)", "true", NEW_YEARS_EVE},
        {"dateRange('DEC')", "true", NEW_YEARS_EVE},
        {"dateRange(2009, 2023)", "true", NEW_YEARS_EVE}, // ends on 31 December at 23:59:59
        {"dateRange()", FAILS},
    });
}

// The pattern has to cover the whole text, and case counts. For '*b?d' on 'abxbyd' the first b
// fails, as d meets the second b; the star then stretches to that b, "?" takes y and d fits. On
// 'abcbd' the second b leaves just d for "?", and nothing remains for the d of the pattern.
TEST_F(PacFunctionsTest, ShExpMatch)
{
    check({
        {"shExpMatch('proxy.pac', '*.pac')", "true"},
        {"shExpMatch('proxy.pac', '*.PAC')", "false"},
        {"shExpMatch('', '')", "true"},
        {"shExpMatch('a', '')", "false"},
        {"shExpMatch('', '*')", "true"},
        {"shExpMatch('anything at all', '*')", "true"},
        {"shExpMatch('abc', 'a?c')", "true"},
        {"shExpMatch('ac', 'a?c')", "false"},
        {"shExpMatch('www.example.com', '*.example.*')", "true"},
        {"shExpMatch('abxbyd', '*b?d')", "true"}, // the star takes more after a false start
        {"shExpMatch('abcbd', '*b?d')", "false"},
        {"shExpMatch('a.b', 'a**b')", "true"},
        {"shExpMatch('[a]', '[a]')", "true"}, // no character sets
        {"shExpMatch('a', '[a]')", "false"},
        {"shExpMatch('a')", FAILS},
        {"shExpMatch(1, '*')", FAILS},
    });
}

// dnsDomainIs compares the end of the host, case included. localHostOrDomainIs accepts the full
// name or its whole first label, so 'ww' is not enough. The dnsDomainLevels results fit the number
// of pieces between dots less one, with no piece after a closing dot: 'a..b' has three, one of
// them empty, and gives 2; 'a.b.' gives 1; '' has none and gives -1.
TEST_F(PacFunctionsTest, HostNamesAndDomains)
{
    check({
        {"isPlainHostName('www')", "true"},
        {"isPlainHostName('www.example.com')", "false"},
        {"isPlainHostName()", FAILS},
        {"isPlainHostName(1)", FAILS},
        {"dnsDomainIs('www.example.com', '.example.com')", "true"},
        {"dnsDomainIs('www.example.com', '.EXAMPLE.com')", "false"},
        {"dnsDomainIs('a.com', 'www.a.com')", "false"},
        {"dnsDomainIs('a.com')", FAILS},
        {"dnsDomainIs('a.com', 1)", FAILS},
        {"localHostOrDomainIs('www', 'www.example.com')", "true"},
        {"localHostOrDomainIs('www.example.com', 'www.example.com')", "true"},
        {"localHostOrDomainIs('www.other.com', 'www.example.com')", "false"},
        {"localHostOrDomainIs('ww', 'www.example.com')", "false"},
        {"localHostOrDomainIs('www')", FAILS},
        {"dnsDomainLevels('www')", "0"},
        {"dnsDomainLevels('www.example')", "1"},
        {"dnsDomainLevels('a..b')", "2"},
        {"dnsDomainLevels('a.b.')", "1"},
        {"dnsDomainLevels('')", "-1"},
        {"dnsDomainLevels()", FAILS},
        {"dnsDomainLevels(2)", FAILS},
    });
}

TEST_F(PacFunctionsTest, AddressesAndResolution)
{
    check({
        {"isInNet('10.1.2.3', '10.1.0.0', '255.255.0.0')", "true"},
        {"isInNet('10.1.2.3', '10.1.2.3', '255.255.0.0')", "false"}, // the pattern is not masked
        {"isInNet('10.2.2.3', '10.1.0.0', '255.255.0.0')", "false"},
        {"isInNet('localhost', '127.0.0.0', '255.0.0.0')", "true"},
        {"isInNet('10.1.2.3', '10.1.0.0')", FAILS},
        {"isInNet('10.1.2.3', 10, '255.0.0.0')", FAILS},
        {"dnsResolve('10.1.2.3')", "10.1.2.3"},
        {"dnsResolve('localhost')", "127.0.0.1"},
        {"dnsResolve()", FAILS},
        {"dnsResolve(10)", FAILS},
        {"isResolvable('10.1.2.3')", "true"},
        {"isResolvable('localhost')", "true"},
        {"isResolvable()", FAILS},
        {"isResolvable({})", FAILS},
    });
    // The address depends on the machine, so the test can ask for no more than the dotted form
    // and, below, that it is not 127.0.0.1.
    EXPECT_TRUE(std::regex_match(value("myIpAddress()"), std::regex(R"(\d+\.\d+\.\d+\.\d+)")));
    EXPECT_NE(value("myIpAddress('ignored')"), "127.0.0.1");
}

TEST_F(PacFunctionsTest, AFailingFunctionFailsTheEvaluationEvenWhenTheScriptCatchesIt)
{
    // The script itself ends normally with the string 'caught'; the result is FAILS because the
    // failure of the native function outweighs what the script returns.
    EXPECT_EQ(value("(function() { try { return timeRange('9'); } catch (e) { return 'caught'; } })()"), FAILS);
    // The next evaluation is not marked by the last.
    EXPECT_EQ(value("timeRange(10)"), "true");
}

TEST_F(PacFunctionsTest, ComplaintsAreLoggedWithTheEngineTypeNames)
{
    // Created before the calls, so that the lines they log fall within the capture.
    testsupport::TraceCapture trace("TUNNEL", "DEBUG");
    for (const char* call : {"timeRange('9')", "dnsResolve({})", "isResolvable(function() {})", "shExpMatch('a', 1.5)",
                             "isInNet('a', 'b')", "dnsDomainIs('a')"})
        EXPECT_EQ(value(call), FAILS) << call;
    // These calls are made for the lines they log; their results are covered by the other tests
    // and dropped here.
    value("isPlainHostName('www')");
    value("isInNet('10.1.2.3', '10.1.0.0', '255.255.0.0')");
    value("shExpMatch('x.pac', '*.pac')");
    value("dateRange(13)");
    // The type named in a complaint is that of the argument passed: '9' is a string, {} an object,
    // 1.5 a number. "( 2)" is the number of arguments isInNet was given, and "(day)" shows how
    // dateRange read 13.
    for (const char* line :
         {"Expected int arguments to timeRange, got string", "Expected string argument to dnsResolve, got object",
          "Expected string argument to isResolvable, got function",
          "Expected string argument to shExpMatch, got number", "Too few arguments to isInNet( 2)",
          "Must have 2 string arguments!!", "isPlainHostName(www) returning true", "isInNet executing",
          "isInNet(10.1.2.3, 10.1.0.0, 255.255.0.0) returning true", "Evaluating shExpMatch(x.pac, *.pac): true",
          "dateRange executing!!", "dateRange((day) 13) returning true"})
        EXPECT_TRUE(trace.contains(line)) << line;
}

// Months count from 1 and weekdays from 0, so -1 for an unknown name cannot be mistaken for a real
// one, while 0 is a valid weekday.
TEST(PacFunctionsHelpers, MonthAndWeekdayNames)
{
    EXPECT_EQ(PacFunctions::getMonth("JAN"), 1);
    EXPECT_EQ(PacFunctions::getMonth("DEC"), 12);
    EXPECT_EQ(PacFunctions::getMonth("Jan"), -1);
    EXPECT_EQ(PacFunctions::getMonth(""), -1);
    EXPECT_EQ(PacFunctions::getWeekday("SUN"), 0);
    EXPECT_EQ(PacFunctions::getWeekday("SAT"), 6);
    EXPECT_EQ(PacFunctions::getWeekday("sat"), -1);
}

TEST(PacFunctionsHelpers, WildcmpGivesUpWhenToldToStop)
{
    // Each start of the star runs through half the text before it fails: quadratic work.
    const std::string text(200000, 'a');
    // The text has no b, so the pattern cannot match, yet each of the roughly 100,000 possible
    // starts compares 100,000 characters before finding out: about ten billion steps if nothing
    // stops it.
    const std::string pattern = "*" + text.substr(100000) + "b";
    int asked = 0;
    // The callback says no three times and yes on the fourth call. A false result alone would not
    // show the early stop, as the full search ends in false too; the count of exactly 4 shows that
    // wildcmp quit at the first yes and did not ask again.
    EXPECT_FALSE(PacFunctions::wildcmp(pattern.c_str(), text.c_str(), [&asked] { return ++asked > 3; }));
    EXPECT_EQ(asked, 4);
}

} // namespace
