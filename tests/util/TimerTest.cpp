/*
 * Drives timers through a Reactor and checks which ones fire, in what order and in which pass. A
 * test arms Timer objects with a Callback, runs handle_events with a zero TimeValue so that the
 * pass does not wait, and compares what the callback recorded. Where order matters, armAt puts the
 * expiries at or before the current time, so that the result does not depend on how fast the
 * machine is. The tests for periods, self-deletion and threads use short real delays instead and
 * run the loop through testsupport. Timer arguments point to variables of the test, which must
 * outlive the passes.
 */
#include "util/Timer.h"
#include "thread/TimerUtil.h"
#include "util/Reactor.h"
#include "util/ReactorImplementation.h"
#include "util/TimeoutListener.h"
#include "util/TimerQueue.h"

#include "net/LoopbackPeer.h"
#include "support/ReactorLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Calls a function with the argument of each expiry.
class Callback : public TimeoutListener {
public:
    explicit Callback(std::function<void(const void*)> f) : f_(std::move(f)) {}
    // Passes on the pointer that was given when the timer was started, so one Callback can serve
    // many timers and tell them apart.
    void onTimeout(const void* arg) override { f_(arg); }

private:
    std::function<void(const void*)> f_;
};

// Turns a count of microseconds into a TimeValue; the callers below stay under one second, with
// 99999 as the largest value.
TimeValue usecs(long n)
{
    TimeValue t(0, n);
    t.normalise();
    return t;
}

// Arms a one-shot timer at an exact expiry.
void armAt(Timer& t, const TimeValue& expiry, const void* arg)
{
    // The first start only sets mode and argument, since its expiry of a second from now is not
    // wanted. The cancel takes the timer out of the queue before its expiry changes, because an
    // entry altered while queued would sit at the wrong place in the heap. The last start, without
    // arguments, queues it at the given expiry.
    t.start(TimeValue(1, 0), Timer::ONCE, arg);
    t.cancel();
    t.timeout(expiry);
    t.start();
}

TEST(TimerTest, RandomSchedulingAndCancellingFiresInExpiryOrder)
{
    Reactor reactor;
    // std::mt19937 yields the same sequence for a seed everywhere, so the seed shown in a failure
    // message is enough to repeat the run.
    for (unsigned seed = 1; seed <= 20; ++seed) {
        std::mt19937 random(seed);
        const int count = 400;
        TimeValue base = TimerUtil::gettimeofday() - TimeValue(5, 0); // everything is due
        std::vector<TimeValue> expiry(count);
        std::vector<bool> pending(count, false);
        std::vector<TimeValue> fired;
        std::vector<std::unique_ptr<Timer>> timers;
        // Sized once and never grown, because the timers keep pointers to the elements.
        std::vector<int> ids(count);

        Callback record([&](const void* arg) {
            int i = *static_cast<const int*>(arg);
            // The mark is cleared right after this check, so a timer that fires twice for one
            // arming is caught. A failed ASSERT leaves only this lambda, and the pass goes on.
            ASSERT_TRUE(pending[i]) << "seed " << seed << ": timer " << i << " fired when not armed";
            pending[i] = false;
            fired.push_back(expiry[i]);
            // Now and then a callback cancels another armed timer.
            if (random() % 5 == 0) {
                // May pick the timer that is firing; its mark is already cleared, so it does not
                // cancel itself.
                int j = static_cast<int>(random() % count);
                if (pending[j]) {
                    timers[j]->cancel();
                    pending[j] = false;
                }
            }
        });
        for (int i = 0; i < count; ++i) {
            ids[i] = i;
            timers.push_back(std::make_unique<Timer>(&reactor, &record));
        }
        // Arm, cancel and re-arm in random order; few distinct expiries, so ties are common.
        for (int step = 0; step < 3 * count; ++step) {
            int i = static_cast<int>(random() % count);
            if (pending[i] && random() % 2 == 0) {
                EXPECT_TRUE(timers[i]->cancel());
                pending[i] = false;
            } else {
                // Also reached for a timer that is still pending, which is then moved to a new
                // expiry. If its old entry stayed in the queue, it would fire a second time and
                // fail the check in the callback.
                expiry[i] = base + usecs(static_cast<long>(random() % 50) * 1000);
                armAt(*timers[i], expiry[i], &ids[i]);
                pending[i] = true;
            }
        }
        // Taken before the pass, so it still contains the timers that callbacks cancel during it;
        // fired may therefore be shorter, but never longer.
        std::vector<TimeValue> expected;
        for (int i = 0; i < count; ++i)
            if (pending[i])
                expected.push_back(expiry[i]);

        TimeValue zero;
        reactor.handle_events(&zero);
        EXPECT_TRUE(std::none_of(pending.begin(), pending.end(), [](bool p) { return p; })) << "seed " << seed;
        // Written as b > a to get a strict "less than"; equal neighbours count as sorted.
        EXPECT_TRUE(
            std::is_sorted(fired.begin(), fired.end(), [](const TimeValue& a, const TimeValue& b) { return b > a; }))
            << "seed " << seed << ": fired out of expiry order";
        // Everything fired was armed, and what fired without being cancelled matches the reference.
        EXPECT_LE(fired.size(), expected.size());
        for (const TimeValue& f : fired)
            EXPECT_NE(std::find(expected.begin(), expected.end(), f), expected.end());
    }
}

TEST(TimerTest, ExactHeapOrderWithoutCallbackCancels)
{
    Reactor reactor;
    std::mt19937 random(7);
    TimeValue base = TimerUtil::gettimeofday() - TimeValue(5, 0);
    std::vector<int> ids(300);
    std::vector<TimeValue> expiry(300);
    std::vector<int> order;
    Callback record([&](const void* arg) { order.push_back(*static_cast<const int*>(arg)); });
    std::vector<std::unique_ptr<Timer>> timers;
    std::vector<int> armed;
    for (int i = 0; i < 300; ++i) {
        ids[i] = i;
        // Offsets of up to 0.1 s on a base five seconds back, so all timers are due when the
        // single pass runs.
        expiry[i] = base + usecs(static_cast<long>(random() % 100000));
        timers.push_back(std::make_unique<Timer>(&reactor, &record));
        armAt(*timers[i], expiry[i], &ids[i]);
    }
    for (int i = 0; i < 300; ++i) {
        if (random() % 3 == 0)
            timers[i]->cancel(); // from anywhere in the heap
        else
            armed.push_back(i);
    }
    // The reference order: surviving timers sorted by expiry. The loop at the end compares
    // expiries and not ids, so timers with the same expiry may change places without failing this
    // test.
    std::stable_sort(armed.begin(), armed.end(), [&](int a, int b) { return expiry[b] > expiry[a]; });
    TimeValue zero;
    reactor.handle_events(&zero);
    ASSERT_EQ(order.size(), armed.size());
    for (size_t k = 0; k < order.size(); ++k)
        EXPECT_TRUE(expiry[order[k]] == expiry[armed[k]]) << "position " << k;
}

TEST(TimerTest, TheQueueGrowsByDoublingAndKeepsOrder)
{
    Reactor reactor;
    TimerQueue* queue = reactor.implementation()->timerQueue();
    // The queue starts with 32 places, so the 33rd timer forces exactly one doubling.
    EXPECT_EQ(queue->capacity(), 32u);
    std::vector<int> order;
    std::vector<int> ids(33);
    Callback record([&](const void* arg) { order.push_back(*static_cast<const int*>(arg)); });
    std::vector<std::unique_ptr<Timer>> timers;
    TimeValue base = TimerUtil::gettimeofday();
    for (int i = 0; i < 33; ++i) {
        ids[i] = i;
        timers.push_back(std::make_unique<Timer>(&reactor, &record));
        // Timer 0 gets an expiry 33 ms before base and timer 32 one of 1 ms before it, so firing
        // by expiry must give ascending ids, across the growth of the queue as well.
        armAt(*timers.back(), base - usecs(1000 * (33 - i)), &ids[i]); // scheduled latest first
    }
    EXPECT_EQ(queue->capacity(), 64u);
    TimeValue zero;
    reactor.handle_events(&zero);
    ASSERT_EQ(order.size(), 33u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_TRUE(queue->isEmpty());
}

TEST(TimerTest, ZeroTimerFiresInThisPassAndReArmedInTheNext)
{
    Reactor reactor;
    int fired = 0;
    Timer* self = nullptr;
    Callback again([&](const void*) {
        // Re-arms with no delay from inside the callback. A pass that kept taking due timers until
        // none was left would fire it again at once, and the count after the first pass would be
        // 2.
        if (++fired == 1)
            self->start(TimeValue::zero, Timer::ONCE, nullptr);
    });
    Timer t(&reactor, &again);
    // The callback holds a reference to this pointer, so it has to be set before the first pass.
    self = &t;
    t.start(TimeValue::zero, Timer::ONCE, nullptr);
    TimeValue zero;
    reactor.handle_events(&zero);
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(t.isActive());
    reactor.handle_events(&zero);
    EXPECT_EQ(fired, 2);
    EXPECT_FALSE(t.isActive());
}

// An expiry already past when armed is due whatever the clock reads, so a dispatch that went by
// the clock alone would fire these twice in one pass.
TEST(TimerTest, ATimerArmedDuringADispatchWaitsForTheNextPass)
{
    struct Case {
        const char* name;
        bool armedByItself;
        bool periodic;
        bool afterANestedPass; // the callback runs a pass of its own first
    };
    const Case cases[] = {
        {"one-shot re-arming itself", true, false, false},
        {"one-shot armed by another timer", false, false, false},
        {"periodic restarted by itself", true, true, false},
        {"one-shot re-arming itself after a nested pass", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reactor reactor;
        std::vector<std::string> fired;
        Timer* target = nullptr;
        const TimeValue past = TimerUtil::gettimeofday() - TimeValue(1, 0);
        Callback rearm([&](const void* arg) {
            fired.push_back(static_cast<const char*>(arg));
            // Only the first expiry arms the target, so the second pass ends the chain.
            if (fired.size() == 1) {
                if (c.afterANestedPass) {
                    TimeValue none;
                    // The nested pass is over before the target is armed. The outer pass is still
                    // running then and must hold the target back, even though another pass has
                    // begun and ended in between.
                    reactor.handle_events(&none);
                }
                // The steps of armAt, repeated here because the mode varies and armAt arms
                // one-shot timers only.
                target->start(TimeValue(1, 0), c.periodic ? Timer::PERIODIC : Timer::ONCE, "target");
                target->cancel();
                target->timeout(past);
                target->start();
            }
        });
        Timer first(&reactor, &rearm), second(&reactor, &rearm);
        target = c.armedByItself ? &first : &second;
        armAt(first, past, "first");
        // Due as well, so that the nested pass has a timer to fire.
        Callback quiet([](const void*) {});
        Timer other(&reactor, &quiet);
        if (c.afterANestedPass)
            armAt(other, past, "other");

        TimeValue zero;
        reactor.handle_events(&zero);
        // The target was due from the moment it was armed, yet only the next pass may fire it.
        EXPECT_EQ(fired, std::vector<std::string>{"first"});
        reactor.handle_events(&zero);
        EXPECT_EQ(fired, (std::vector<std::string>{"first", "target"}));
        // A periodic target has queued itself again by now; the one-shot ones have already fired.
        target->cancel();
    }
}

TEST(TimerTest, EqualExpiriesFireInTheOrderScheduled)
{
    Reactor reactor;
    std::vector<int> order;
    int one = 1, two = 2;
    Callback record([&](const void* arg) { order.push_back(*static_cast<const int*>(arg)); });
    Timer a(&reactor, &record), b(&reactor, &record);
    // One value for both timers makes a true tie. A heap alone gives no order among equal keys, so
    // the queue has to keep the order of scheduling itself.
    TimeValue when = TimerUtil::gettimeofday();
    armAt(a, when, &one);
    armAt(b, when, &two);
    TimeValue zero;
    reactor.handle_events(&zero);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(TimerTest, PeriodicTimerSkipsMissedPeriods)
{
    // Steps through the calculation without a loop: with a period of 1 s, an expiry of 10 and a
    // current time of 13.5, the expiries 11, 12 and 13 are already past, so the next one is 14.
    Timer probe(nullptr, nullptr);
    probe.start(TimeValue(1, 0), Timer::PERIODIC, nullptr); // no reactor: only configured
    probe.timeout(TimeValue(10, 0));
    probe.updateTimeout(TimeValue(13, 500000));
    EXPECT_TRUE(probe.timeout() == TimeValue(14, 0));
    probe.updateTimeout(TimeValue(14, 0)); // equal to now is not after now
    EXPECT_TRUE(probe.timeout() == TimeValue(15, 0));

    Reactor reactor;
    int fired = 0;
    // Only the first call blocks, for 350 ms against a period of 100 ms, so that several expiries
    // pass while the callback runs.
    Callback slow([&](const void*) {
        if (++fired == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(350));
    });
    // This constructor also starts the timer, with the interval given in seconds; there is no
    // separate start call.
    Timer t(&slow, 0.1, Timer::PERIODIC, nullptr, &reactor);
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return fired == 1; }));
    TimeValue zero;
    reactor.handle_events(&zero);
    EXPECT_EQ(fired, 2) << "three missed periods fire once";
    reactor.handle_events(&zero);
    EXPECT_EQ(fired, 2);
    TimeValue next = t.timeout() - TimerUtil::gettimeofday();
    // The next expiry must lie ahead, but by no more than one period, so the timer is back in its
    // rhythm and carries no backlog.
    EXPECT_TRUE(next > TimeValue::zero && TimeValue(0, 100000) >= next);
    testsupport::runFor(reactor, 0.35);
    // About three or four periods fit into 0.35 s, which makes 5 or 6 calls in all; the lower
    // bound leaves room for a late wake-up.
    EXPECT_GE(fired, 4);
    EXPECT_LE(fired, 6);
}

TEST(TimerTest, TimersDeletedInsideTheirOwnCallbacks)
{
    Reactor reactor;
    int fired = 0;
    Timer* periodic = nullptr;
    Timer* once = nullptr;
    Callback deleteSelf([&](const void* arg) {
        ++fired;
        (arg == &periodic ? periodic : once)->deleteTimer();
    });
    // Created with new because deleteTimer ends their life from inside the callback; the test
    // itself never deletes them.
    periodic = new Timer(&deleteSelf, 0.01, Timer::PERIODIC, &periodic, &reactor);
    once = new Timer(&deleteSelf, 0.01, Timer::ONCE, &once, &reactor);
    // Counted after both have been created, so the count must drop by exactly two.
    int live = Timer::liveTimers();
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return fired == 2; }));
    EXPECT_EQ(Timer::liveTimers(), live - 2);
    // Five periods of the deleted periodic timer: had it been queued again after its callback, it
    // would fire here.
    testsupport::runFor(reactor, 0.05);
    EXPECT_EQ(fired, 2);
    EXPECT_TRUE(reactor.implementation()->timerQueue()->isEmpty());
}

TEST(TimerTest, ArmedFromAnotherThreadFiresOnTheReactorThread)
{
    Reactor reactor;
    std::atomic<bool> fired{false};
    std::thread::id firedOn;
    Callback note([&](const void*) {
        firedOn = std::this_thread::get_id();
        fired = true;
    });
    Timer t(&reactor, &note);
    std::thread other([&] { t.start(TimeValue(0, 20000), Timer::ONCE, nullptr); });
    // The other thread has ended before the loop runs, so it can only have armed the timer, and
    // the callback must run on this thread.
    other.join();
    ASSERT_TRUE(testsupport::runUntil(reactor, [&] { return fired.load(); }));
    EXPECT_EQ(firedOn, std::this_thread::get_id());
}

} // namespace
