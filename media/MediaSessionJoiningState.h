/*
 * Declares the state between doJoin() and the service's answer. It is entered from Reserving when
 * the session may join at once, or from Reserved through join(). Both answers and the tunnel
 * events are overridden, since either may come first.
 */
#pragma once

#include "media/MediaSessionState.h"

#include <string>

// The join is out.
class MediaSessionJoiningState : public MediaSessionState {
public:
    MediaSessionJoiningState() : MediaSessionState("Joining", JOINING) {}

    MediaSessionState* close(MediaSessionStateOwner* owner, CallEndReason* reason) override;
    MediaSessionState* mediaJoined(MediaSessionStateOwner* owner) override;
    MediaSessionState* mediaFailedJoining(MediaSessionStateOwner* owner) override;
    MediaSessionState* mediaRelayFailed(MediaSessionStateOwner* owner, const std::string& reason) override;
    MediaSessionState* mediaConnectionLost(MediaSessionStateOwner* owner, const std::string& reason) override;
    MediaSessionState* mediaConnectFailed(MediaSessionStateOwner* owner, const std::string& reason) override;
    MediaSessionState* mediaConnected(MediaSessionStateOwner* owner) override;
};
