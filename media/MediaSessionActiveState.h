/*
 * Declares the state of a session whose join was answered with yes. It overrides close and the
 * relay and tunnel events; everything else keeps the handling of MediaSessionState.
 */
#pragma once

#include "media/MediaSessionState.h"

#include <string>

// Joined: media flows.
class MediaSessionActiveState : public MediaSessionState {
public:
    MediaSessionActiveState() : MediaSessionState("Active", ACTIVE) {}

    MediaSessionState* close(MediaSessionStateOwner* owner, CallEndReason* reason) override;
    MediaSessionState* mediaRelayFailed(MediaSessionStateOwner* owner, const std::string& reason) override;
    MediaSessionState* mediaConnectionLost(MediaSessionStateOwner* owner, const std::string& reason) override;
    MediaSessionState* mediaConnectFailed(MediaSessionStateOwner* owner, const std::string& reason) override;
    MediaSessionState* mediaConnected(MediaSessionStateOwner* owner) override;
};
