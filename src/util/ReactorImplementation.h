#pragma once

#include "net/QOXDescriptorSet.h"
#include "util/AsyncHandler.h"
#include "util/AsyncManager.h"
#include "util/TimerQueue.h"

#include <atomic>

class Reactor;
class TimeValue;
class Timer;

// The reactor's parts: the timer queue, the registrar of descriptors and the wake-up notifier.
// As an AsyncHandler it receives its own interrupt (event 1).
class ReactorImplementation : public AsyncHandler {
public:
    explicit ReactorImplementation(Reactor* owner);
    ~ReactorImplementation() override;

    int handle_events(TimeValue* maximum);
    bool schedule_timer(Timer* t) { return timerQueue_.schedule_timer(t); }
    bool cancel_timer(Timer* t) { return timerQueue_.cancel_timer(t); }
    QOXDescriptorSet* registrar() { return &registrar_; }
    bool dispatching() const { return registrar_.dispatching(); }
    AsyncManager* asyncManager() { return &asyncManager_; }
    TimerQueue* timerQueue() { return &timerQueue_; }
    Reactor* owner() const { return owner_; }

    int onEvent(unsigned int event) override;
    void reset();
    void interrupt();

private:
    int answerFailedSelect();
    void sleepIdle(const TimeValue& wait);

    Reactor* owner_;
    // Destroyed in reverse: the notifier's socket leaves the registrar before the registrar goes.
    TimerQueue timerQueue_;
    QOXDescriptorSet registrar_;
    AsyncManager asyncManager_;
    std::atomic<bool> interrupted_{false};
};
