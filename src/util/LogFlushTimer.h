#pragma once

#include "thread/TimeValue.h"
#include "util/TimeoutListener.h"
#include "util/Timer.h"

class LogHandler;
class Reactor;

// The log handler's periodic flush on the engine's reactor: every period it asks the logger
// thread to flush its file, so that lines reach the disk even while the log is quiet.
class LogFlushTimer : public TimeoutListener {
public:
    static const TimeValue PERIOD;  // 10 s

    LogFlushTimer(LogHandler* handler, Reactor* reactor, const TimeValue& period = PERIOD);
    ~LogFlushTimer() override = default;
    LogFlushTimer(const LogFlushTimer&) = delete;
    LogFlushTimer& operator=(const LogFlushTimer&) = delete;

    void onTimeout(const void* arg) override;
    const Timer& timer() const { return timer_; }

private:
    LogHandler* handler_;
    Timer timer_;
};
