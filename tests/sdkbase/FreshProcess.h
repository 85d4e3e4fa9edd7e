#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

// The library can be initialised and started once per process, so every scenario runs in a
// process of its own; a failed check is written to standard error and fails the exit code.
struct Checks {
    int failures = 0;
    void expect(bool ok, const char* text, int line)
    {
        if (!ok) {
            ++failures;
            std::fprintf(stderr, "check failed at line %d: %s\n", line, text);
        }
    }
};

#define SCENARIO_CHECK(condition) checks.expect((condition), #condition, __LINE__)

template <class Body>
void runInFreshProcess(Body body)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Checks checks;
            body(checks);
            std::fflush(nullptr);
            std::exit(checks.failures == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
