/*
 * Forwards the calls for status events to an EventManagerImpl that it creates from the
 * configuration and owns. Listeners, replay and the event command are all handled there.
 */
#include "sdk/core/EventManager.h"

#include "sdk/core/EventManagerImpl.h"
#include "util/NumberFormat.h"
#include "util/TraceFunctor.h"

const char* const EventManager::CLASSNAME = "EventManager";

EventManager::EventManager(Config* config) : impl(std::make_unique<EventManagerImpl>(config)) {}

// Defined here because the header only declares EventManagerImpl, and the unique_ptr needs the
// complete type to delete it.
EventManager::~EventManager() = default;

void EventManager::start()
{
    if (impl) {
        impl->start();
    }
}

void EventManager::stop()
{
    if (impl) {
        impl->stop();
    }
}

void EventManager::addListener(EventListener* listener)
{
    if (!impl) {
        return;
    }
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "addListener", "EventMgr at " + n2s(static_cast<const void*>(impl.get())));
    impl->addListener(listener);
}

void EventManager::removeListener(EventListener* listener)
{
    if (impl) {
        impl->removeListener(listener);
    }
}

void EventManager::notify(Event* event)
{
    if (!impl) {
        return;
    }
    // The address lets trace lines of several managers be told apart.
    VDC_TRACE(TGroup::TUNNEL, TLevel::INFO, "notify", "EventMgr at " + n2s(static_cast<const void*>(impl.get())));
    impl->notify(event);
}
