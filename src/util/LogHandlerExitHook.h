#pragma once

#include <sys/types.h>

#include <vector>

#include "thread/Mutex.h"

class LogHandlerImpl;

// A host may end its process without stopping the engine. At a normal exit this drains the log
// handlers whose logger threads still run: each writes every line queued before the exit and
// closes its file, before the C library's own exit work begins. A handler's destructor stops
// its thread through here too, so that each thread is stopped exactly once, whichever comes
// first, and an exit waits for a stop already under way.
//
// The registry is process-wide by nature (an exit handler takes no argument) and is never
// destroyed, so that handlers destroyed late in the exit still find it.
class LogHandlerExitHook {
public:
    // The handler's logger thread has started.
    static void add(LogHandlerImpl* handler);
    // Stops the handler's logger thread (LogHandlerImpl::stopLoggerThread) unless the exit
    // drain has done so.
    static void stop(LogHandlerImpl* handler);

private:
    struct Entry {
        LogHandlerImpl* handler;
        pid_t process; // a forked child has no logger thread to wait for
    };

    LogHandlerExitHook() = default;
    static LogHandlerExitHook& instance();
    static void drainAtExit();

    Mutex mutex_;
    std::vector<Entry> entries_;
};
