/*
 * Covers library start-up and shutdown, the version string, and the assertion handler that ends
 * the process.
 */
#include "util/Qox.h"

#include "support/TraceCapture.h"

#include <gtest/gtest.h>

namespace {

TEST(QoxTest, InitRemovesTheDefaultTracer)
{
    // Installs a tracer first, so that the switch from on to off can be credited to init.
    testsupport::TraceCapture trace("ALL", "DEBUG");
    ASSERT_TRUE((TraceFunctor<TraceWrapper>::isOn(TGroup::UTIL, TLevel::SEVERE)));
    EXPECT_EQ(qox::init(), 0);
    EXPECT_FALSE((TraceFunctor<TraceWrapper>::isOn(TGroup::UTIL, TLevel::SEVERE)));
    EXPECT_EQ(qox::end(), 0);
    EXPECT_STREQ(qox::version(), "non-relase");
}

TEST(QoxTest, AssertReportsAndEndsTheProcess)
{
    // The death test runs the call in a child process, so the exit code and error output can be
    // checked while the test program lives on.
    EXPECT_EXIT(qox_assert("Reactor::run", "fd < 1024", "Reactor.cpp", 42), ::testing::ExitedWithCode(1),
                "ASSERT failure in Reactor::run: \"fd < 1024\", file Reactor.cpp, line 42");
}

} // namespace
