#pragma once

class Event;

// Receives status events on the engine thread. The event is valid only during the call, and
// the listener must not register or remove listeners from inside it.
class EventListener {
public:
    virtual ~EventListener() = default;
    virtual void onEvent(const Event* event) = 0;
};
