#pragma once

// Header-only: every test program links gtest, not every one the peer helpers.

#include <gtest/gtest.h>

#include <cstddef>
#include <iostream>
#include <string>

namespace testsupport {

// When the running test has failed, prints the end of what one side of it wrote (a peer's
// output and traces, the engine's log), so that a failure seen once can be explained without
// running it again. Called as each side goes, at the end of the test, so the tails close its
// output.
inline void printTailOnFailure(const std::string& who, const std::string& text, std::size_t bytes = 8000)
{
    if (!testing::Test::HasFailure() || text.empty())
        return;
    const bool cut = text.size() > bytes;
    std::cout << "\n----- end of " << who << (cut ? " (last " + std::to_string(bytes) + " bytes)" : "") << " -----\n"
              << (cut ? text.substr(text.size() - bytes) : text) << "\n----- " << who << " -----" << std::endl;
}

} // namespace testsupport
