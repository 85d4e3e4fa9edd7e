#pragma once

#include <chrono>

namespace testsupport {

using Clock = std::chrono::steady_clock;

// Whole milliseconds from start to now.
inline long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

} // namespace testsupport
