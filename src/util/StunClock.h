#pragma once

#include <memory>
#include <string>

class TimeoutListener;

// Where the waits of STUN work run (a probe's retransmissions, a binding refresh): the
// reactor's timers in the engine; a test's own clock steps through the schedule without sleeping.
class StunClock {
public:
    // One armed one-shot wait; destroying it withdraws the call it has not made yet.
    class Wait {
    public:
        virtual ~Wait() = default;
    };

    virtual ~StunClock() = default;
    // Calls listener.onTimeout(nullptr) once, ms from now. The listener may destroy the wait
    // inside that call.
    virtual std::unique_ptr<Wait> startWait(TimeoutListener& listener, int ms, const std::string& name) = 0;
};
