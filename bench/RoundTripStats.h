#pragma once

// The round trips of the probes that came back, counted only for probes sent inside the
// measurement window: what was delivered, never what was offered.

#include "RtpProbe.h"

#include <algorithm>
#include <chrono>
#include <vector>

class RoundTripStats {
public:
    using Clock = RtpProbe::Clock;

    void openWindow(Clock::time_point from, Clock::time_point until, size_t expected)
    {
        from_ = from;
        until_ = until;
        microseconds_.clear();
        microseconds_.reserve(expected);
    }

    // A probe that came back at `arrived`; those sent outside the window are not counted.
    void delivered(const RtpProbe::Seen& seen, Clock::time_point arrived)
    {
        if (seen.sent < from_ || seen.sent >= until_)
            return;
        microseconds_.push_back(
            static_cast<float>(std::chrono::duration<double, std::micro>(arrived - seen.sent).count()));
    }

    // A datagram that was not a probe of the stream it came back on.
    void stray() { ++strays_; }

    long deliveredCount() const { return static_cast<long>(microseconds_.size()); }
    long strays() const { return strays_; }

    // The round trip below which `fraction` of the delivered probes came back, in milliseconds;
    // 0 when none came back.
    double percentileMs(double fraction) const
    {
        if (microseconds_.empty())
            return 0;
        std::vector<float> sorted = microseconds_;
        const size_t at =
            std::min(sorted.size() - 1, static_cast<size_t>(fraction * static_cast<double>(sorted.size())));
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(at), sorted.end());
        return sorted[at] / 1000.0;
    }

private:
    Clock::time_point from_;
    Clock::time_point until_;
    std::vector<float> microseconds_;
    long strays_ = 0;
};
