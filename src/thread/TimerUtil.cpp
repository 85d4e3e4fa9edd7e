/*
 * Wraps the system's clock, sleep and calendar calls. Both conversions pass through a struct tm in
 * the process's local time zone, and the way back to TimeValue drops the microseconds.
 */
#include "thread/TimerUtil.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

TimeValue TimerUtil::gettimeofday()
{
    struct timeval now {};
    ::gettimeofday(&now, nullptr);
    return TimeValue(now.tv_sec, now.tv_usec);
}

time_t TimerUtil::time()
{
    return ::time(nullptr);
}

long TimerUtil::monotonicMs()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void TimerUtil::sleep(TimeValue t)
{
    // Anything below a millisecond is cut off, so a wait of 999 us returns at once.
    long ms = t.msec();
    if (ms <= 0)
        return;
    struct timespec remaining {
        ms / 1000, (ms % 1000) * 1000000L
    };
    // When a signal interrupts the sleep, nanosleep stores the unslept time in remaining, so the
    // loop goes on with the rest instead of starting over.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

time_t TimerUtil::mktime(struct tm* t)
{
    return ::mktime(t);
}

DateTime TimerUtil::convert(const TimeValue& tv)
{
    DateTime result(0, 0, 0, 0, 0, 0, 0, 0);
    time_t seconds = tv.sec();
    struct tm local {};
    if (localtime_r(&seconds, &local) == nullptr)
        return result;
    result.day(local.tm_mday);
    // struct tm counts months from 0 and years from 1900; the opposite conversion undoes both
    // shifts.
    result.month(local.tm_mon + 1);
    result.year(local.tm_year + 1900);
    result.hour(local.tm_hour);
    result.minute(local.tm_min);
    result.second(local.tm_sec);
    result.microsec(tv.usec());
    result.weekday(local.tm_wday);
    return result;
}

TimeValue TimerUtil::convert(const DateTime& dt)
{
    struct tm record {};
    record.tm_sec = static_cast<int>(dt.second());
    record.tm_min = static_cast<int>(dt.minute());
    record.tm_hour = static_cast<int>(dt.hour());
    record.tm_mday = static_cast<int>(dt.day());
    record.tm_mon = static_cast<int>(dt.month() - 1);
    record.tm_year = static_cast<int>(dt.year() - 1900);
    record.tm_wday = static_cast<int>(dt.weekday());
    // A negative value lets mktime work out daylight saving for that date; 0 would declare
    // standard time and move summer times by the saving offset.
    record.tm_isdst = -1;
    return TimeValue(static_cast<long>(::mktime(&record)), 0);
}

std::string TimerUtil::dump(struct tm* t)
{
    char text[64];
    return asctime_r(t, text) != nullptr ? std::string(text) : std::string("\n");
}

std::string TimerUtil::dump(TimeValue& tv)
{
    char text[64];
    time_t seconds = tv.sec();
    return ctime_r(&seconds, text) != nullptr ? std::string(text) : std::string("\n");
}
