#pragma once

#include "thread/Thread.h"

class ReactorImplementation;
class TimeValue;

// The event loop every socket, timer and protocol object lives on. Its thread calls
// handle_events in a loop; all callbacks run there. A pass waits in the kernel's wait set
// (epoll), so it costs by the ready descriptors and handles of any number can be watched.
class Reactor {
public:
    // Private: a reactor of a thread of its own (the SIP stack's), never the process default.
    enum class Role { MayBeDefault, Private };

    // The first MayBeDefault reactor created while there is no process default becomes it.
    explicit Reactor(Role role = Role::MayBeDefault);
    ~Reactor();
    Reactor(const Reactor&) = delete;
    Reactor& operator=(const Reactor&) = delete;

    // One pass: due timers, one wait, the ready handlers. Null maximum: no limit.
    // Answers the number of timer and handler calls, 0 when the wait ran out, -1 when the wait
    // failed (a signal interrupted it, say), -2 after an interrupt, -3 when nothing was registered (the pass slept instead).
    int handle_events(TimeValue* maximum = nullptr);

    static Reactor* instance();
    bool owner(Thread::ThreadId) const { return false; }
    void reset();
    // Makes the next idle pass answer -2. The first call opens the reactor's loopback socket
    // and must come from the reactor's thread; later calls may come from any thread.
    void interrupt();
    ReactorImplementation* implementation() const { return impl_; }

private:
    // Owned. A plain pointer on purpose: the sockets torn down with the implementation still
    // reach their registrar through it while it is being destroyed.
    ReactorImplementation* impl_;
};
