/*
 * Keeps a calendar time as separate numbers that can be read and set one by one, or replaced
 * together by update.
 */
#pragma once

class TimeValue;

// A broken-down local calendar time.
class DateTime {
public:
    DateTime(); // now
    explicit DateTime(const TimeValue& tv);
    // Takes the values as they are, day before month before year; the weekday is not worked out
    // from the date.
    DateTime(long day, long month, long year, long hour, long minute, long second, long microsec, long weekday);

    void update();
    void update(const TimeValue& tv);

    long day() const { return day_; }
    long month() const { return month_; }
    long year() const { return year_; }
    long hour() const { return hour_; }
    long minute() const { return minute_; }
    long second() const { return second_; }
    long microsec() const { return microsec_; }
    long weekday() const { return weekday_; } // 0 = Sunday

    // The setters neither check ranges nor carry over: hour(25) stays 25, and a new day leaves the
    // weekday unchanged.
    void day(long v) { day_ = v; }
    void month(long v) { month_ = v; }
    void year(long v) { year_ = v; }
    void hour(long v) { hour_ = v; }
    void minute(long v) { minute_ = v; }
    void second(long v) { second_ = v; }
    void microsec(long v) { microsec_ = v; }
    void weekday(long v) { weekday_ = v; }

private:
    long day_ = 0;
    long month_ = 0;
    long year_ = 0;
    long hour_ = 0;
    long minute_ = 0;
    long second_ = 0;
    long microsec_ = 0;
    long weekday_ = 0;
};

// True when a is not later than b (the weekday takes no part).
bool operator<=(const DateTime& a, const DateTime& b);
