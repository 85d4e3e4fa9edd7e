/*
 * Pins the time helpers to exact results: the arithmetic, comparison and conversion of TimeValue,
 * the ordering of DateTime, and the clock, calendar conversion and sleep of TimerUtil. The
 * arithmetic runs through one table of cases. The TimerUtil tests read the real clock, so they
 * compare readings with each other or with a range.
 */
#include <gtest/gtest.h>

#include "thread/DateTime.h"
#include "thread/TimeValue.h"
#include "thread/TimerUtil.h"

namespace {

struct ArithmeticCase {
    const char* name;
    TimeValue left;
    char op;
    TimeValue right;
    long sec;
    long usec;
};

TEST(TimeValueTest, ArithmeticNormalisesOneStepOnly)
{
    // A raw sum of (5, -2500000) gives up two whole seconds and keeps a negative rest, (3,
    // -500000), while (1, -500000) borrows one second and becomes (0, 500000).
    const ArithmeticCase cases[] = {
        {"carry", TimeValue(5, 1500000), '+', TimeValue(0, 0), 6, 500000},
        {"borrow", TimeValue(1, 0), '-', TimeValue(0, 500000), 0, 500000},
        {"negative duration keeps its sign", TimeValue(0, 200000), '-', TimeValue(0, 700000), 0, -500000},
        {"large negative usec", TimeValue(5, 0), '+', TimeValue(0, -2500000), 3, -500000},
        {"exactly one second is not carried", TimeValue(0, 600000), '+', TimeValue(0, 400000), 0, 1000000},
        {"plain sum", TimeValue(1, 250000), '+', TimeValue(2, 250000), 3, 500000},
    };
    for (const ArithmeticCase& c : cases) {
        TimeValue result = c.op == '+' ? c.left + c.right : c.left - c.right;
        EXPECT_EQ(result.sec(), c.sec) << c.name;
        EXPECT_EQ(result.usec(), c.usec) << c.name;
    }
}

TEST(TimeValueTest, LessThanIsNotStrict)
{
    TimeValue a(1, 1);
    EXPECT_TRUE(a < a);
    EXPECT_FALSE(a > a);
    EXPECT_TRUE(a >= a);
    EXPECT_TRUE(TimeValue(1, 0) < TimeValue(1, 1));
    EXPECT_FALSE(TimeValue(2, 0) < TimeValue(1, 999999));
    EXPECT_TRUE(TimeValue(-1, 0) < TimeValue(0, 0));
}

TEST(TimeValueTest, MillisecondsAndDoubles)
{
    EXPECT_EQ(TimeValue(2, 999000).msec(), 2999);
    TimeValue t;
    t.set(1.5);
    EXPECT_EQ(t, TimeValue(1, 500000));
    // With no whole seconds the sign is carried by usec alone.
    t.set(-0.25);
    EXPECT_EQ(t, TimeValue(0, -250000));
    EXPECT_EQ(TimeValue::infinity.sec(), 99999999);
    EXPECT_EQ(TimeValue::zero, TimeValue());
}

TEST(DateTimeTest, ComparisonIgnoresWeekday)
{
    // The last two arguments are smaller in the later time, so letting them outrank the 30 against
    // 20 would turn the result round.
    DateTime later(14, 5, 2007, 9, 3, 30, 0, 1);
    DateTime earlier(14, 5, 2007, 9, 3, 20, 5, 6);
    EXPECT_FALSE(later <= earlier);
    EXPECT_TRUE(earlier <= later);
    EXPECT_TRUE(later <= later);
}

TEST(TimerUtilTest, ConvertsBothWays)
{
    TimeValue now = TimerUtil::gettimeofday();
    DateTime local = TimerUtil::convert(now);
    EXPECT_EQ(local.microsec(), now.usec());
    EXPECT_GE(local.year(), 2020);
    EXPECT_EQ(TimerUtil::convert(local), TimeValue(now.sec(), 0));
    EXPECT_EQ(TimerUtil::dump(now).back(), '\n');
}

TEST(TimerUtilTest, SleepDropsTheSubMillisecondPart)
{
    TimeValue before = TimerUtil::gettimeofday();
    // 20999 microseconds are 20 ms and a rest of 999, hence the lower bound of 20.
    TimerUtil::sleep(TimeValue(0, 20999));
    long elapsedMs = (TimerUtil::gettimeofday() - before).msec();
    EXPECT_GE(elapsedMs, 20);
    EXPECT_LT(elapsedMs, 500);
}

} // namespace
