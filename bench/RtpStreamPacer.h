#pragma once

// Sends one probe every 20 ms on each of N streams, their sending times spread evenly over the
// period so that the load is smooth, as independent calls would make it. Whoever drives it calls
// sendDue() often (every millisecond); a late call catches up at once. Paused at first.

#include "RtpProbe.h"

#include <chrono>
#include <cstdint>
#include <vector>

class RtpStreamPacer {
public:
    using Clock = RtpProbe::Clock;

    explicit RtpStreamPacer(int streams) : streams_(streams), sequences_(static_cast<size_t>(streams), 0) {}

    // Sends what falls due from `from` (without catching up on the time paused) up to, not
    // including, `until`; marked as measured or not.
    void resume(Clock::time_point from, Clock::time_point until, bool measured)
    {
        periodStart_ = from;
        until_ = until;
        measured_ = measured;
        next_ = 0;
        paused_ = false;
    }
    void pause() { paused_ = true; }

    // Sends what is due up to `now` through send(stream, probe, length), which answers whether the
    // probe was taken; stamps each probe right before it goes. Answers the number taken.
    template <typename Send>
    int sendDue(Clock::time_point now, Send send)
    {
        int taken = 0;
        char probe[RtpProbe::SIZE];
        while (!paused_ && streams_ > 0 && dueTime() <= now && dueTime() < until_) {
            RtpProbe::write(probe, static_cast<uint32_t>(next_), sequences_[next_]++, Clock::now(), measured_);
            measuredOffered_ += measured_ ? 1 : 0;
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

    // Probes the sender would not take (a congested tunnel, a full socket).
    long refused() const { return refused_; }
    // Probes of measured rounds it offered, taken or not.
    long measuredOffered() const { return measuredOffered_; }

private:
    Clock::time_point dueTime() const
    {
        return periodStart_ + std::chrono::duration_cast<Clock::duration>(RtpProbe::PERIOD) * next_ / streams_;
    }

    const int streams_;
    std::vector<uint16_t> sequences_;
    Clock::time_point periodStart_;
    Clock::time_point until_;
    bool measured_ = false;
    bool paused_ = true;
    int next_ = 0;
    long refused_ = 0;
    long measuredOffered_ = 0;
};
