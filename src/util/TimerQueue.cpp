/*
 * Keeps timers in a binary heap ordered by expiry and fires the due ones. Arming puts a timer in
 * the last entry and sifts it up; cancelling fills its entry with the last timer. Each timer
 * stores its own heap position, which serves both as the index for removal and as the sign that it
 * is queued. dispatch_timers works from the top of the heap, giving up the lock around each
 * callback, while timeout tells the reactor how long it may wait before the next pass.
 */
#include "util/TimerQueue.h"

#include "thread/Guard.h"
#include "thread/TimerUtil.h"
#include "util/QoxAssert.h"
#include "util/Timer.h"

TimerQueue::TimerQueue(unsigned long capacity, bool resizable)
    : timerQ_(capacity + 1, nullptr),
      capacity_(capacity),
      resizable_(resizable),
      mutex_(0)
{
}

unsigned long TimerQueue::capacity()
{
    Guard guard(mutex_);
    return capacity_;
}

unsigned long TimerQueue::size()
{
    Guard guard(mutex_);
    return currentSize_;
}

bool TimerQueue::schedule_timer(Timer* t)
{
    QOX_ASSERT(t->listener() != 0);
    Guard guard(mutex_);
    return scheduleLocked(t);
}

// The caller holds the lock. A timer that is already queued is refused, since a second entry would
// leave its single stored position describing just one of them.
bool TimerQueue::scheduleLocked(Timer* t)
{
    if (t->position() != Q_NULL)
        return false;
    if (currentSize_ == capacity_) {
        // Doubling cannot enlarge a capacity of 0, so such a queue stays full. Otherwise a full
        // queue of 4 becomes 8, with 9 vector entries because entry 0 is unused.
        if (!resizable_ || capacity_ == 0)
            return false;
        capacity_ *= 2;
        timerQ_.resize(capacity_ + 1, nullptr);
    }
    // The expiry must be settled before siftUp compares it.
    if (t->timeout() == TimeValue::zero)
        t->updateTimeout(TimerUtil::gettimeofday());
    t->queuedInDispatch(dispatching_ ? dispatchNumber_ : 0);
    ++currentSize_;
    siftUp(t, static_cast<unsigned int>(currentSize_));
    return true;
}

bool TimerQueue::cancel_timer(Timer* t)
{
    // Checked under the lock: a one-shot timer may fire on the reactor thread meanwhile.
    Guard guard(mutex_);
    if (t->position() == Q_NULL)
        return false;
    QOX_ASSERT(t->position() > Q_NULL && t->position() <= currentSize_ && timerQ_[t->position()] == t);
    removeLocked(t);
    return true;
}

// Removal and insertion share one lock hold, so a dispatch on another thread cannot see the timer
// missing in between. The removal also frees the entry that the insertion needs.
bool TimerQueue::reschedule_timer(Timer* t)
{
    Guard guard(mutex_);
    if (t->position() == Q_NULL)
        return false;
    removeLocked(t);
    return scheduleLocked(t);
}

// Heap moves go through here so that entry and stored position stay in step; cancel_timer and
// removeLocked rely on that.
void TimerQueue::place(Timer* t, unsigned int p)
{
    timerQ_[p] = t;
    t->position(p);
}

void TimerQueue::siftUp(Timer* t, unsigned int p)
{
    while (p > 1 && timerQ_[p / 2]->timeout() > t->timeout()) {
        place(timerQ_[p / 2], p);
        p /= 2;
    }
    place(t, p);
}

void TimerQueue::siftDown(Timer* t, unsigned int p)
{
    while (2 * p <= currentSize_) {
        unsigned int child = 2 * p;
        // On a tie the right child is taken.
        if (child + 1 <= currentSize_ && !(timerQ_[child + 1]->timeout() > timerQ_[child]->timeout()))
            ++child;
        if (timerQ_[child]->timeout() > t->timeout())
            break;
        place(timerQ_[child], p);
        p = child;
    }
    place(t, p);
}

void TimerQueue::removeLocked(Timer* t)
{
    unsigned int p = t->position();
    Timer* last = timerQ_[currentSize_];
    timerQ_[currentSize_] = nullptr;
    --currentSize_;
    t->position(Q_NULL);
    if (last == t)
        return;
    // The last timer may come from another branch and be earlier than its new parent. With
    // expiries 1, 10, 2, 11, 12, 3, 4, removing 11 from entry 4 puts 4 below 10, so it must rise
    // to entry 2.
    if (p > 1 && timerQ_[p / 2]->timeout() > last->timeout())
        siftUp(last, p);
    else
        siftDown(last, p);
}

int TimerQueue::dispatch_timers()
{
    // Read once for the whole pass, so a timer that falls due while callbacks run waits for a
    // later pass.
    TimeValue now = TimerUtil::gettimeofday();
    int count = 0;
    mutex_.acquire();
    const bool nested = dispatching_; // a callback that runs a pass of its own
    dispatching_ = true;
    // A nested pass shares the outer dispatch's number: what either arms waits for the next
    // outermost pass, so a timer re-armed after a nested pass cannot fire again in this one.
    const unsigned long thisDispatch = nested ? dispatchNumber_ : ++dispatchNumber_;
    while (currentSize_ > 0) {
        Timer* t = timerQ_[1];
        QOX_ASSERT(t->position() > Q_NULL && t->position() <= currentSize_);
        // Timers due after it wait too: they must not overtake it.
        if (t->timeout() > now || t->queuedInDispatch() == thisDispatch)
            break;
        ++count;
        // The heap is put right before the lock is released, so the callback finds a one-shot
        // timer already inactive and a periodic one queued at its next expiry.
        if (t->mode() == Timer::ONCE) {
            removeLocked(t);
        } else if (t->mode() == Timer::PERIODIC) {
            t->updateTimeout(now);
            siftDown(t, 1);
        } else {
            QOX_ASSERT(false);
        }
        mutex_.release();
        t->handle_timeout(); // may cancel, re-arm or delete this timer and others
        mutex_.acquire();
    }
    // A nested pass leaves the flag set, so timers armed later in the outer pass still carry its
    // number.
    dispatching_ = nested;
    mutex_.release();
    return count;
}

bool TimerQueue::timeout(const TimeValue& maximum, TimeValue* wait)
{
    Guard guard(mutex_);
    if (currentSize_ == 0) {
        *wait = maximum;
        return false;
    }
    TimeValue now = TimerUtil::gettimeofday();
    const TimeValue& earliest = timerQ_[1]->timeout();
    // An expiry equal to now counts as due, matching the test in dispatch_timers.
    if (!(earliest > now)) {
        *wait = TimeValue::zero;
        return true;
    }
    TimeValue untilDue = earliest - now;
    *wait = untilDue > maximum ? maximum : untilDue;
    return false;
}

// Detaches the timers without deleting them or changing their expiries.
void TimerQueue::reset()
{
    Guard guard(mutex_);
    for (unsigned long i = 1; i <= currentSize_; ++i) {
        timerQ_[i]->position(Q_NULL);
        timerQ_[i] = nullptr;
    }
    currentSize_ = 0;
}

bool TimerQueue::isEmpty()
{
    Guard guard(mutex_);
    return currentSize_ == 0;
}

TimeValue TimerQueue::next_time()
{
    Guard guard(mutex_);
    return currentSize_ > 0 ? timerQ_[1]->timeout() : TimeValue::infinity;
}
