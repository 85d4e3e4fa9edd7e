/*
 * Declares the waiting point between reservation and join. Reserving leads here when canJoin()
 * says no, and join() leads on to Joining. The media path is already being opened by then, so its
 * events are overridden too.
 */
#pragma once

#include "media/MediaSessionState.h"

#include <string>

// Reserved, not yet joined (only when the session may not join at once).
class MediaSessionReservedState : public MediaSessionState {
public:
    MediaSessionReservedState() : MediaSessionState("Reserved", RESERVED) {}

    MediaSessionState* join(MediaSessionStateOwner* owner) override;
    MediaSessionState* close(MediaSessionStateOwner* owner, CallEndReason* reason) override;
    MediaSessionState* mediaRelayFailed(MediaSessionStateOwner* owner, const std::string& reason) override;
    MediaSessionState* mediaConnectionLost(MediaSessionStateOwner* owner, const std::string& reason) override;
    MediaSessionState* mediaConnectFailed(MediaSessionStateOwner* owner, const std::string& reason) override;
    MediaSessionState* mediaConnected(MediaSessionStateOwner* owner) override;
};
