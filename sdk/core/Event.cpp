/*
 * Builds status events and puts their state into words: one wording for traces and people, the
 * other for the event command. The two differ for the same state, so UDP_CONNECTED is "Connected
 * on UDP" in one and "Idle" in the other.
 */
#include "sdk/core/Event.h"

#include <utility>

Event::Event(EventState state, EventSubState subState, std::string info)
    : state(state),
      subState(subState),
      info(std::move(info))
{
}

Event::~Event() = default;

std::string Event::toStringState(EventState state)
{
    switch (state) {
    case NOT_RUNNING:
        return "Not running";
    case UDP_CONNECTED:
        return "Connected on UDP";
    case CONNECTING:
        return "Connecting";
    case CONNECTED:
        return "Connected on TUNNEL";
    case FAILED:
        return "Failed";
    case NO_STATE_CHANGE:
        return "No change";
    }
    // Reached only by a number outside the enum that was cast to it, such as 50.
    return "Unknown";
}

std::string Event::toStatusWord(EventState state)
{
    switch (state) {
    case NOT_RUNNING:
        return "Disabled";
    case UDP_CONNECTED:
        return "Idle";
    case CONNECTING:
        return "Connecting";
    case CONNECTED:
        return "Connected";
    case FAILED:
        return "Failed";
    case NO_STATE_CHANGE:
        return "No change";
    }
    return "Unknown";
}

// With CONNECTED, NO_FAILURE and "ok" this gives "state = Connected on TUNNEL, sub-state = 0, info
// = ok".
std::string Event::toString() const
{
    return "state = " + toStringState(state) + ", sub-state = " + std::to_string(subState) + ", info = " + info;
}
