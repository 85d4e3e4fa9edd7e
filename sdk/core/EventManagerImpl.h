#pragma once

#include "sdk/core/ListenerList.h"

#include <memory>
#include <string>
#include <vector>

class Config;
class Event;
class EventListener;

// Behind EventManager. Holds the events raised while no listener is registered and replays
// them, oldest first, to every listener that registers later, until stop() drops them.
class EventManagerImpl {
public:
    // Reads Event/eventModes and Event/eventCommand once; later changes apply at the next start.
    static const char* const CLASSNAME;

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

    Config* config;
    bool isCmdSupported = false;
    std::string eventCommand;
    ListenerList<EventListener> listeners;
    std::vector<std::unique_ptr<Event>> keptEvents;
};
