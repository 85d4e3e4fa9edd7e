#pragma once

// Figures of a handful of timed runs (milliseconds): the median is the headline, the mean and
// the extremes show how much a busy machine spread them.

#include <algorithm>
#include <numeric>
#include <vector>

class SampleStats {
public:
    void add(double value) { values_.push_back(value); }

    size_t count() const { return values_.size(); }
    bool empty() const { return values_.empty(); }

    // The middle value; the mean of the two middle ones for an even count; 0 without samples.
    double median() const
    {
        if (values_.empty())
            return 0;
        std::vector<double> sorted = sortedValues();
        const size_t half = sorted.size() / 2;
        return sorted.size() % 2 == 1 ? sorted[half] : (sorted[half - 1] + sorted[half]) / 2;
    }

    double mean() const
    {
        return values_.empty() ? 0 : std::accumulate(values_.begin(), values_.end(), 0.0) / double(values_.size());
    }

    double min() const { return values_.empty() ? 0 : *std::min_element(values_.begin(), values_.end()); }
    double max() const { return values_.empty() ? 0 : *std::max_element(values_.begin(), values_.end()); }

private:
    std::vector<double> sortedValues() const
    {
        std::vector<double> sorted = values_;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }

    std::vector<double> values_;
};
