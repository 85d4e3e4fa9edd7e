#pragma once

#include "media/MediaSessionState.h"

#include <string>

// Released while the media tunnel was still connecting: the session waits for its outcome.
class MediaSessionReleasedWhileConnectingState : public MediaSessionState {
public:
    MediaSessionReleasedWhileConnectingState() : MediaSessionState("ReleasedWhileConnecting", RELEASED_WHILE_CONNECTING)
    {
    }

    MediaSessionState* close(MediaSessionStateOwner* owner, CallEndReason* reason) override;
    MediaSessionState* mediaConnectFailed(MediaSessionStateOwner* owner, const std::string& reason) override;
    MediaSessionState* mediaConnected(MediaSessionStateOwner* owner) override;
    MediaSessionState* mediaConnectionLost(MediaSessionStateOwner* owner, const std::string& reason) override;
};
