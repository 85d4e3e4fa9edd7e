#pragma once

// The round trips of the probes that came back, counted only for probes sent in a measured round:
// what was delivered, never what was offered.

#include "RtpProbe.h"

#include <algorithm>
#include <chrono>
#include <vector>

class RoundTripStats {
public:
    using Clock = RtpProbe::Clock;

    void reserve(size_t expected) { microseconds_.reserve(expected); }

    // A probe that came back at `arrived`; those of warm-up rounds are not counted.
    void delivered(const RtpProbe::Seen& seen, Clock::time_point arrived)
    {
        if (!seen.measured)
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
    std::vector<float> microseconds_;
    long strays_ = 0;
};
