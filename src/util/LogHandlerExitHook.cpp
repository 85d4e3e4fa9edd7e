/*
 * Keeps a locked list of log handlers and stops their logger threads at exit. The first use builds
 * the list and registers the drain once, even when threads race. An entry leaves the list as its
 * thread is stopped, which is how the destructor and the exit avoid stopping it twice.
 */
#include "util/LogHandlerExitHook.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "thread/Guard.h"
#include "util/LogHandlerImpl.h"

LogHandlerExitHook& LogHandlerExitHook::instance()
{
    static LogHandlerExitHook* hook = [] {
        auto* created = new LogHandlerExitHook();
        std::atexit(&LogHandlerExitHook::drainAtExit);
        return created;
    }();
    return *hook;
}

void LogHandlerExitHook::add(LogHandlerImpl* handler)
{
    LogHandlerExitHook& hook = instance();
    Guard guard(hook.mutex_);
    auto& entries = hook.entries_;
    if (std::none_of(entries.begin(), entries.end(), [handler](const Entry& e) { return e.handler == handler; }))
        entries.push_back({handler, getpid()});
}

void LogHandlerExitHook::stop(LogHandlerImpl* handler)
{
    LogHandlerExitHook& hook = instance();
    Guard guard(hook.mutex_);
    auto& entries = hook.entries_;
    auto found =
        std::find_if(entries.begin(), entries.end(), [handler](const Entry& e) { return e.handler == handler; });
    if (found == entries.end())
        return;
    entries.erase(found);
    // The mutex stays held through the wait for the logger thread, so that thread must not call
    // add or stop itself.
    handler->stopLoggerThread();
}

void LogHandlerExitHook::drainAtExit()
{
    LogHandlerExitHook& hook = instance();
    Guard guard(hook.mutex_);
    const pid_t self = getpid();
    for (const Entry& entry : hook.entries_) {
        if (entry.process == self)
            entry.handler->stopLoggerThread();
    }
    // Destructors that run later in the exit find no entry and return at once.
    hook.entries_.clear();
}
