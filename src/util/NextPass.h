#pragma once

#include "util/TimeoutListener.h"
#include "util/Timer.h"

#include <functional>

class Reactor;

// Work its owner must not do inside the current call: reporting a failure from inside the send
// that found it, say, when the listener may delete the owner. schedule() runs the work once from
// the reactor's next pass, after the current call stack has unwound. Destroying or cancelling
// withdraws work not yet run, so the work never reaches an owner that has gone.
class NextPass : private TimeoutListener {
public:
    // Null reactor: the process default.
    NextPass(Reactor* reactor, std::function<void()> work, const char* name = "next pass");
    ~NextPass() override = default;
    NextPass(const NextPass&) = delete;
    NextPass& operator=(const NextPass&) = delete;

    // Scheduling work that is already pending does not run it twice.
    void schedule();
    void cancel() { timer_.cancel(); }
    bool pending() const { return timer_.isActive(); }

private:
    void onTimeout(const void* arg) override;

    std::function<void()> work_;
    Timer timer_;
};
