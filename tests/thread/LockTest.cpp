/*
 * Pins down the result codes and blocking behaviour of the project's mutex, condition, semaphore
 * and barrier. Codes are compared as plain numbers, and each class has its own set: a timeout is 2
 * from a condition but 3 from a semaphore. Lower time bounds show that a call really blocked,
 * while the generous 5000 ms limits just stop a lost wakeup from hanging the run. Helper threads
 * are joined before the objects they use go out of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "thread/Barrier.h"
#include "thread/Condition.h"
#include "thread/Guard.h"
#include "thread/Mutex.h"
#include "thread/TimeValue.h"
#include "thread/qoxSemaphore.h"

#include "support/Elapsed.h"

namespace {

using testsupport::Clock;
using testsupport::msSince;

TEST(MutexTest, ReportsMisuseByResultCode)
{
    Mutex m;
    ASSERT_TRUE(m.IsOk());
    EXPECT_EQ(m.acquire(), 0);
    EXPECT_EQ(m.acquire(), 2);    // self-deadlock
    EXPECT_EQ(m.tryacquire(), 3); // busy
    // Ownership is per thread, so the foreign release needs a second thread. Starting from -1
    // shows that both calls really stored a result.
    int strangerRelease = -1;
    int strangerTry = -1;
    std::thread([&] {
        strangerRelease = m.release();
        strangerTry = m.tryacquire();
    }).join();
    EXPECT_EQ(strangerRelease, 4);
    EXPECT_EQ(strangerTry, 3);
    // One release is enough: the refused second acquire added no hold, as the successful
    // tryacquire after it confirms.
    EXPECT_EQ(m.release(), 0);
    EXPECT_EQ(m.tryacquire(), 0);
    EXPECT_EQ(m.release(), 0);
}

TEST(MutexTest, RefusedKindIsUnusableButSafe)
{
    Mutex m(1);
    EXPECT_FALSE(m.IsOk());
    EXPECT_EQ(m.acquire(), 5);
    EXPECT_EQ(m.release(), 5);
    // A condition built on an unusable mutex is unusable too, and its timed wait reports 3 instead
    // of the timeout code 2.
    Condition c(m);
    EXPECT_FALSE(c.IsOk());
    EXPECT_EQ(c.WaitTimeout(10), 3);
    EXPECT_TRUE(Mutex(7).IsOk());
}

// The name appears cut to its first ten characters, so "queueLockLongName" is looked for as
// "queueLockL". The second acquire is there to produce the DEADLOCK line.
TEST(MutexTest, NamedMutexPrintsItsOperations)
{
    Mutex m;
    m.setName("queueLockLongName");
    testing::internal::CaptureStdout();
    m.acquire();
    m.acquire();
    m.release();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("qoxMutexInternal::acquire()  Mutex=queueLockL, tid="), std::string::npos) << out;
    EXPECT_NE(out.find("qoxMutexInternal::acquire() OK  Mutex=queueLockL, tid="), std::string::npos) << out;
    EXPECT_NE(out.find("qoxMutexInternal::acquire() DEADLOCK  Mutex=queueLockL"), std::string::npos) << out;
    EXPECT_NE(out.find("qoxMutexInternal::release()  Mutex=queueLockL"), std::string::npos) << out;
}

TEST(ConditionTest, TimedWaitsRunOutOrAreSignalled)
{
    Mutex m;
    Condition c(m);
    ASSERT_TRUE(c.IsOk());
    // Held for the whole test; the signaller can get the mutex only while a wait has given it up,
    // so it cannot signal before the wait begins.
    Guard guard(m);

    auto start = Clock::now();
    EXPECT_EQ(c.WaitTimeout(0), 2);
    EXPECT_LT(msSince(start), 50);

    start = Clock::now();
    // Zero seconds and 100000 microseconds, that is 100 ms; the check below leaves one millisecond
    // of slack.
    TimeValue hundredMs(0, 100000);
    EXPECT_EQ(c.wait(&hundredMs), 2);
    EXPECT_GE(msSince(start), 99);

    bool ready = false;
    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Guard g(m);
        ready = true;
        c.signal();
    });
    int rc = 0;
    // The flag decides, not the wakeup: a wait that returns 0 with ready still false simply waits
    // again.
    while (!ready && rc == 0)
        rc = c.WaitTimeout(5000);
    signaller.join();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(ready);
}

TEST(SemaphoreTest, CountsAndLimits)
{
    // Starts at one with a limit of one, so Post is refused with 4 until TryWait has taken the
    // count to zero.
    qoxSemaphore s(1, 1);
    ASSERT_TRUE(s.IsOk());
    EXPECT_EQ(s.Post(), 4);
    EXPECT_EQ(s.TryWait(), 0);
    EXPECT_EQ(s.TryWait(), 2);

    auto start = Clock::now();
    EXPECT_EQ(s.WaitTimeout(50), 3);
    EXPECT_GE(msSince(start), 49);

    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.Post();
    });
    EXPECT_EQ(s.WaitTimeout(5000), 0);
    poster.join();

    std::thread poster2([&] { s.Post(); });
    EXPECT_EQ(s.Wait(), 0);
    poster2.join();

    EXPECT_FALSE(qoxSemaphore(-1, 0).IsOk());
    EXPECT_FALSE(qoxSemaphore(3, 2).IsOk());
    EXPECT_EQ(qoxSemaphore(3, 2).Post(), 5);
    // A limit of 0 does not bound the initial count: 5 is accepted here, while 3 against a limit
    // of 2 is refused above.
    EXPECT_TRUE(qoxSemaphore(5, 0).IsOk());
}

TEST(BarrierTest, SinglePartyNeverBlocks)
{
    Barrier b(1);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(b.wait());
}

// Every party writes its cycle number before the barrier; after it, no party may still be in
// an earlier cycle. A barrier that released a party early, or mixed two cycles, breaks this.
TEST(BarrierTest, ReusedOverManyCyclesKeepsPartiesInStep)
{
    for (unsigned int parties : {2u, 3u}) {
        constexpr int kCycles = 1000;
        Barrier barrier(parties);
        std::vector<std::atomic<int>> cycleOf(parties);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (unsigned int p = 0; p < parties; ++p) {
            // The index is captured by value because the loop goes on changing it; everything else
            // is shared by reference and outlives the joins below.
            threads.emplace_back([&, p] {
                for (int cycle = 1; cycle <= kCycles; ++cycle) {
                    cycleOf[p].store(cycle);
                    if (!barrier.wait())
                        failures++;
                    for (unsigned int other = 0; other < parties; ++other) {
                        // Counted in an atomic and checked once after the joins, so a broken
                        // barrier gives one failure message and not thousands.
                        if (cycleOf[other].load() < cycle)
                            failures++;
                    }
                    // Holds the parties until all have finished comparing, and reuses the barrier
                    // at once: 1000 cycles make 2000 passes per party.
                    if (!barrier.wait())
                        failures++;
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(failures.load(), 0) << parties << " parties";
    }
}

} // namespace
