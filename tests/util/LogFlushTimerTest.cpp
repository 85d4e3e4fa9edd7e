/*
 * Checks that a LogFlushTimer puts one periodic ten-second timer into the queue of the reactor it
 * is given, and that a logger whose timer keeps expiring still writes its lines.
 */
#include "util/LogFlushTimer.h"
#include "util/LogHandler.h"
#include "util/Reactor.h"
#include "util/ReactorImplementation.h"

#include "net/LoopbackPeer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace {

TEST(LogFlushTimerTest, FlushesEveryTenSecondsOnTheGivenReactor)
{
    Reactor reactor;
    LogHandler handler("flush", false, false);
    LogFlushTimer flush(&handler, &reactor);
    EXPECT_TRUE(flush.timer().isActive());
    EXPECT_EQ(flush.timer().mode(), Timer::PERIODIC);
    EXPECT_TRUE(flush.timer().interval() == TimeValue(10, 0));
    EXPECT_EQ(reactor.implementation()->timerQueue()->size(), 1u);
}

TEST(LogFlushTimerTest, FlushRequestsReachARunningLogger)
{
    testsupport::TempDir dir;
    Reactor reactor;
    {
        LogHandler handler("flush", false, false);
        ASSERT_TRUE(handler.open(dir.str(), "flushtest", 64000, 4194304));
        // Declared after the handler and so destroyed before it, which keeps the handler pointer
        // valid for the timer's whole life.
        LogFlushTimer flush(&handler, &reactor, TimeValue(0, 20000));
        handler.logf("%s\n", "a line before the flushes");
        looptest::runFor(reactor, 0.2);
    }
    // Read only after the block, when the handler's destructor has run.
    EXPECT_NE(dir.read("flushtest0.log").find("a line before the flushes"), std::string::npos);
}

} // namespace
