#pragma once

#include "thread/Mutex.h"
#include "thread/TimeValue.h"

#include <vector>

class Timer;

// A binary heap of timers ordered by expiry (entry 1 is the earliest; entry 0 is unused).
// The only structure of a reactor that other threads change, so every access is locked; the
// lock is released around each callback so that callbacks can arm and cancel timers.
class TimerQueue {
public:
    TimerQueue(unsigned long capacity, bool resizable);
    ~TimerQueue() = default;
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    bool schedule_timer(Timer* t);
    bool cancel_timer(Timer* t);
    bool reschedule_timer(Timer* t);
    // Fires every timer due now that was queued before the dispatch began; answers how many
    // fired.
    int dispatch_timers();
    // wait = how long until the earliest expiry, at most maximum; answers whether one is due.
    bool timeout(const TimeValue& maximum, TimeValue* wait);
    void reset();
    bool isEmpty();
    TimeValue next_time();

    unsigned long capacity();
    unsigned long size();

private:
    static constexpr unsigned int Q_NULL = 0;

    bool scheduleLocked(Timer* t);
    void removeLocked(Timer* t);
    void siftUp(Timer* t, unsigned int p);
    void siftDown(Timer* t, unsigned int p);
    void place(Timer* t, unsigned int p);

    std::vector<Timer*> timerQ_; // capacity + 1 entries
    unsigned long capacity_;
    unsigned long currentSize_ = 0;
    bool resizable_;
    // Numbers the dispatches; a timer queued while one runs carries its number and waits for
    // the next, whatever the clock says (a zero timer re-armed in its own callback is due again
    // at once).
    unsigned long dispatchNumber_ = 0;
    bool dispatching_ = false;
    Mutex mutex_;
};
