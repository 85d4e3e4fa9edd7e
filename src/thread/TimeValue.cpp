/*
 * Does arithmetic on second/microsecond pairs: the compound operators work field by field and then
 * call normalise, and the free operators are built on them.
 */
#include "thread/TimeValue.h"

namespace {
constexpr long kUsecPerSec = 1000000;
}

const TimeValue TimeValue::zero(0, 0);
const TimeValue TimeValue::infinity(99999999, 0);

void TimeValue::set(double seconds)
{
    sec_ = static_cast<long>(seconds);
    // Both casts truncate toward zero, so a negative input gives two negative parts: -1.5 becomes
    // -1 s and -500000 us.
    usec_ = static_cast<long>((seconds - static_cast<double>(sec_)) * kUsecPerSec);
}

TimeValue& TimeValue::operator+=(const TimeValue& other)
{
    sec_ += other.sec_;
    usec_ += other.usec_;
    normalise();
    return *this;
}

TimeValue& TimeValue::operator-=(const TimeValue& other)
{
    sec_ -= other.sec_;
    usec_ -= other.usec_;
    normalise();
    return *this;
}

// One step only: exactly 1000000 us is left alone, and negative durations keep mixed signs.
void TimeValue::normalise()
{
    if (usec_ > kUsecPerSec) {
        sec_ += usec_ / kUsecPerSec;
        usec_ %= kUsecPerSec;
    } else if (usec_ < -kUsecPerSec) {
        // Divides the magnitude, then restores the sign: -2500000 us takes 2 s off and leaves
        // -500000 us.
        long magnitude = -usec_;
        sec_ -= magnitude / kUsecPerSec;
        usec_ = -(magnitude % kUsecPerSec);
    } else if (sec_ > 0 && usec_ < 0) {
        // Borrows one second: 5 s minus 200000 us arrives as (5, -200000) and leaves as (4,
        // 800000).
        usec_ += kUsecPerSec;
        sec_ -= 1;
    }
}

TimeValue operator+(TimeValue left, const TimeValue& right)
{
    left += right;
    return left;
}

TimeValue operator-(const TimeValue& left, const TimeValue& right)
{
    TimeValue result(left);
    result -= right;
    return result;
}
