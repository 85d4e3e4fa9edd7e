/*
 * Runs one loop pass as timers, then a wait, then handlers, and turns the wait's result into the
 * answer. An interrupt travels as event 1 through the async manager to onEvent, which sets a flag
 * that an idle pass collects.
 */
#include "util/ReactorImplementation.h"

#include "thread/TimeValue.h"
#include "util/NumberFormat.h"
#include "util/TraceFunctor.h"

#include <cerrno>
#include <ctime>

namespace {
const char* const CLASSNAME = "Reactor";
// With nothing registered, no timer and no maximum, the idle pass sleeps this long, so that a
// timer armed meanwhile by another thread is still seen.
const TimeValue LONGEST_IDLE_SLEEP(1, 0);
} // namespace

ReactorImplementation::ReactorImplementation(Reactor* owner) : owner_(owner), timerQueue_(32, true)
{
    asyncManager_.set_reactor(owner);
}

ReactorImplementation::~ReactorImplementation()
{
    detatch();
}

int ReactorImplementation::handle_events(TimeValue* maximum)
{
    TimeValue maxWait = maximum != nullptr ? *maximum : TimeValue::infinity;
    TimeValue wait;
    int count = 0;
    if (timerQueue_.timeout(maxWait, &wait))
        count = timerQueue_.dispatch_timers();

    int n = registrar_.select(&wait);
    if (n > 0)
        return count + registrar_.dispatch_handlers();
    if (n == -1)
        return answerFailedSelect();
    if (n == -2) {
        sleepIdle(wait);
        return -3;
    }
    // Reading also clears the flag, so several interrupts before an idle pass give a single -2.
    if (interrupted_.exchange(false))
        return -2;
    return 0;
}

int ReactorImplementation::answerFailedSelect()
{
    registrar_.handle_error();
    VDC_TRACE(TGroup::UTIL, TLevel::SEVERE, "handle_events", "Select Failed (" + n2s(registrar_.error()) + ")");
    return -1;
}

void ReactorImplementation::sleepIdle(const TimeValue& wait)
{
    TimeValue length = wait;
    if (length == TimeValue::infinity)
        length = LONGEST_IDLE_SLEEP;
    // A zero or negative wait returns at once, keeping a polling caller from sleeping.
    if (length.sec() < 0 || (length.sec() == 0 && length.usec() <= 0))
        return;
    // Microseconds of a second or more are carried over: 0 s and 1500000 us become 1 s and
    // 500000000 ns.
    timespec request{length.sec() + length.usec() / 1000000, (length.usec() % 1000000) * 1000};
    timespec remaining{};
    while (nanosleep(&request, &remaining) == -1 && errno == EINTR)
        request = remaining;
}

int ReactorImplementation::onEvent(unsigned int event)
{
    if (event == 1)
        interrupted_ = true;
    return 0;
}

void ReactorImplementation::reset()
{
    registrar_.reset();
    asyncManager_.reset();
    timerQueue_.reset();
}

void ReactorImplementation::interrupt()
{
    // An id of 0 means not registered: the first call sets the manager, and a call after a reset
    // only registers again.
    if (id() == 0) {
        if (manager() == &asyncManager_)
            asyncManager_.registerHandler(this); // unregistered by a reset
        else
            setManager(&asyncManager_);
    }
    notify(1);
}
