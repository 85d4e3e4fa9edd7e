/*
 * Turns each requested wait into a named one-shot timer; the caller owns the result and ends the
 * wait by destroying it.
 */
#include "stun/StunReactorClock.h"

#include "thread/TimeValue.h"
#include "util/Timer.h"

namespace {

class TimerWait : public StunClock::Wait {
public:
    TimerWait(Reactor* reactor, TimeoutListener& listener, int ms, const std::string& name) : timer_(reactor, &listener)
    {
        timer_.setTimerName(name);
        // Started in the constructor, so a wait runs from the moment it exists.
        timer_.start(TimeValue::fromMsec(ms), Timer::ONCE, nullptr);
    }

private:
    Timer timer_; // cancelled when destroyed, also from inside its own call
};

} // namespace

std::unique_ptr<StunClock::Wait> StunReactorClock::startWait(TimeoutListener& listener, int ms, const std::string& name)
{
    return std::make_unique<TimerWait>(reactor_, listener, ms, name);
}
