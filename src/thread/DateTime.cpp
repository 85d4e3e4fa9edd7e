/*
 * Fills a DateTime from a given TimeValue or the current time, leaving the conversion to
 * TimerUtil, and orders two of them.
 */
#include "thread/DateTime.h"

#include <tuple>

#include "thread/TimerUtil.h"

DateTime::DateTime()
{
    update();
}

DateTime::DateTime(const TimeValue& tv)
{
    update(tv);
}

DateTime::DateTime(long day, long month, long year, long hour, long minute, long second, long microsec, long weekday)
    : day_(day),
      month_(month),
      year_(year),
      hour_(hour),
      minute_(minute),
      second_(second),
      microsec_(microsec),
      weekday_(weekday)
{
}

void DateTime::update()
{
    update(TimerUtil::gettimeofday());
}

void DateTime::update(const TimeValue& tv)
{
    *this = TimerUtil::convert(tv);
}

bool operator<=(const DateTime& a, const DateTime& b)
{
    auto key = [](const DateTime& d) {
        // Tuples compare from the left, so the year decides first: 31 December 2023 comes before 1
        // January 2024.
        return std::make_tuple(d.year(), d.month(), d.day(), d.hour(), d.minute(), d.second(), d.microsec());
    };
    return key(a) <= key(b);
}
