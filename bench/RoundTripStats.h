#pragma once

// The round trips of the probes sent in a measured round, those that never came back counted as
// losses in the percentiles.

#include "LatencySamples.h"
#include "RtpProbe.h"

#include <chrono>

class RoundTripStats {
public:
    using Clock = RtpProbe::Clock;

    void reserve(size_t expected) { samples_.reserve(expected); }

    // A probe that came back at `arrived`; those of warm-up rounds are not counted.
    void delivered(const RtpProbe::Seen& seen, Clock::time_point arrived)
    {
        if (!seen.measured)
            return;
        samples_.answered(std::chrono::duration<double, std::milli>(arrived - seen.sent).count());
    }

    // Once the round is over: the measured probes offered, of which those not delivered were lost.
    void offered(long measuredProbes) { samples_.lost(measuredProbes - samples_.answeredCount()); }

    // A datagram that was not a probe of the stream it came back on.
    void stray() { ++strays_; }

    long deliveredCount() const { return samples_.answeredCount(); }
    long lostCount() const { return samples_.lostCount(); }
    long strays() const { return strays_; }

    // The round trip below which `fraction` of the measured probes came back, in milliseconds;
    // infinite where it falls among the lost ones.
    double percentileMs(double fraction) const { return samples_.percentileMs(fraction); }

private:
    LatencySamples samples_;
    long strays_ = 0;
};
