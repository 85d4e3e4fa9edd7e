/*
 * Checks the life cycle of the project's Thread: starting, joining, self-deletion, a throwing
 * runnable and the message queue each thread carries. Small Runnable classes do the work and leave
 * their results in atomics, which the test reads after joining, or after polling where the thread
 * deletes itself and cannot be joined. A runnable is passed by pointer and lives on the test's
 * stack, so it has to outlast the threads that use it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "thread/Runnable.h"
#include "thread/Thread.h"
#include "thread/TimeValue.h"
#include "util/MessageBlock.h"
#include "util/MessageQueue.h"

#include "support/Elapsed.h"

namespace {

using testsupport::Clock;
using testsupport::msSince;

class SleepingRunnable : public Runnable {
public:
    explicit SleepingRunnable(int ms) : ms_(ms) {}
    void run(Thread* thread) override
    {
        ranOnOwnThread = isEqualThread(thread->getThreadId());
        std::this_thread::sleep_for(std::chrono::milliseconds(ms_));
        // Counted after the sleep, so a count of 1 after wait() shows that the join lasted until
        // run() had finished.
        runs++;
    }
    std::atomic<int> runs{0};
    std::atomic<bool> ranOnOwnThread{false};

private:
    int ms_;
};

TEST(ThreadTest, StartsOnceAndJoinsOnce)
{
    SleepingRunnable runnable(300);
    Thread thread(&runnable, false);
    EXPECT_FALSE(thread.isStarted());
    ASSERT_TRUE(thread.start(Thread::NORMAL));
    // A second start also reports true but does not run the runnable again; the run count of 1
    // below proves it.
    EXPECT_TRUE(thread.start(Thread::NORMAL));
    EXPECT_TRUE(thread.isStarted());
    EXPECT_NE(thread.getThreadId(), Thread::ThreadId(0));
    EXPECT_FALSE(isEqualThread(thread.getThreadId()));

    auto start = Clock::now();
    EXPECT_TRUE(thread.wait(0, 10)); // the time limit is not used
    // The runnable sleeps 300 ms; the bound is 200 because part of that may pass before the clock
    // is read. Honouring the 10 ms limit would fail here.
    EXPECT_GE(msSince(start), 200);
    EXPECT_TRUE(thread.isFinished());
    EXPECT_FALSE(thread.isRunning());
    EXPECT_EQ(runnable.runs.load(), 1);
    EXPECT_TRUE(runnable.ranOnOwnThread.load());

    start = Clock::now();
    // Joining again is allowed and returns true at once.
    EXPECT_TRUE(thread.wait());
    EXPECT_LT(msSince(start), 50);
}

TEST(ThreadTest, WaitOnAThreadNeverStartedReturnsAtOnce)
{
    SleepingRunnable runnable(0);
    Thread thread(&runnable, false);
    EXPECT_TRUE(thread.wait());
    EXPECT_EQ(runnable.runs.load(), 0);
}

class ThrowingRunnable : public Runnable {
public:
    void run(Thread*) override { throw std::runtime_error("boom"); }
};

// The exception must stay inside the thread: one that escaped a thread's entry function would call
// std::terminate and end the whole test program.
TEST(ThreadTest, AThrowingRunnableEndsTheThreadNormally)
{
    ThrowingRunnable runnable;
    Thread thread(&runnable, false);
    ASSERT_TRUE(thread.start(Thread::NORMAL));
    EXPECT_TRUE(thread.wait());
    EXPECT_TRUE(thread.isFinished());
}

class CountedThread : public Thread {
public:
    // Passes true where the other tests pass false: such a thread deletes itself after its run, so
    // it must be created with new.
    CountedThread(Runnable* r, std::atomic<int>& destroyed) : Thread(r, true), destroyed_(destroyed) {}
    ~CountedThread() override { destroyed_++; }

private:
    std::atomic<int>& destroyed_;
};

TEST(ThreadTest, SelfDeletingThreadLeavesNothingBehind)
{
    SleepingRunnable runnable(0);
    std::atomic<int> destroyed{0};
    for (int i = 0; i < 20; ++i) {
        Thread* thread = new CountedThread(&runnable, destroyed);
        // The pointer must not be used after a successful start, since the thread may already have
        // deleted itself.
        ASSERT_TRUE(thread->start(Thread::NORMAL));
    }
    // Polls for at most 500 times 10 ms, about 5 seconds, because there is no thread left to join.
    for (int i = 0; i < 500 && destroyed.load() < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(destroyed.load(), 20);
    EXPECT_EQ(runnable.runs.load(), 20);
}

// The usual pattern: many producers putq, the owning thread getq's until a stop block.
class Collector : public Runnable {
public:
    void run(Thread* thread) override
    {
        for (;;) {
            MessageBlock* b = nullptr;
            if (thread->getq(b, nullptr) != 1)
                return;
            // Read before the block is released, as the block must not be touched afterwards.
            bool stop = b->msg_type() == MessageBlock::MB_STOP;
            if (b->msg_type() == MessageBlock::MB_EVENT)
                sum += b->subevent();
            b->release(false);
            if (stop)
                return;
        }
    }
    std::atomic<long> sum{0};
};

TEST(ThreadTest, OwnQueueCarriesBlocksToTheThread)
{
    Collector collector;
    Thread thread(&collector, false);
    ASSERT_TRUE(thread.start(Thread::LOW));
    std::thread producers[4];
    for (std::thread& p : producers) {
        p = std::thread([&] {
            for (unsigned int i = 1; i <= 1000; ++i) {
                MessageBlock* b = new MessageBlock(MessageBlock::MB_EVENT);
                b->subevent(i);
                EXPECT_EQ(thread.putq(b, nullptr), 0);
            }
        });
    }
    for (std::thread& p : producers)
        p.join();
    // Sent after all producers are joined, so it is queued behind the 4000 events; an earlier stop
    // could leave some of them unread.
    EXPECT_EQ(thread.putq(new MessageBlock(MessageBlock::MB_STOP), nullptr), 0);
    EXPECT_TRUE(thread.wait());
    // Each producer adds 1 to 1000, which is 500500, so four give 2002000; a lost or doubled block
    // changes the sum.
    EXPECT_EQ(collector.sum.load(), 4 * 1000L * 1001 / 2);
}

TEST(ThreadDeathTest, JoiningItselfIsAnAssertion)
{
    class SelfJoiner : public Runnable {
    public:
        void run(Thread* thread) override { thread->wait(); }
    };
    // The statement runs in a child process, whose error output must match the pattern. The sleep
    // gives the new thread time to reach the assertion before the block ends.
    EXPECT_DEATH(
        {
            SelfJoiner joiner;
            Thread thread(&joiner, false);
            thread.start(Thread::NORMAL);
            std::this_thread::sleep_for(std::chrono::seconds(5));
        },
        "ASSERT\\(!isEqualThread\\(get_id\\(\\)\\)\\), Msg=\"Cannot join with self\"");
}

} // namespace
