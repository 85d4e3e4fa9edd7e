#pragma once

// The latencies of a probe's samples, with the samples that never came back (or came too late
// to count) kept as losses: a loss ranks above every answer, so a percentile that falls among
// the losses is infinite. A probe that dropped its lost samples would report the p99 of the
// lucky ones.

#include <algorithm>
#include <limits>
#include <vector>

class LatencySamples {
public:
    void reserve(size_t expected) { ms_.reserve(expected); }

    void answered(double ms) { ms_.push_back(static_cast<float>(ms)); }
    void lost(long count = 1) { lost_ += std::max(0L, count); }

    long answeredCount() const { return static_cast<long>(ms_.size()); }
    long lostCount() const { return lost_; }

    // The latency below which `fraction` of all samples, lost ones included, came back, in ms;
    // infinite when that rank falls among the losses, 0 without samples.
    double percentileMs(double fraction) const
    {
        const size_t total = ms_.size() + static_cast<size_t>(lost_);
        if (total == 0)
            return 0;
        const size_t at = std::min(total - 1, static_cast<size_t>(fraction * static_cast<double>(total)));
        if (at >= ms_.size())
            return std::numeric_limits<double>::infinity();
        std::vector<float> sorted = ms_;
        std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(at), sorted.end());
        return sorted[at];
    }

private:
    std::vector<float> ms_;
    long lost_ = 0;
};
