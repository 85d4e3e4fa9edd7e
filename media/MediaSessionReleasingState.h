/*
 * Declares the state in which a session waits to hear that its leg was given back. Reservation,
 * join and relay events are not overridden here.
 */
#pragma once

#include "media/MediaSessionState.h"

#include <string>

// The release is out.
class MediaSessionReleasingState : public MediaSessionState {
public:
    MediaSessionReleasingState() : MediaSessionState("Releasing", RELEASING) {}

    MediaSessionState* close(MediaSessionStateOwner* owner, CallEndReason* reason) override;
    MediaSessionState* mediaReleasedOk(MediaSessionStateOwner* owner) override;
    MediaSessionState* mediaFailedReleasing(MediaSessionStateOwner* owner) override;
    MediaSessionState* mediaConnected(MediaSessionStateOwner* owner) override;
};
