#pragma once

// Sends one probe every 20 ms on each of N streams, their sending times spread evenly over the
// period so that the load is smooth, as independent calls would make it. Whoever drives it calls
// sendDue() often (every millisecond); a late call catches up at once.

#include "RtpProbe.h"

#include <chrono>
#include <cstdint>
#include <vector>

class RtpStreamPacer {
public:
    using Clock = RtpProbe::Clock;

    RtpStreamPacer(int streams, Clock::time_point start)
        : streams_(streams),
          sequences_(static_cast<size_t>(streams), 0),
          periodStart_(start)
    {
    }

    // Sends what is due up to `now` through send(stream, probe, length), which answers whether the
    // probe was taken; stamps each probe right before it goes. Answers the number taken.
    template <typename Send>
    int sendDue(Clock::time_point now, Send send)
    {
        int taken = 0;
        char probe[RtpProbe::SIZE];
        if (now > stopAt_)
            now = stopAt_;
        while (streams_ > 0 && dueTime() < now) {
            RtpProbe::write(probe, static_cast<uint32_t>(next_), sequences_[next_]++, Clock::now());
            if (send(next_, probe, RtpProbe::SIZE))
                ++taken;
            else
                ++refused_;
            if (++next_ == streams_) {
                next_ = 0;
                periodStart_ += RtpProbe::PERIOD;
            }
        }
        return taken;
    }

    // Nothing due at or after `at` is sent.
    void stopAt(Clock::time_point at) { stopAt_ = at; }

    // Probes the sender would not take (a congested tunnel, a full socket).
    long refused() const { return refused_; }

private:
    Clock::time_point dueTime() const
    {
        return periodStart_ + std::chrono::duration_cast<Clock::duration>(RtpProbe::PERIOD) * next_ / streams_;
    }

    const int streams_;
    std::vector<uint16_t> sequences_;
    Clock::time_point periodStart_;
    Clock::time_point stopAt_ = Clock::time_point::max();
    int next_ = 0;
    long refused_ = 0;
};
