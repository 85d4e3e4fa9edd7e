#pragma once

#include "sdk/core/ListenerList.h"

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

class Config;
class Event;
class EventListener;

// Behind EventManager. Holds the newest events raised while no listener is registered (a daemon
// never registers one, so the store is bounded) and replays them, oldest first, to every
// listener that registers later, until stop() drops them.
class EventManagerImpl {
public:
    // Reads Event/eventModes and Event/eventCommand once; later changes apply at the next start.
    static const char* const CLASSNAME;
    static constexpr size_t MAX_KEPT_EVENTS = 64;

    explicit EventManagerImpl(Config* config);
    virtual ~EventManagerImpl();
    EventManagerImpl(const EventManagerImpl&) = delete;
    EventManagerImpl& operator=(const EventManagerImpl&) = delete;

    void start();
    void stop();
    void addListener(EventListener* listener);
    void removeListener(EventListener* listener);
    void notify(Event* event);
    void notifyListeners(Event* event);

    // Runs the event command with these arguments after its own and waits for it to end.
    // No shell is involved: every argument reaches the program exactly as given.
    bool execute(const std::vector<std::string>& eventArguments);

private:
    void runEventCommand(const Event& event);
    void keep(const Event& event);
    void reportDroppedEvents(const char* method);

    bool isCmdSupported = false;
    std::string eventCommand;
    ListenerList<EventListener> listeners;
    std::deque<std::unique_ptr<Event>> keptEvents;
    // Kept events pushed out by newer ones, not yet reported.
    size_t droppedEvents = 0;
};
