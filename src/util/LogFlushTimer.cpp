/*
 * Turns each timeout of a periodic reactor timer into a flush request to a handler it does not
 * own.
 */
#include "util/LogFlushTimer.h"

#include "util/LogHandler.h"

const TimeValue LogFlushTimer::PERIOD(10, 0);

LogFlushTimer::LogFlushTimer(LogHandler* handler, Reactor* reactor, const TimeValue& period)
    : handler_(handler), timer_(this, period, Timer::PERIODIC, nullptr, reactor)
{
    timer_.setTimerName("log flush");
}

void LogFlushTimer::onTimeout(const void*)
{
    handler_->requestFlush();
}
