/*
 * Runs a session's leg events one at a time: feed passes an event to the current state object, and
 * the state it answers becomes the next one through the table of allowed moves. Events fed from
 * inside a handler are queued and run in order before the outer feed returns.
 */
#include "media/MediaLegMachine.h"

#include "util/TGroup.h"

using Id = MediaSessionState::Id;

MediaLegMachine::MediaLegMachine(MediaSessionStateOwner* owner, const std::string* id)
    : owner_(owner),
      state_(Id::IDLE, MediaSessionState::nameOf,
             {{Id::IDLE, Id::RESERVING},
              {Id::RESERVING, Id::RESERVED},
              {Id::RESERVING, Id::JOINING},
              {Id::RESERVING, Id::AWAITING_RELEASE},
              {Id::RESERVING, Id::IDLE},
              {Id::RESERVED, Id::JOINING},
              {Id::RESERVED, Id::RELEASING},
              {Id::JOINING, Id::ACTIVE},
              {Id::JOINING, Id::AWAITING_RELEASE},
              {Id::JOINING, Id::RELEASING},
              {Id::ACTIVE, Id::RELEASING},
              {Id::AWAITING_RELEASE, Id::RELEASING},
              {Id::AWAITING_RELEASE, Id::IDLE},
              {Id::RELEASING, Id::IDLE},
              {Id::RELEASING, Id::RELEASED_WHILE_CONNECTING},
              {Id::RELEASED_WHILE_CONNECTING, Id::IDLE}},
             TGroup::MEDIA_CTRL, MediaSessionState::CLASSNAME, id)
{
}

void MediaLegMachine::feed(Event event)
{
    if (handling_) {
        waiting_.push_back(std::move(event));
        return;
    }
    handling_ = true;
    handle(event);
    while (!waiting_.empty()) {
        const Event next = std::move(waiting_.front());
        waiting_.pop_front();
        handle(next);
    }
    handling_ = false;
}

void MediaLegMachine::handle(const Event& event)
{
    // The move happens only after the handler returns, so current() still gives the old state
    // inside it. The answer is dereferenced at once and must not be null.
    MediaSessionState* next = event(*current(), owner_);
    state_.moveTo(next->id());
}
