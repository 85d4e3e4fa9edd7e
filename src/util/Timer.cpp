/*
 * Arms, cancels and fires timers on behalf of a listener. The constructors that take an interval
 * check it and start at once; the one without only binds listener and reactor. Starting withdraws
 * any pending run and hands the timer to the reactor's queue, and destruction withdraws it too.
 * handle_timeout passes the stored argument to the listener, while updateTimeout computes the
 * expiry.
 */
#include "util/Timer.h"

#include "util/QoxAssert.h"
#include "util/Reactor.h"
#include "util/ReactorImplementation.h"
#include "util/TimeoutListener.h"

std::atomic<int> Timer::instanceCounter{0};

namespace {
Reactor* orDefault(Reactor* reactor)
{
    return reactor != nullptr ? reactor : Reactor::instance();
}
} // namespace

Timer::Timer(Reactor* reactor, TimeoutListener* listener) : listener_(listener), reactor_(orDefault(reactor))
{
    ++instanceCounter;
}

Timer::Timer(TimeoutListener* listener, double seconds, Mode mode, const void* arg, Reactor* reactor)
    : listener_(listener),
      reactor_(orDefault(reactor))
{
    ++instanceCounter;
    TimeValue interval;
    interval.set(seconds);
    arm(interval, mode, arg);
}

Timer::Timer(TimeoutListener* listener, int sec, int usec, Mode mode, const void* arg, Reactor* reactor)
    : listener_(listener),
      reactor_(orDefault(reactor))
{
    ++instanceCounter;
    arm(TimeValue(sec, usec), mode, arg);
}

Timer::Timer(TimeoutListener* listener, TimeValue interval, Mode mode, const void* arg, Reactor* reactor)
    : listener_(listener),
      reactor_(orDefault(reactor))
{
    ++instanceCounter;
    arm(interval, mode, arg);
}

void Timer::arm(TimeValue interval, Mode mode, const void* arg)
{
    QOX_ASSERT(reactor_);
    QOX_ASSERT(instanceCounter < 100002);
    QOX_ASSERT(listener_ != 0);
    QOX_ASSERT((interval.sec() > 0) || (interval.usec() > 0));
    // A periodic timer needs more than 100 microseconds; a one-shot timer may be shorter.
    QOX_ASSERT((mode == Timer::ONCE) || ((interval.sec() > 0) || (interval.usec() > 100)));
    start(interval, mode, arg);
}

Timer::~Timer()
{
    cancel();
    --instanceCounter;
}

bool Timer::start()
{
    if (reactor_ == nullptr || listener_ == nullptr)
        return false;
    cancel();
    return reactor_->implementation()->schedule_timer(this);
}

bool Timer::start(TimeValue interval, Mode mode, const void* arg)
{
    // The timer leaves the queue before its interval and expiry change.
    cancel();
    interval_ = interval;
    mode_ = mode;
    arg_ = arg;
    // Zero means not computed yet; updateTimeout then counts from its own now.
    expiry_ = TimeValue::zero;
    return start();
}

bool Timer::cancel()
{
    if (!isActive() || reactor_ == nullptr)
        return false;
    return reactor_->implementation()->cancel_timer(this);
}

void Timer::deleteTimer()
{
    cancel();
    // Only for timers created with new, and nothing may use the object afterwards.
    delete this;
}

void Timer::handle_timeout()
{
    if (listener_ != nullptr)
        listener_->onTimeout(arg_);
}

void Timer::updateTimeout(const TimeValue& now)
{
    if (expiry_ == TimeValue::zero)
        expiry_ = now + interval_;
    if (mode_ == PERIODIC) {
        // Missed periods are skipped, not made up: with interval 10, expiry 100 and now 125, the
        // expiry moves to 130. The loop ends only for a positive interval.
        while (!(expiry_ > now))
            expiry_ += interval_;
    }
}
