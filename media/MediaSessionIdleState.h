#pragma once

#include "media/MediaSessionState.h"

#include <string>

// Before init, and after the session asked for its deletion.
class MediaSessionIdleState : public MediaSessionState {
public:
    MediaSessionIdleState() : MediaSessionState("Idle", IDLE) {}

    MediaSessionState* init(MediaSessionStateOwner* owner) override;
    MediaSessionState* close(MediaSessionStateOwner* owner, CallEndReason* reason) override;
    MediaSessionState* mediaConnected(MediaSessionStateOwner* owner) override;
};
