#pragma once

#include <memory>

class Config;
class Event;
class EventListener;
class EventManagerImpl;

// The engine's one channel for status events: delivers each to every registered listener,
// replays the events raised while nobody listened, and runs the configured event command.
// Engine thread only.
class EventManager {
public:
    explicit EventManager(Config* config);
    virtual ~EventManager();
    EventManager(const EventManager&) = delete;
    EventManager& operator=(const EventManager&) = delete;

    void start();
    void stop();
    void addListener(EventListener* listener);
    void removeListener(EventListener* listener);
    void notify(Event* event);

    static const char* const CLASSNAME;

private:
    std::unique_ptr<EventManagerImpl> impl;
};
