#pragma once

// Header-only on purpose: every source file in tests/support is built into every test program,
// and not all of them link the reactor.

#include "thread/TimeValue.h"
#include "util/Reactor.h"

#include <chrono>
#include <functional>

namespace testsupport {

// Runs reactor passes of at most 20 ms until done() holds or the time is up; answers done().
inline bool runUntil(Reactor& reactor, const std::function<bool()>& done, double seconds = 5.0)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        TimeValue slice(0, 20000);
        reactor.handle_events(&slice);
    }
    return true;
}

// Runs passes for a while whatever happens.
inline void runFor(Reactor& reactor, double seconds)
{
    runUntil(
        reactor, [] { return false; }, seconds);
}

} // namespace testsupport
