#pragma once

#include <ctime>
#include <string>

#include "thread/DateTime.h"
#include "thread/TimeValue.h"

// Clock access and conversions between TimeValue and DateTime.
class TimerUtil {
public:
    static TimeValue gettimeofday();
    static time_t time();
    // Milliseconds on a clock that never jumps: for waits and time-outs.
    static long monotonicMs();
    // Sleeps for the whole milliseconds of t.
    static void sleep(TimeValue t);
    static time_t mktime(struct tm* t);
    // All fields 0 when the local-time breakdown fails.
    static DateTime convert(const TimeValue& tv);
    static TimeValue convert(const DateTime& dt);
    // asctime / ctime forms, ending in a newline.
    static std::string dump(struct tm* t);
    static std::string dump(TimeValue& tv);
};
