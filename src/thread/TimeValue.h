#pragma once

// A duration or an absolute time in seconds and microseconds. Values are kept as given; only
// the arithmetic operators normalise.
class TimeValue {
public:
    static const TimeValue zero;     // 0 s: also "do not wait"
    static const TimeValue infinity; // 99999999 s: the longest wait

    TimeValue() = default;
    TimeValue(long sec, long usec) : sec_(sec), usec_(usec) {}
    static TimeValue fromMsec(long ms) { return TimeValue(ms / 1000, (ms % 1000) * 1000); }

    void set(long sec, long usec)
    {
        sec_ = sec;
        usec_ = usec;
    }
    void set(double seconds);

    long sec() const { return sec_; }
    long usec() const { return usec_; }
    void sec(long s) { sec_ = s; }
    void usec(long us) { usec_ = us; }
    long msec() const { return sec_ * 1000 + usec_ / 1000; }

    TimeValue& operator+=(const TimeValue& other);
    TimeValue& operator-=(const TimeValue& other);

    bool operator==(const TimeValue& other) const { return sec_ == other.sec_ && usec_ == other.usec_; }
    bool operator>(const TimeValue& other) const
    {
        return sec_ > other.sec_ || (sec_ == other.sec_ && usec_ > other.usec_);
    }
    bool operator>=(const TimeValue& other) const
    {
        return sec_ > other.sec_ || (sec_ == other.sec_ && usec_ >= other.usec_);
    }
    // Not strict: a value equal to the other answers true. The timer queue relies on that
    // (an expiry equal to now is due).
    bool operator<(const TimeValue& other) const { return other >= *this; }

    void normalise();

private:
    long sec_ = 0;
    long usec_ = 0;
};

TimeValue operator+(TimeValue left, const TimeValue& right);
TimeValue operator-(const TimeValue& left, const TimeValue& right);
