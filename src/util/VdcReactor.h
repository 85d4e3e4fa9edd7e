#pragma once

#include "thread/Thread.h"

#include <atomic>

class Reactor;

// The process-default reactor (the engine thread's), shared with the engine core, and the id
// of the thread that runs it.
struct VdcReactor {
    static std::atomic<Reactor*> instance;
    static Thread::ThreadId reactorThreadId;
};
