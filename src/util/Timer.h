#pragma once

#include "thread/TimeValue.h"

#include <atomic>
#include <string>

class Reactor;
class TimeoutListener;

// A one-shot or periodic timer on a reactor's timer queue. It calls its listener's
// onTimeout(arg) on the reactor thread. start, cancel and deleteTimer may be called from any
// thread; a timer must not be deleted by another thread while its callback may run.
class Timer {
public:
    enum Mode { PERIODIC = 0, ONCE = 1, NOT_ARMED = 2 };

    // Not armed; arm later with start(interval, mode, arg). Null reactor: the process default.
    Timer(Reactor* reactor, TimeoutListener* listener);
    // The following are armed at once.
    Timer(TimeoutListener* listener, double seconds, Mode mode, const void* arg = nullptr, Reactor* reactor = nullptr);
    Timer(TimeoutListener* listener, int sec, int usec, Mode mode, const void* arg = nullptr,
          Reactor* reactor = nullptr);
    Timer(TimeoutListener* listener, TimeValue interval, Mode mode, const void* arg = nullptr,
          Reactor* reactor = nullptr);
    virtual ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Re-arms (cancelling first when active); an expiry already set is kept.
    bool start();
    bool start(TimeValue interval, Mode mode, const void* arg);
    bool cancel();
    bool isActive() const { return position() != 0; }
    void deleteTimer();

    void handle_timeout();
    // Computes a missing expiry; moves a periodic one strictly past now, skipping missed periods.
    void updateTimeout(const TimeValue& now);

    void setListener(TimeoutListener* listener) { listener_ = listener; }
    TimeoutListener* listener() const { return listener_; }
    void setTimerName(std::string name) { name_ = std::move(name); }
    const std::string& timerName() const { return name_; }
    Mode mode() const { return mode_; }
    const TimeValue& interval() const { return interval_; }
    const TimeValue& timeout() const { return expiry_; }
    void timeout(const TimeValue& expiry) { expiry_ = expiry; }
    unsigned int position() const { return position_.load(std::memory_order_acquire); }
    void position(unsigned int p) { position_.store(p, std::memory_order_release); }

    // The dispatch of its queue during which it was queued, 0 when none ran (see TimerQueue).
    unsigned long queuedInDispatch() const { return queuedInDispatch_; }
    void queuedInDispatch(unsigned long number) { queuedInDispatch_ = number; }

    static int liveTimers() { return instanceCounter.load(); }

private:
    void arm(TimeValue interval, Mode mode, const void* arg);

    TimeoutListener* listener_;
    Reactor* reactor_;
    Mode mode_ = NOT_ARMED;
    TimeValue interval_;
    TimeValue expiry_;
    const void* arg_ = nullptr;
    std::atomic<unsigned int> position_{0};
    unsigned long queuedInDispatch_ = 0; // under the queue's lock
    std::string name_;

    static std::atomic<int> instanceCounter;
};
