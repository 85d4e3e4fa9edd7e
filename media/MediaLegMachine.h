#pragma once

#include "media/MediaSessionState.h"
#include "util/StateMachine.h"

#include <deque>
#include <functional>
#include <string>

class MediaSessionStateOwner;

// The leg state of one session: hands each event to the current state singleton and moves to
// the state it answers, through the one table of moves the leg may make. An event that arrives
// while another is being handled (the call closing the session inside the failure it was just
// told of) waits until that one is done, so every handler sees the state it was written for.
class MediaLegMachine {
public:
    using Event = std::function<MediaSessionState*(MediaSessionState& state, MediaSessionStateOwner* owner)>;

    // `id` points at the session's name for the trace lines of the moves.
    MediaLegMachine(MediaSessionStateOwner* owner, const std::string* id);
    MediaLegMachine(const MediaLegMachine&) = delete;
    MediaLegMachine& operator=(const MediaLegMachine&) = delete;

    void feed(Event event);
    MediaSessionState* current() const { return MediaSessionState::of(state_.get()); }
    bool is(const MediaSessionState* state) const { return current() == state; }

private:
    void handle(const Event& event);

    MediaSessionStateOwner* owner_;
    StateMachine<MediaSessionState::Id> state_;
    std::deque<Event> waiting_;
    bool handling_ = false;
};
