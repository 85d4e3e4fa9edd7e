/*
 * Forwards event-loop calls to the owned implementation and keeps the process-wide default
 * pointer.
 */
#include "util/Reactor.h"

#include "util/ReactorImplementation.h"
#include "util/VdcReactor.h"

std::atomic<Reactor*> VdcReactor::instance{nullptr};
Thread::ThreadId VdcReactor::reactorThreadId{};

Reactor::Reactor(Role role) : impl_(new ReactorImplementation(this))
{
    if (role == Role::Private)
        return;
    Reactor* none = nullptr;
    // Succeeds only while no default exists, so later reactors leave the first in place.
    VdcReactor::instance.compare_exchange_strong(none, this);
}

Reactor::~Reactor()
{
    delete impl_;
    Reactor* self = this;
    // Clears the default only if it is this reactor.
    VdcReactor::instance.compare_exchange_strong(self, nullptr);
}

int Reactor::handle_events(TimeValue* maximum)
{
    return impl_->handle_events(maximum);
}

Reactor* Reactor::instance()
{
    return VdcReactor::instance.load();
}

void Reactor::reset()
{
    impl_->reset();
}

void Reactor::interrupt()
{
    impl_->interrupt();
}
